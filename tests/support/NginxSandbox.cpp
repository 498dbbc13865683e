/*
 * Runs the deployment sandbox around a real nginx: SetUp lays it out below the sandbox base,
 * StartNginx writes and starts it, and TearDown stops it, printing diagnostics on failure.
 */
#include "support/NginxSandbox.h"

#include <iostream>

namespace testsupport {

void NginxSandbox::SetUp() {
    DeploySandbox::SetUp();
    nginx_ = std::make_unique<NginxServer>(base_ + "/" + rootName_);
    nginx_->Layout();
    root_ = nginx_->Root();
}

void NginxSandbox::TearDown() {
    if (nginx_) {
        nginx_->Stop();
        if (HasFailure()) std::cerr << nginx_->Diagnostics() << "\n";
    }
    DeploySandbox::TearDown();
}

void NginxSandbox::StartNginx(const std::string& servers) {
    std::map<std::string, std::string> files = confFiles_;
    files["conf/nginx.conf"] = nginx_->Conf(servers);
    std::string why;
    const bool started = nginx_->Start(files, &why);
    // Ports and original_ are read before the assertion, so they are set even after a failed
    // start.
    httpPort_ = nginx_->HttpPort();
    httpsPort_ = nginx_->HttpsPort();
    altPort_ = nginx_->AltPort();
    original_ = ReadFileForTest(root_ + "conf/nginx.conf");
    ASSERT_TRUE(started) << why;
}

}  // namespace testsupport
