#pragma once
// Whole-file reads and writes. Paths are UTF-8; the wide forms convert them.
//
// Text files are held with one character per byte (U+0000 to U+00FF), so a
// file read and written back keeps its bytes, its line ends and any UTF-8
// sequences in it. ByteText (common/ByteText.h) is that kind of text as a
// type of its own: real text enters it only as UTF-8.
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

// The whole file, one character per byte. False when it cannot be read; the
// text is then empty.
bool ReadTextFile(const std::string& path, ByteText& text);
bool ReadTextFile(const std::wstring& path, ByteText& text);

// Replaces the file with the text's bytes, atomically, keeping an existing
// file's mode and owner. Throws ExceptionEx when the file cannot be written.
void WriteTextFile(const ByteText& text, const std::string& path);
void WriteTextFile(const ByteText& text, const std::wstring& path);

// The same text held in a bare wide string, for editors that do not hold a
// ByteText yet. Characters below U+0100 become the byte of the same value
// and a character above is written as UTF-8: real text put into such a
// string must be converted first (ByteText::FromReal(...).Chars()), or a
// character from U+0080 to U+00FF would go out as one byte.
bool ReadTextFile(const std::string& path, std::wstring& text);
bool ReadTextFile(const std::wstring& path, std::wstring& text);
void WriteTextFile(std::wstring_view text, const std::string& path);
void WriteTextFile(std::wstring_view text, const std::wstring& path);

// The two halves of the rule above, for callers that build such text.
std::wstring BytesToText(std::string_view bytes);
std::string TextToBytes(std::wstring_view text);
