#pragma once
// Paths of this program and of the machine: the program's own folder, another
// process's executable, machine environment variables, temporary files and
// folder chains. Folder paths produced here end with "/".
#include <cstdint>
#include <string>

class CPathTool {
public:
    // An empty path becomes "/"; otherwise "/" is appended unless the path
    // already ends with "/" or "\".
    static void AppendSlash(std::wstring& path);
    static void ToForwardSlashes(std::wstring& path);
    static void ToBackSlashes(std::wstring& path);
    // Cuts the path before its last "." when that stands at index 2 or later.
    static std::wstring RemoveExtension(const std::wstring& path);
    // The folder of `path`, "/" and `name`.
    static std::wstring GetSiblingPath(const std::wstring& path, const std::wstring& name);
    static std::wstring GetModulePath();
    // The module path up to and including its last "/"; empty when unknown.
    static std::wstring GetModuleDir();
    // The executable path of a process; empty when it cannot be found.
    static std::wstring ProcessPidToPath(std::uint32_t pid);
    // Paths here carry no device prefix: an absolute path comes back as it
    // is, anything else is empty.
    static std::wstring DevicePathToDosPath(const std::wstring& devicePath);
    // Whether this process can inspect every other process; asking to drop the
    // right always succeeds, since nothing is kept enabled beyond the call.
    static bool SetDebugPrivilege(bool enable);
    // The process environment first, then the machine's; throws "undefined"
    // when the machine environment cannot be read, "env variable is not
    // exist" when the variable is in neither.
    static std::wstring GetSystemEnvVar(const std::wstring& name);
    // A path in this process's private temporary folder. An empty name gets a
    // fresh random decimal name whose file is created there, empty and
    // exclusively, so no two calls share it. Empty when no folder can be made.
    static std::wstring GetTempFilePath(const std::wstring& name);
    // Creates every missing folder of the chain; true when it all exists.
    static bool CreateDirectories(const std::wstring& path);
};
