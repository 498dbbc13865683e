#pragma once
// A deployment into a running packaged server that fails once the gateway has
// issued its certificate (at the configuration step, at the server's own test
// of the edit, or on the new configuration, rolled back): the server's trees
// hold exactly what they held, with nothing the run made left in them, the
// name answers over HTTP as before and is presented on port 443 what it was.
#include <functional>
#include <string>
#include <vector>

#include "platform/Spawn.h"
#include "support/TestGateway.h"

namespace testsupport {

struct FailedRun {
    std::string domain;                              // requested
    std::string failure;                             // a piece of the failure text
    std::vector<std::string> trees;                  // the configuration folder and the sites' folders
    std::function<platform::CommandResult()> deploy;  // one deployment of the domain
};

// Runs the deployment with gtest checks.
void CheckFailedRun(const FailedRun& run, const TestGateway& gateway);

// A deployment into a running packaged server whose configuration in force
// already fails the server's own test (another site half-way through an
// edit): refused before the gateway is asked, quoting the server; the trees
// stay as they were and the same master serves on. The undo that follows
// has nothing to undo and does not touch the server either.
struct RefusedInForce {
    std::string domain;                              // requested; served over HTTP
    std::string serverWords;                         // a piece of what the server's test says
    std::vector<std::string> trees;                  // the configuration folder and the sites' folders
    std::function<platform::CommandResult()> deploy;  // one deployment of the domain
    std::function<platform::CommandResult()> undo;
};

void CheckRefusedInForce(const RefusedInForce& run, const TestGateway& gateway);

}  // namespace testsupport
