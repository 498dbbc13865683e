#pragma once
// The last error lines of the run log, attached to a feedback message.
#include <cstddef>
#include <string>
#include <string_view>

inline constexpr std::size_t kMaxCollectedErrorLines = 5;

// The last error lines of the log text (up to its first NUL), in file order,
// each whole and ended by "\n" (a carriage return before it is dropped). An
// error line is one that starts, after optional white space, with "[" and
// holds "[Error]" after that; other lines that mention the tag are passed by.
std::string CollectErrorLines(std::string_view logText, std::size_t maxLines = kMaxCollectedErrorLines);

// The same for the log file at path; empty when it cannot be read.
std::string CollectErrorLog(const std::string& path);
