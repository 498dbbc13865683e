// Fuzzes the readers of a start form's configuration text (nginx's -g,
// httpd's -C and -c) with arbitrary words: none may crash, hang or read out
// of bounds, and every file they report is an absolute path. Texts that
// include files are left out: they would make the run read this machine's
// files.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "deploy/apache/ApacheStartForm.h"
#include "deploy/nginx/NginxStartForm.h"

namespace {

struct Checked : StartFormFiles {
    void Reads(const std::string& path) override {
        if (path.empty() || path.front() != '/') std::abort();
    }
    void Sets(const std::string&, const std::string&) override {}
    void Refuse(const std::string&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string lower(input);
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (lower.find("include") != std::string::npos) return 0;
    platform::UserLaunch launch;
    launch.workDir = "/w";
    const std::map<std::string, std::string> env{{"DIR", "/d"}, {"OPENSSL_ENGINES", "/e"}};
    Checked checked;
    if (data[0] & 1) {
        launch.argv = {"nginx", "-p", "/p/", "-g", std::string(input)};
        NginxStartForm("/b/", "/b/conf/nginx.conf").Read(launch, env, checked);
        return 0;
    }
    // Words split at NUL, each a -C line (a -c line when the first byte says so).
    launch.argv = {"httpd", "-d", "/r", "-D", "ON"};
    std::size_t at = 0;
    for (std::size_t end; at <= input.size(); at = end + 1) {
        end = input.find('\0', at);
        if (end == std::string_view::npos) end = input.size();
        launch.argv.push_back(data[0] & 2 ? "-c" : "-C");
        launch.argv.emplace_back(input.substr(at, end - at));
    }
    ApacheStartForm("/b").Read(launch, env, checked);
    return 0;
}
