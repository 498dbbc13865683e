// Times parsing of ill-formed XML that the document must recover from: n
// unclosed start tags, and n start tags followed by n end tags of another
// name, for n = 10^4 and 10^5 (and 2 * 10^5, to show how time grows). Prints
// one line per case and size.
//
//   bench_xml_recovery [repeats]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/XmlDocument.h"

namespace {

using Clock = std::chrono::steady_clock;

std::wstring Unclosed(int n) {
    std::wstring text;
    for (int i = 0; i < n; ++i) text += L"<a>";
    return text;
}

std::wstring Mismatched(int n) {
    std::wstring text;
    for (int i = 0; i < n; ++i) text += L"<a>";
    for (int i = 0; i < n; ++i) text += L"</b>";
    return text;
}

std::wstring ClosedByOuterEnd(int n) {
    std::wstring text = L"<r>";
    for (int i = 0; i < n; ++i) text += L"<a>";
    return text + L"</r>";
}

}  // namespace

int main(int argc, char** argv) {
    const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    struct {
        const char* name;
        std::wstring (*make)(int);
    } cases[] = {{"unclosed", Unclosed}, {"mismatched", Mismatched}, {"outer-end", ClosedByOuterEnd}};
    std::printf("%-12s %8s %10s %10s\n", "case", "tags", "chars", "best ms");
    for (const auto& c : cases) {
        for (int n : {10000, 100000, 200000}) {
            const std::wstring text = c.make(n);
            double best = 1e300;
            for (int r = 0; r < repeats; ++r) {
                CXmlDocument doc;
                const auto t0 = Clock::now();
                doc.SetText(text);
                best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            }
            std::printf("%-12s %8d %10zu %10.1f\n", c.name, n, text.size(), best);
            std::fflush(stdout);
        }
    }
    return 0;
}
