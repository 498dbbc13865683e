#pragma once
// Deployments into a running packaged server whose TLS sites present a
// certificate set once for the whole server (nginx's http level, Apache's
// server level) instead of lines of their own. Either the requested names
// get the new certificate while every other name (other sites, the default
// site) and the server-wide lines stay as they were, through a deployment,
// its undo (byte for byte), a renewal and the renewal's undo; or the run is
// refused with the given text before the gateway is asked, nothing changed.
#include <functional>
#include <string>
#include <vector>

#include "platform/Spawn.h"
#include "support/TestGateway.h"

namespace testsupport {

// A pair for `name` signed by the test CA with these DNS names, in
// <folder>/<file>.crt and .key (the folder made). False with the reason.
bool MakeCaSigned(const std::string& folder, const std::string& file, const std::vector<std::string>& dnsNames,
                  std::string* why);

struct InheritedCertificateRun {
    std::vector<std::string> domains;  // requested, served on 443 afterwards
    std::vector<std::string> others;   // names (SNI) whose presented certificate must not change
    std::vector<std::string> refused;  // pieces of the failure; empty: deploys
    std::string tree;                  // the server's configuration folder
    std::vector<std::string> served;   // the folders its sites read files from
    std::vector<std::string> configTest;
    std::function<platform::CommandResult()> deploy;
    std::function<platform::CommandResult()> undo;
    std::vector<std::string> unchanged{};  // below tree: files each deployment leaves byte for byte
};

// Runs the deployments and undos with gtest checks.
void CheckInheritedCertificate(const InheritedCertificateRun& run, const TestGateway& gateway);

}  // namespace testsupport
