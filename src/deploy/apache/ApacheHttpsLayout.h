#pragma once
// Which part of an Apache httpd configuration answers a connection: the
// active VirtualHost sections in the order httpd reads them, with their
// addresses, names and TLS settings (their own or the main server's), and
// httpd's own choice among them for a name arriving on an address and port.
// Used to check an edited configuration before it is written.
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "deploy/apache/ApacheConfTree.h"

struct ApacheSection {
    std::size_t file = 0;
    // Host as written ("*", "_default_", an address or a name) and port
    // (-1: every port).
    std::vector<std::pair<ByteText, int>> addresses;
    std::vector<ByteText> names;  // the ServerName's host first (empty when none), then the aliases
    bool ssl = false;             // SSLEngine on, its own or the main server's
    ByteText certFile;            // the last SSLCertificateFile, its own or the main server's, as written

    // Listens on that port (a section for every port counts when anyPort).
    bool On(int port, bool anyPort = true) const;
    // ServerName or a ServerAlias (wildcards as httpd matches them) is `name`.
    bool Names(const std::wstring& name) const;
    std::wstring FirstName() const;
};

struct ApacheLayout {
    std::vector<ApacheSection> sections;
    bool mainSsl = false;
    ByteText mainCertFile;
};

ApacheLayout ReadApacheLayout(const ApacheConfTree& tree);

// The IPv4 address (dotted text) a section's host names; empty when none.
using ApacheHostAddress = std::function<std::string(const ByteText& host)>;

// The section httpd gives a connection to `address` on `port` for `name`:
// the sections bound to that address take it when there are any, else those
// on every address; sections for that port before those for every port;
// among them the first that names it, else the first. nullptr when none
// does: the main server answers.
const ApacheSection* ApacheSectionFor(const ApacheLayout& layout, const std::string& address, int port,
                                      const std::wstring& name, const ApacheHostAddress& addressOf);
