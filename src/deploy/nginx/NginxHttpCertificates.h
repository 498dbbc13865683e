#pragma once
// The certificates a server block without ssl_certificate lines of its own
// presents: those named at the http level, in the main file's http block or
// at the top of a file included there (Debian's conf.d, a snippet).
#include <cstddef>
#include <vector>

#include "common/ByteText.h"
#include "deploy/nginx/NginxConfTree.h"

struct NginxHttpCertificate {
    std::size_t file = 0;  // index into the tree
    std::size_t at = 0;    // where the directive's name stands in that file
    ByteText line;         // the directive as written
    ByteText value;        // its first argument as nginx reads it
};

// Every http-level ssl_certificate of the files in force, in tree order.
std::vector<NginxHttpCertificate> NginxHttpLevelCertificates(const std::vector<NginxConfFile>& files);

// Whether a certificate path is resolved per handshake ("$ssl_server_name"):
// nginx then presents a different file for each name.
bool NginxCertificateIsVariable(const ByteText& value);
