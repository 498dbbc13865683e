#include "deploy/tomcat/TomcatHome.h"

#include "common/FileIo.h"

namespace {

std::string Trimmed(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::string OptionValue(const std::vector<std::string>& argv, const std::string& option) {
    const std::string prefix = "-D" + option + "=";
    std::string value;
    // The last one wins, as in the JVM.
    for (const std::string& arg : argv) {
        if (arg.compare(0, prefix.size(), prefix) == 0) value = arg.substr(prefix.size());
    }
    return value;
}

}  // namespace

bool TomcatFoldersOf(const std::map<std::string, std::string>& environment, const std::vector<std::string>& argv,
                     TomcatFolders& folders) {
    auto env = [&](const char* name) {
        auto it = environment.find(name);
        return it == environment.end() ? std::string() : it->second;
    };
    std::string home = env("CATALINA_HOME");
    std::string base = env("CATALINA_BASE");
    if (home.empty()) home = OptionValue(argv, "catalina.home");
    if (base.empty()) base = OptionValue(argv, "catalina.base");
    if (home.empty()) return false;
    folders.home = Trimmed(home);
    folders.base = Trimmed(base.empty() ? home : base);
    return true;
}

std::vector<std::string> ProcessArguments(pid_t pid) {
    std::vector<std::string> argv;
    std::string bytes;
    if (pid <= 0 || !ReadFileBytes("/proc/" + std::to_string(pid) + "/cmdline", bytes)) return argv;
    std::string::size_type at = 0;
    while (at < bytes.size()) {
        std::string::size_type end = bytes.find('\0', at);
        if (end == std::string::npos) end = bytes.size();
        argv.push_back(bytes.substr(at, end - at));
        at = end + 1;
    }
    return argv;
}

bool IsJavaLauncher(const std::wstring& exePath) {
    const std::wstring::size_type slash = exePath.rfind(L'/');
    const std::wstring name = slash == std::wstring::npos ? exePath : exePath.substr(slash + 1);
    return name == L"java" || name == L"Java" || name == L"JAVA";
}
