#pragma once
// The IIS stand-in of the tests: registered as IIS's service ("W3SVC"), it
// serves what IIS would serve from the machine's configuration. At every start
// it reads the started sites and their bindings from the configuration store,
// the certificate of each IP and port from the SSL binding table (the exact
// address first, then 0.0.0.0) and the certificate with its key from the
// certificate store, renders an nginx configuration from them and runs
// Debian's nginx in the foreground. A handshake with it thus shows which
// certificate IIS would present.
#include <string>

#include "platform/ServiceManager.h"

namespace testsupport {

// The nginx configuration for the stand-in, from the stores under the current
// machine root; certificates and keys are written to workDir/certs/. Empty,
// with the reason in *error, when the stores cannot be read.
std::string RenderIisStandInConf(const std::string& workDir, std::string* error);

// The service that runs the stand-in (tests/iis_standin) over a machine root,
// keeping its files in workDir.
platform::ServiceDefinition IisStandInService(const std::string& machineRoot, const std::string& workDir);

}  // namespace testsupport
