#pragma once
// The settings one deployment or undo runs with. The program that starts it
// reads them once and hands them to the configurator, which hands them on to
// the gateway client: a Settings.xml changed meanwhile applies to the next
// deployment, never half-way through this one.
#include <string>

#include "common/Settings.h"

struct DeploymentSettings {
    std::wstring gatewayUrl = DEFAULT_GATEWAY_URL;
    // A secret: never logged.
    std::wstring keyPassPhrase = DEFAULT_KEY_PASS_PHRASE;
    // How long a deferred issue is polled before the deployment gives up,
    // in days (fractions allowed).
    double deferLimitDays = DEFAULT_DEFER_LIMIT_DAYS;
    // How long a deployment or undo waits for another one on this machine
    // to finish, in seconds.
    long deployLockWaitSeconds = DEFAULT_DEPLOY_LOCK_WAIT_SECONDS;

    // From one reading of Settings.xml; built-in values for what it lacks.
    static DeploymentSettings Read();
};
