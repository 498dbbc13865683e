#include "common/CompareVersion.h"

#include <climits>
#include <vector>

namespace {

// The runtime's text-to-integer rule: leading blanks, an optional sign, then
// digits as far as they go; anything else is 0; overflow saturates.
long long PartValue(std::wstring_view part) {
    std::size_t i = 0;
    while (i < part.size() && (part[i] == L' ' || (part[i] >= L'\t' && part[i] <= L'\r'))) ++i;
    bool negative = false;
    if (i < part.size() && (part[i] == L'+' || part[i] == L'-')) negative = part[i++] == L'-';
    long long value = 0;
    for (; i < part.size() && part[i] >= L'0' && part[i] <= L'9'; ++i) {
        value = value * 10 + (part[i] - L'0');
        if (value > INT_MAX) {
            value = negative ? -static_cast<long long>(INT_MIN) : INT_MAX;
            break;
        }
    }
    return negative ? -value : value;
}

std::vector<long long> Split(std::wstring_view text) {
    std::vector<long long> parts;
    if (text.empty()) return parts;
    for (;;) {
        const std::size_t dot = text.find(L'.');
        parts.push_back(PartValue(text.substr(0, dot)));
        if (dot == std::wstring_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    return parts;
}

}  // namespace

int CompareVersion(std::wstring_view a, std::wstring_view b) {
    const std::vector<long long> pa = Split(a);
    const std::vector<long long> pb = Split(b);
    for (std::size_t i = 0;; ++i) {
        if (i >= pa.size()) return i < pb.size() ? -1 : 0;
        if (i >= pb.size()) return 1;
        if (pa[i] != pb[i]) {
            // The difference of the parts, kept within int so its sign is never lost.
            const long long d = pa[i] - pb[i];
            return d > INT_MAX ? INT_MAX : d < INT_MIN ? INT_MIN : static_cast<int>(d);
        }
    }
}
