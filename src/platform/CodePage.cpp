/*
 * Maps the process locale to a code page number: the locale name up to any "." or "@" is
 * lowercased and compared. Chinese mainland and Singapore names give 936, Taiwan and Hong Kong
 * names 950, and any other name, or no locale at all, 1252.
 */
#include "platform/CodePage.h"

#include <cstdlib>
#include <string>

namespace platform {
namespace {

std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

unsigned CodePageForLocale(std::string_view locale) {
    // "zh_CN.UTF-8" and "zh_CN@x" both reduce to "zh_cn"; with neither character the whole name is
    // kept.
    std::size_t end = locale.find_first_of(".@");
    std::string name = Lower(locale.substr(0, end));
    if (name == "zh_cn" || name == "zh_sg") return 936;
    if (name == "zh_tw" || name == "zh_hk") return 950;
    return 1252;
}

unsigned GetACP() {
    for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* value = std::getenv(variable);
        // The first variable that is set and non-empty decides, even when it names an unknown
        // locale.
        if (value && *value) return CodePageForLocale(value);
    }
    return 1252;
}

}  // namespace platform
