#pragma once
// Registration records of local servers, in place of the AppID keys of the
// Windows registry: a key is the folder var/lib/vantreo/appid/<{GUID}>/ under
// the machine root, each of its values a file named after the value. Results
// are errno values (ENOENT: key or value missing; EINVAL: not a GUID or not a
// plain value name).
#include <optional>
#include <string>

namespace platform {

class AppIdRegistry {
public:
    static int CreateKey(const std::string& appId);
    static bool KeyExists(const std::string& appId, int* error = nullptr);
    static int SetValue(const std::string& appId, const std::string& name, const std::string& value);
    static std::optional<std::string> ReadValue(const std::string& appId, const std::string& name, int* error = nullptr);
    static int DeleteValue(const std::string& appId, const std::string& name);
    static std::string KeyPath(const std::string& appId);
};

}  // namespace platform
