/*
 * Joins main's arguments into one wide command line, adding back quotes around arguments that
 * contain blanks.
 */
#include "common/ArgvCommandLine.h"

#include "common/Utf8Conv.h"

std::wstring JoinCommandLine(int argc, const char* const* argv) {
    std::wstring line;
    // Starts at 1 to skip the program's path; a null argv gives an empty line.
    for (int i = 1; i < argc && argv != nullptr; ++i) {
        if (argv[i] == nullptr) continue;
        // Lenient conversion, so bytes that are not UTF-8 cannot make an argument disappear.
        std::wstring arg = Utf8ToWideLenient(argv[i]);
        if (!line.empty()) line += L' ';
        if (arg.find(L' ') == std::wstring::npos) {
            line += arg;
            continue;
        }
        const std::size_t colon = arg.find(L':');
        const bool isSwitch = !arg.empty() && (arg[0] == L'/' || arg[0] == L'-');
        // Only the value after the first colon is quoted, and only when that colon comes before
        // the first blank: "/path:C:\My Dir" becomes /path:"C:\My Dir", while "a b:c" is quoted
        // whole.
        if (isSwitch && colon != std::wstring::npos && colon < arg.find(L' '))
            line += arg.substr(0, colon + 1) + L'"' + arg.substr(colon + 1) + L'"';
        else
            line += L'"' + arg + L'"';
    }
    return line;
}
