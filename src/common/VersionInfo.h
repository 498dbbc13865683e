#pragma once
// Reading the version record that our programs embed (see VersionRecord.h).
// Paths are UTF-8; the wide forms convert them.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct VersionRecordData {
    unsigned productVersion[4] = {0, 0, 0, 0};
    std::vector<std::pair<std::string, std::string>> strings;  // key, value (UTF-8)
};

// Parses the contents of the record section; nothing when they are no record.
std::optional<VersionRecordData> ParseVersionRecord(std::string_view section);
// The record of an ELF image held in memory.
std::optional<VersionRecordData> ParseVersionRecordFromElf(std::string_view image);

// "%d.%d.%d.%d" of the product version of the executable at path; empty, with
// a line on standard output naming the failed step, when it has no record.
std::wstring GetFileVersionString(const std::string& path);
std::wstring GetFileVersionString(const std::wstring& path);

// The value of key (for example "ProductName") in the executable's record;
// empty when the file, the record or the key is missing.
std::wstring GetVersionInfoString(const std::string& path, std::string_view key);
std::wstring GetVersionInfoString(const std::wstring& path, std::wstring_view key);
