#pragma once
// The deployment sandbox with a real nginx (NginxServer) in base_/rootName_,
// for the nginx deployment tests.
#include <map>
#include <memory>
#include <string>

#include "support/DeploySandbox.h"
#include "support/NginxServer.h"

namespace testsupport {

class NginxSandbox : public DeploySandbox {
protected:
    void SetUp() override;
    void TearDown() override;

    // A whole nginx.conf around the server blocks, ports replaced (those of
    // the last start).
    std::string Conf(const std::string& servers) const { return WithPorts(nginx_->Conf(servers)); }
    // The text with @ROOT@, @HTTP@, @HTTPS@ and @ALT@ (a third port) replaced.
    std::string WithPorts(const std::string& text) const { return nginx_->Expand(text); }
    // Starts nginx on free ports with nginx.conf around the server blocks and
    // confFiles_ (paths below the root) beside it; original_ is then the
    // nginx.conf as written.
    void StartNginx(const std::string& servers);
    void StopNginx() { nginx_->Stop(); }
    // `nginx -t` accepts the configuration on disk.
    bool ConfigAccepted(std::string* output = nullptr) const { return nginx_->ConfigAccepted(output); }

    std::string rootName_ = "nginx";  // the server's folder name; set before SetUp
    std::map<std::string, std::string> confFiles_;
    std::unique_ptr<NginxServer> nginx_;
    std::string root_, original_;
    int altPort_ = 0;
};

using NginxWithGateway = WithGateway<NginxSandbox>;

}  // namespace testsupport
