#pragma once
// The edits that turn nginx server blocks into TLS server blocks. Each takes
// text and returns the edited text; nothing here touches files or the network,
// so the caller can run every edit in memory and write the file once. The
// configuration stays in its bytes; real text (names, addresses) given here is
// written as UTF-8.
#include <functional>
#include <set>
#include <string>

#include "common/ByteText.h"

struct NginxSslParams {
    int httpPort = 80;
    int httpsPort = 443;
    ByteText crtFilePath;  // forward slashes, as the file is to hold them
    ByteText keyFilePath;
};

// The names of the directives a server block sets at its own level as nginx
// reads it: blockText is the block with its includes in place. nginx refuses
// most of them twice in one block, wherever the second comes from.
using NginxBlockSettings = std::set<std::string, std::less<>>;
NginxBlockSettings NginxServerSettings(const ByteText& blockText);

// The TLS directive lines every new or copied block gets (certificate, key,
// session timeout, TLS 1.2/1.3, current ciphers, server cipher order); a
// setting in `has` is the block's already and is not written again.
ByteText NginxSslLines(const NginxSslParams& p, const NginxBlockSettings& has = {});

// Moves a server block to the HTTPS port. When a listen already names the
// HTTPS port, every such listen gains "ssl"; otherwise every listen on the
// HTTP port (an IPv6 or address-bound one included) becomes
// "<address>:<https port> ssl;", and a block that listens on port 80 only by
// default gets an explicit HTTPS listen.
ByteText ConfigSiteNodeHttpsPortText(const ByteText& block, int httpPort, int httpsPort);

// The TLS version of a server block: an existing TLS block gets the new
// certificate and key in place of its own (every further pair goes: nginx
// would offer it beside ours), and protocols and ciphers unless it has them;
// a plain block comes back as a copy (LF, block, LF) to be put after the
// original. included: what the block's remaining includes set (see
// NginxServerSettings), never written again beside them. Throws ExceptionEx
// for a block that is not closed.
ByteText CreateHttpsSiteNodeText(const ByteText& block, const NginxSslParams& p,
                                 const NginxBlockSettings& included = {});

// Replaces the address of the first listen by ip when that address is
// "127.0.0.1" or "localhost" (the whole address; the port stays); an empty ip
// changes nothing. The caller passes only addresses of this machine.
ByteText ReplaceLocalListenAddress(const ByteText& block, const std::wstring& ip);

// CreateHttpsSiteNodeText with the listens left as they are: for a block
// whose listens (some brought by an include) are in place already.
ByteText ReplaceCertificateLinesText(const ByteText& block, const NginxSslParams& p,
                                     const NginxBlockSettings& included = {});

// Whether the block's text has a listen directive of its own (not only ones
// an include brings).
bool NginxBlockTextListens(const ByteText& block);

// A plain block that already listens on the HTTPS port (its certificate came
// from the http level or an include): its HTTPS listens gain "ssl" and the
// block gets the new certificate and key in place, so no second block repeats
// its listens.
ByteText AddCertificateInPlaceText(const ByteText& block, const NginxSslParams& p);

// A TLS block that presents the http level's certificate: the new
// certificate and key lines of its own, listens and everything else as they
// are (the http-level lines stay for every other block).
ByteText AddCertificateLinesText(const ByteText& block, const NginxSslParams& p);

// The block's server names reduced to those keep accepts, gathered into its
// first server_name directive (the other server_name directives go).
ByteText KeepServerNamesText(const ByteText& block, const std::function<bool(const ByteText&)>& keep);

// Adds name as the last name of the block's first server_name directive unless
// some server_name of the block already lists it. name must be a host name.
ByteText AddServerNameAliasText(const ByteText& block, const std::wstring& name);

// Makes the http block's server_names_hash_bucket_size at least 128: a smaller
// or unreadable value becomes 128, a larger one stays, a missing one is added
// as the first line of the http block.
ByteText EnsureHashBucketSizeText(const ByteText& text);

// A new TLS server block for a domain that no block serves. domain must be a
// host name; ip may be empty (listen on every address). defaultRoot and
// defaultIndex are another block's values as written.
ByteText CreateInputSiteNodeText(const std::wstring& domain, const std::wstring& ip, const NginxSslParams& p,
                                 const ByteText& defaultRoot, const ByteText& defaultIndex);

// Puts a new server block in front of the closing brace of the http block.
// Throws ExceptionEx when the text has no closed http block.
ByteText InsertInputSiteBlock(const ByteText& text, const ByteText& block);

// Only host names are written into a configuration: throws ExceptionEx
// "invalid domain." for anything else.
void RequireNginxHostName(const std::wstring& name);
