// Sends one usage-statistics message the way the application does, from the
// folder it was copied to (Config/User.xml lives beside it):
//
//   usage_stat_probe stat URL
//   usage_stat_probe action URL COUNT ACTION
//   usage_stat_probe reports ACTION URL...   (one report of 1 use to each URL in turn)
//
// Prints "true" or "false" (one per message) and exits 0 when the last
// message was confirmed, else 1; 2 for bad arguments.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/UsageStatClient.h"
#include "common/Utf8Conv.h"
#include "common/VersionRecord.h"

#ifndef PROBE_VERSION
#define PROBE_VERSION "1.2.0.7"
#endif

VANTREO_VERSION_RECORD(PROBE_VERSION, VANTREO_VERSION_STRING("ProductName", "Vantreo Zertifikat 证书 😀"));

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    bool sent;
    if (mode == "stat" && argc == 3) {
        sent = UsageStatClient(Utf8ToWide(argv[2])).SendUserStat();
    } else if (mode == "action" && argc == 5) {
        const long long count = std::strtoll(argv[3], nullptr, 10);
        sent = UsageStatClient(Utf8ToWide(argv[2])).SendUserAction(static_cast<int>(count), argv[4]);
    } else if (mode == "reports" && argc >= 4) {
        // Several reports from one process, as the window's report thread sends them.
        for (int i = 3; i < argc; ++i) {
            sent = UsageStatClient(Utf8ToWide(argv[i])).SendUserAction(1, argv[2]);
            if (i + 1 < argc) std::printf("%s\n", sent ? "true" : "false");
        }
    } else {
        std::fprintf(stderr, "usage: usage_stat_probe stat URL | action URL COUNT ACTION | reports ACTION URL...\n");
        return 2;
    }
    std::printf("%s\n", sent ? "true" : "false");
    return sent ? 0 : 1;
}
