#pragma once
// Certificate lines a VirtualHost reads from files it includes. Those files
// are never rewritten (one may serve several sections), so the new lines go
// into the section after every include. httpd pairs the n-th
// SSLCertificateFile with the n-th SSLCertificateKeyFile and keeps, per key
// type, the last certificate it loads: the new RSA certificate placed last
// takes over only when the included lines pair up and each of their
// certificates has an RSA key too. Anything else would leave the old
// certificate served, or a server that does not start.
#include <string>

#include "deploy/apache/ApacheConfTree.h"
#include "deploy/apache/ApacheSites.h"

// Throws, naming the file and line, when the section's included certificate
// lines would not give way to new ones placed after them. `root` resolves
// relative paths as httpd does (ServerRoot).
void CheckIncludedCertLines(const ApacheConfTree& tree, const ApacheVirtualHost& host, const std::wstring& root);
