#pragma once
// Deployments into a running packaged server whose plain port only
// redirects (to HTTPS, from www to the bare name or back): the gateway finds
// the domain check's file through the redirects, and so must the check
// before it. Either the deployment serves the new certificate for every name
// while HTTP answers as before, a second deployment (the renewal) does the
// same again, and the undo brings back the first; or it is refused with the
// given text before the gateway is asked, the trees left as they were.
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/Spawn.h"
#include "support/TestGateway.h"

namespace testsupport {

// A self-signed pair for `name` in <folder>/self.crt and self.key (the
// folder made): a certificate nobody trusts, the one a deployment replaces.
// False with the reason otherwise.
bool MakeSelfSigned(const std::string& folder, const std::string& name, std::string* why);

// One row of a server's table: the site's file as written (@NAME@: the
// first domain) and what is requested.
struct RedirectingSiteCase {
    const char* name;
    std::string site;
    std::vector<std::string> domains;    // requested
    std::vector<std::string> refused{};  // pieces of the failure; empty: deploys and renews
    std::vector<std::string> alsoNamed{};  // names the run adds itself, served the new certificate too
    std::vector<std::string> folders{};    // made before the server starts (the site's own)
};
inline void PrintTo(const RedirectingSiteCase& c, std::ostream* os) { *os << c.name; }

struct RedirectingSiteRun {
    std::vector<std::string> domains;      // requested
    std::vector<std::string> refused;      // pieces of the failure; empty: deploys and renews
    std::string tree;                      // the server's configuration folder
    std::vector<std::string> served;       // the folders its sites read files from
    std::vector<std::string> configTest;   // the layout's own test of its configuration
    std::function<platform::CommandResult()> deploy;  // one deployment of the domains
    std::function<platform::CommandResult()> undo;    // the undo of the last one
    std::vector<std::string> alsoNamed{};  // names the run adds itself, served the new certificate too
};

// Runs the deployments and the undo with gtest checks; the site serves TLS
// on port 443.
void CheckRedirectingSite(const RedirectingSiteRun& run, const TestGateway& gateway);

}  // namespace testsupport
