#pragma once
// How the gateway fetches a verification URL, as gateways on the internet
// do: a GET, redirects with 301, 302, 303, 307 and 308 followed to any http
// or https address, at most ten of them, and the certificate of every site
// met left unjudged (a site's current one may be self-signed or expired:
// that is why it gets a new one). Only the final answer counts.
#include <string>

namespace testsupport {

struct GatewayFetch {
    bool ok = false;    // a final 200 answer
    std::string body;   // its body (bounded)
    std::string error;  // why not, with the URLs walked
};

GatewayFetch FetchAsGateway(const std::string& url);

}  // namespace testsupport
