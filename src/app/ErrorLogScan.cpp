/*
 * Finds error lines by walking the log backwards from its end. Each "[Error]" found locates its
 * whole line, which is kept only if it passes the line test, and the search resumes before that
 * line. Kept lines are gathered latest first and reversed for output.
 */
#include "app/ErrorLogScan.h"

#include <vector>

#include "common/FileIo.h"

namespace {

constexpr std::string_view kErrorTag = "[Error]";

// White space as a regular expression's \s sees it in narrow text.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool IsErrorLogLine(std::string_view line) {
    std::size_t i = 0;
    while (i < line.size() && IsBlank(line[i])) ++i;
    // The tag is searched from i + 1, after the opening bracket, so "[12:00] [Error] x" passes
    // while "x [Error]" fails on its first character.
    return i < line.size() && line[i] == '[' && line.find(kErrorTag, i + 1) != std::string_view::npos;
}

}  // namespace

std::string CollectErrorLines(std::string_view logText, std::size_t maxLines) {
    // With no NUL, find gives npos and the whole text is kept.
    const std::string_view text = logText.substr(0, logText.find('\0'));
    std::vector<std::string_view> lines;  // latest first
    std::size_t searchEnd = text.size();
    while (lines.size() < maxLines) {
        const std::size_t tag = text.rfind(kErrorTag, searchEnd);
        if (tag == std::string_view::npos) break;
        const std::size_t newline = tag == 0 ? std::string_view::npos : text.rfind('\n', tag - 1);
        const std::size_t start = newline == std::string_view::npos ? 0 : newline + 1;
        std::size_t end = text.find('\n', tag);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (IsErrorLogLine(line)) lines.push_back(line);
        // Rejected lines do not count toward maxLines. Resuming before the line's start means a
        // line holding the tag twice is examined once.
        if (start == 0) break;
        searchEnd = start - 1;
    }
    std::string result;
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        result.append(*it);
        result += '\n';
    }
    return result;
}

std::string CollectErrorLog(const std::string& path) {
    std::string bytes;
    if (!ReadFileBytes(path, bytes)) return {};
    return CollectErrorLines(bytes);
}
