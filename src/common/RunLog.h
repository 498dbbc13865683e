#pragma once
// The run log: one file per program, "RunLog/<program>.log" beside the
// executable, one line per call, rotated past 3 MiB. Safe from any thread;
// never throws. Files are UTF-8.
#include <string>
#include <string_view>

#include "common/Format.h"
#include "common/Utf8Conv.h"

enum class LogLevel { Trace = 0, Info = 1, Warn = 2, Error = 3 };

// The file is rotated when it is larger than this many bytes.
inline constexpr long long kLogRotateAbove = 3145727;

void WriteLogLine(LogLevel level, std::wstring_view message);
// Sets the folder of the log file for the rest of the process. A folder that
// does not exist is created (one level). On failure returns false and the log
// keeps its current folder.
bool SetLogDir(const char* path);
// The full path of the log file as the next line would use it.
std::string GetLogFilePath();

template <typename... Args>
void LogTraceW(std::wstring_view format, const Args&... args) {
    WriteLogLine(LogLevel::Trace, FormatW(format, args...));
}
template <typename... Args>
void LogInfoW(std::wstring_view format, const Args&... args) {
    WriteLogLine(LogLevel::Info, FormatW(format, args...));
}
template <typename... Args>
void LogWarnW(std::wstring_view format, const Args&... args) {
    WriteLogLine(LogLevel::Warn, FormatW(format, args...));
}
template <typename... Args>
void LogErrorW(std::wstring_view format, const Args&... args) {
    WriteLogLine(LogLevel::Error, FormatW(format, args...));
}

// Narrow forms: the format and "%s" arguments are UTF-8.
template <typename... Args>
void LogTrace(std::string_view format, const Args&... args) {
    WriteLogLine(LogLevel::Trace, Utf8ToWideLenient(FormatA(format, args...)));
}
template <typename... Args>
void LogInfo(std::string_view format, const Args&... args) {
    WriteLogLine(LogLevel::Info, Utf8ToWideLenient(FormatA(format, args...)));
}
template <typename... Args>
void LogWarn(std::string_view format, const Args&... args) {
    WriteLogLine(LogLevel::Warn, Utf8ToWideLenient(FormatA(format, args...)));
}
template <typename... Args>
void LogError(std::string_view format, const Args&... args) {
    WriteLogLine(LogLevel::Error, Utf8ToWideLenient(FormatA(format, args...)));
}
