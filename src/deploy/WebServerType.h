#pragma once
// The web servers a deployment can target, by the numbers the deployment
// record stores.
#include <optional>

enum WebServerType : int {
    kWebServerIIS = 0,
    kWebServerApache = 1,
    kWebServerTomcat = 2,
    kWebServerNginx = 3,
};

// The type a stored number stands for; nothing for a number no server has.
inline std::optional<WebServerType> WebServerTypeFromNumber(int number) {
    if (number < kWebServerIIS || number > kWebServerNginx) return std::nullopt;
    return static_cast<WebServerType>(number);
}
