/*
 * Adds a real Apache server to the deployment sandbox: set-up lays out base_/apache after the base
 * sandbox exists, and tear-down stops it, printing its files on failure, before the base's
 * tear-down.
 */
#include "support/ApacheSandbox.h"

#include <iostream>

namespace testsupport {

void ApacheSandbox::SetUp() {
    DeploySandbox::SetUp();
    apache_ = std::make_unique<ApacheServer>(base_ + "/apache");
    apache_->Layout();
}

void ApacheSandbox::TearDown() {
    if (apache_) {
        apache_->Stop();
        if (HasFailure()) std::cerr << apache_->Diagnostics() << "\n";
    }
    DeploySandbox::TearDown();
}

void ApacheSandbox::StartApache(const std::map<std::string, std::string>& files) {
    std::string why;
    const bool started = apache_->Start(files, &why);
    // The ports are taken before the assertion, so a failed start still leaves them set.
    httpPort_ = apache_->HttpPort();
    httpsPort_ = apache_->HttpsPort();
    ASSERT_TRUE(started) << why;
}

}  // namespace testsupport
