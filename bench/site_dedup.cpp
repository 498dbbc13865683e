// Times the removal of repeated site records for 1,000 to 100,000 sites, each
// listed twice (as aliases and repeated blocks leave them). Prints one line per
// size.
//
//   bench_site_dedup [repeats]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "deploy/KeltoBase.h"
#include "support/KeltoTestAccess.h"

namespace {

using Clock = std::chrono::steady_clock;

class BenchKelto : public KeltoBase {
public:
};

}  // namespace

int main(int argc, char** argv) {
    const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    std::printf("%-8s %10s %12s\n", "sites", "kept", "best ms");
    for (int n : {1000, 10000, 100000}) {
        SiteInfoList base;
        for (int i = 0; i < n; ++i) {
            base.push_back({L"site" + std::to_wstring(i) + L".test", L"/srv/www/html/", 80, false, L""});
        }
        SiteInfoList input = base;
        input.insert(input.end(), base.begin(), base.end());
        double best = 1e300;
        std::size_t kept = 0;
        for (int r = 0; r < repeats; ++r) {
            SiteInfoList sites = input;
            const auto t0 = Clock::now();
            KeltoTestAccess::RemoveDuplicateSites(sites);
            best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            kept = sites.size();
        }
        if (kept != static_cast<std::size_t>(n)) return 1;
        std::printf("%-8d %10zu %12.2f\n", 2 * n, kept, best);
    }
    return 0;
}
