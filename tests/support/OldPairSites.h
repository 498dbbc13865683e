#pragma once
// site.test served over HTTP and over HTTPS with a pair the test CA signed
// (conf/old/old.crt and .key), as a server looks before its first
// deployment: the configuration a deployment edits, and that a failed run
// or an undo must leave presenting the old certificate.
#include <string>

namespace testsupport {

// Copies the test CA's server pair into <confDir>old/ (gtest failure when
// the test CA is missing: run inside scripts/testns).
void PlaceOldPair(const std::string& confDir);

// nginx server blocks (for NginxSandbox::StartNginx).
std::string NginxOldPairServers();
// A whole httpd.conf around Apache's base configuration.
std::string ApacheOldPairConf(const std::string& baseConf);

}  // namespace testsupport
