#pragma once
// Where the check before the gateway may follow a site's redirect. The check
// runs as root on the server's own machine, while the gateway fetches from
// elsewhere: a redirect to another host, an IP address or a local service is
// not what the gateway reaches, and root must not send a site owner's
// request there. Nor is another site of the same server: one that only this
// machine may use answers root here and refuses the gateway. So a redirect
// is followed only to the names this deployment verifies (and the www twin
// it adds), at the ports the server serves them on; anything else is left to
// the gateway.
#include <string>
#include <vector>

#include "cert/VerifySiteInfo.h"
#include "deploy/SiteInfo.h"

class DomainPlan;

class VerifyRedirectScope {
public:
    // Kept only when it is a domain name: no IP address, no wildcard or
    // pattern, no name that means this machine's loopback.
    void AddName(const std::wstring& name);
    void AddPort(int port);

    // Empty when a redirect to host:port is followed; else why not, as the
    // report says it. `host` as the URL spells it (an IPv6 address in
    // brackets).
    std::string WhyNotFollowed(const std::string& host, int port) const;

    // One deployment's scope: the names it verifies, and each one's www twin
    // where the two share an address (the twin the deployment certifies
    // with it; one that resolves elsewhere is another host), at the ports
    // of the verified URLs and of the server's records for these names. A
    // further name of the same site, or of another site here, is out.
    static VerifyRedirectScope OfDeployment(const VerifySiteList& verified, const SiteInfoList& served,
                                            const DomainPlan& plan);

private:
    std::vector<std::wstring> names_;
    std::vector<int> ports_;
};
