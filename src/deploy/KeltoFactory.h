#pragma once
// Creates the configurator for a stored web-server type number.
#include <memory>

#include "deploy/KeltoBase.h"
#include "deploy/WebServerType.h"

// The configurator runs with the settings given (read once by the caller).
// Throws ExceptionEx naming the number when no configurator exists for it.
std::unique_ptr<KeltoBase> CreateKelto(int webServerType, const DeploymentSettings& settings);
