#pragma once
// Where the check before the gateway may follow a site's redirect. The check
// runs as root on the server's own machine, while the gateway fetches from
// elsewhere: a redirect to another host, an IP address or a local service is
// not what the gateway reaches, and root must not send a site owner's
// request there. So a redirect is followed only to the names this
// deployment verifies and the names the local server serves, at the ports
// that server answers on; anything else is left to the gateway.
#include <string>
#include <vector>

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

private:
    std::vector<std::wstring> names_;
    std::vector<int> ports_;
};
