// Command lines of any content: the parser must not fail, and every switch it
// stores is non-empty, in lower case and found again by FindKey.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/CmdLineParser.h"
#include "common/Utf8Conv.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::wstring line = Utf8ToWideLenient(std::string(reinterpret_cast<const char*>(data), size));
    line = line.substr(0, line.find(L'\0'));
    CCmdLineParser parser(line.c_str());
    for (const auto& [name, value] : parser.Switches()) {
        if (name.empty() || name.size() > line.size() || value.size() > line.size()) std::abort();
        for (wchar_t c : name)
            if (c >= L'A' && c <= L'Z') std::abort();
        if (parser.FindKey(name) == parser.End()) std::abort();
    }
    return 0;
}
