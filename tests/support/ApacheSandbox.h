#pragma once
// The deployment sandbox with a real Apache httpd (ApacheServer) in
// base_/apache, for the Apache deployment tests.
#include <map>
#include <memory>
#include <string>

#include "support/ApacheServer.h"
#include "support/DeploySandbox.h"

namespace testsupport {

class ApacheSandbox : public DeploySandbox {
protected:
    void SetUp() override;
    void TearDown() override;
    // Starts httpd on free ports with the files (paths below the root,
    // "conf/httpd.conf" among them); the ports are then the sandbox's.
    void StartApache(const std::map<std::string, std::string>& files);

    std::unique_ptr<ApacheServer> apache_;
};

using ApacheWithGateway = WithGateway<ApacheSandbox>;

}  // namespace testsupport
