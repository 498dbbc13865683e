#pragma once
// Whole-file reads and writes. Paths are UTF-8; the wide forms convert them.
//
// Text files are held as wide text with one character per byte (U+0000 to
// U+00FF), so a file read and written back keeps its bytes, its line ends and
// any UTF-8 sequences in it.
#include <cstddef>
#include <string>
#include <string_view>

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
bool ReadTextFile(const std::string& path, std::wstring& text);
bool ReadTextFile(const std::wstring& path, std::wstring& text);

// Replaces the file with the text, atomically, keeping an existing file's mode
// and owner. Characters below U+0100 become the byte of the same value; a
// character above is real Unicode text put in by the program and is written
// as UTF-8. Throws ExceptionEx when the file cannot be written.
void WriteTextFile(std::wstring_view text, const std::string& path);
void WriteTextFile(std::wstring_view text, const std::wstring& path);

// The two halves of the rule above, for callers that build such text.
std::wstring BytesToText(std::string_view bytes);
std::string TextToBytes(std::wstring_view text);
