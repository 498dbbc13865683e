#pragma once
// Whole-file reads and writes. Paths are UTF-8; the wide forms convert them.
//
// Text files are held as ByteText (common/ByteText.h), so a file read and
// written back keeps its bytes, its line ends and any UTF-8 sequences in it;
// real text enters it only as UTF-8.
#include <cstddef>
#include <string>
#include <string_view>

#include "common/ByteText.h"

// Largest file ReadFileBytes reads unless told otherwise: state, key and
// configuration files are far smaller.
inline constexpr std::size_t kMaxReadFileBytes = 64u << 20;

// The whole file. False when it cannot be opened or read, is no regular file
// (a FIFO would block, a device never end) or is larger than maxBytes; bytes
// are then empty.
bool ReadFileBytes(const std::string& path, std::string& bytes, std::size_t maxBytes = kMaxReadFileBytes);
bool ReadFileBytes(const std::wstring& path, std::string& bytes, std::size_t maxBytes = kMaxReadFileBytes);

// The whole file as read. False when it cannot be read; the
// text is then empty.
bool ReadTextFile(const std::string& path, ByteText& text);
bool ReadTextFile(const std::wstring& path, ByteText& text);

// Replaces the file with the text's bytes, atomically, keeping an existing
// file's mode and owner. Throws ExceptionEx when the file cannot be written.
void WriteTextFile(const ByteText& text, const std::string& path);
void WriteTextFile(const ByteText& text, const std::wstring& path);
