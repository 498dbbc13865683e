#pragma once
// Text edits that give Apache httpd sections and files their SSL directives.
// Every edit works on the directives the scanner found, so configuration text
// is never used as a pattern and inserted text is never a format: what is
// written is exactly the text given. The configuration stays in its bytes;
// names, addresses and folders given as real text are written as UTF-8.
#include <functional>
#include <string>

#include "common/ByteText.h"

struct ApacheSslParams {
    int httpsPort = 443;
    ByteText crtFilePath;  // as the file is to hold them
    ByteText keyFilePath;
    ByteText chainFilePath;
};

inline constexpr const char* kApacheSslModuleLine = "LoadModule ssl_module modules/mod_ssl.so\n";
// TLS 1.2 and 1.3 only, forward-secret AEAD suites: older protocols and
// CBC/RSA-key-exchange suites weaken every site on the port.
inline constexpr const char* kApacheSslProtocol = "SSLProtocol -all +TLSv1.2 +TLSv1.3";
inline constexpr const char* kApacheSslCipherSuite =
    "SSLCipherSuite ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-CHACHA20-POLY1305:DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384";

// Whether an SSLProtocol value (its arguments joined by spaces) leaves
// anything older than TLS 1.2 enabled, as httpd reads it ("all", "+x", "-x",
// and a bare name that replaces what came before). An unknown word counts as
// old: the line is then raised rather than trusted.
bool ApacheProtocolAllowsOld(std::string_view value);

// Inserts `line` (ending with a line feed) right after the line that ends at
// `pos`; a last line without a line feed gets one first.
void InsertLineAt(ByteText& text, std::size_t pos, const ByteText& line);

// Replaces the content of the directive's line(s) (its line feed stays).
// `directiveIndex` indexes the file's scan.
void ReplaceDirectiveLine(ByteText& text, std::size_t lineBegin, std::size_t end, const ByteText& line);

// The SSL form of one VirtualHost section's text (the section alone, from its
// opening line to just after its closing line): the opening line on the
// HTTPS port with the first address kept; an SSL section gets the new
// certificate lines in place and the missing protocol, cipher and chain lines
// after its key line (its own SSLCipherSuite stays, its SSLProtocol too
// unless it allows a version older than TLS 1.2); an HTTP section gets all SSL lines before its closing
// tag and is framed by blank lines, as it goes after the HTTP section.
ByteText CreateHttpsSiteNodeText(const ByteText& block, const ApacheSslParams& p);

// The SSL form of a section that reads certificate lines from files it
// includes (files never rewritten): its own certificate, key and chain lines
// go and the new ones stand last before its closing tag, after every
// include, as httpd keeps the last certificate of a key type; SSLEngine on
// and the protocol and cipher lines go with them where `add` asks. The
// opening line moves to the HTTPS port.
struct ApacheSslLinesToAdd {
    bool engine = false;
    bool protocol = false;
    bool cipher = false;
};
ByteText CreateHttpsSiteNodeLastText(const ByteText& block, const ApacheSslParams& p, const ApacheSslLinesToAdd& add);

// The opening line of the section's text moved to the HTTPS port.
ByteText ConfigSiteNodeHttpsPortText(const ByteText& block, int httpsPort);

// The section serves `name` as well (a ServerAlias word added, unless one is
// there already).
ByteText AddServerAliasText(const ByteText& block, const std::wstring& name);

// The section's opening line without its address:port pairs on `port`
// (unchanged when it lists nothing else): a copy takes over that port.
ByteText DropPortFromOpeningText(const ByteText& block, int port);

// The section without the ServerAlias words `keep` refuses; a ServerAlias
// line left with none goes whole.
ByteText KeepServerAliasesText(const ByteText& block, const std::function<bool(const std::wstring&)>& keep);

// The section's ServerName set to `name` (added after the opening line when
// it has none).
ByteText SetServerNameText(const ByteText& block, const std::wstring& name);

// A new SSL VirtualHost for a site: address ("*" or an IPv4 text), name and
// folder (without a trailing "/").
ByteText CreateHttpsVirtualHostText(const std::wstring& address, const std::wstring& name, const std::wstring& folder,
                                    const ApacheSslParams& p);

// The main server's SSL directives set in the text outside the VirtualHost
// sections of httpd.conf: existing ones rewritten (SSLCipherSuite and a
// current SSLProtocol kept), missing ones after the main server's ServerName
// line (at the start when it has none).
ByteText ConfigMainServerSslText(const ByteText& conf, const ApacheSslParams& p);
