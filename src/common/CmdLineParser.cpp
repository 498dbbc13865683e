/*
 * Parses a command line into a map of lower-cased switch names and their values, scanning from one
 * "-" or "/" mark to the next. Parse rebuilds both the kept text and the map, and FindKey lowers
 * its query the same way, so lookups ignore ASCII case.
 */
#include "common/CmdLineParser.h"

namespace {

// Letter case is ignored for ASCII letters only, whatever the process locale is.
std::wstring Lower(std::wstring_view s) {
    std::wstring out(s);
    for (wchar_t& c : out)
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    return out;
}

}  // namespace

CCmdLineParser::CCmdLineParser(const wchar_t* commandLine) {
    if (commandLine != nullptr) Parse(commandLine);
}

void CCmdLineParser::Parse(const wchar_t* commandLine) {
    text_ = commandLine != nullptr ? commandLine : L"";
    switches_.clear();
    const std::wstring_view t(text_);
    auto store = [this](std::wstring_view name, std::wstring_view value) {
        // emplace leaves an existing key alone, which is what makes the first occurrence win. A
        // mark followed directly by a blank or ":" gives an empty name, and that switch is
        // dropped.
        if (!name.empty()) switches_.emplace(Lower(name), std::wstring(value));
    };
    std::size_t pos = 0;
    while (pos < t.size()) {
        const std::size_t mark = t.find_first_of(L"-/", pos);
        if (mark == std::wstring_view::npos || mark + 1 >= t.size()) return;
        const std::size_t nameStart = mark + 1;
        const std::size_t nameEnd = t.find_first_of(L" :", nameStart);
        if (nameEnd == std::wstring_view::npos) {
            store(t.substr(nameStart), L"");
            return;
        }
        const std::wstring_view name = t.substr(nameStart, nameEnd - nameStart);
        // For -Log:"a b" /v the quote moves the value start past it and the end to the closing
        // quote, giving log = a b; scanning then resumes after that quote and finds v.
        if (t[nameEnd] == L':' && nameEnd + 1 < t.size()) {
            const bool quoted = t[nameEnd + 1] == L'"';
            const std::size_t valueStart = nameEnd + (quoted ? 2 : 1);
            const std::size_t valueEnd = t.find(quoted ? L'"' : L' ', valueStart);
            if (valueEnd == std::wstring_view::npos) {
                store(name, valueStart < t.size() ? t.substr(valueStart) : std::wstring_view());
                return;
            }
            store(name, t.substr(valueStart, valueEnd - valueStart));
            pos = valueEnd + 1;
            continue;
        }
        store(name, L"");
        pos = nameEnd + 1;
    }
}

CCmdLineParser::Map::const_iterator CCmdLineParser::FindKey(const std::wstring& name) const {
    return switches_.find(Lower(name));
}
