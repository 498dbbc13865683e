#pragma once
// conf/nginx.conf on disk. The text holds one character per byte, so that
// bytes the program does not touch (any encoding, any line ends) are written
// back exactly as they were read.
#include <string>

bool NginxFileExists(const std::wstring& path);
// False, with an empty text, when the file cannot be read.
bool ReadNginxConfFile(const std::wstring& path, std::wstring& text);
// Replaces the file atomically, keeping its mode and owner; characters above
// U+00FF (text the program put in, such as a path) are written as UTF-8.
// Throws ExceptionEx when the file cannot be replaced; it is then unchanged.
void WriteNginxConfFile(const std::wstring& path, const std::wstring& text);

// A value read from the configuration (one character per byte) as real text:
// the bytes decoded as UTF-8, malformed ones as U+FFFD.
std::wstring NginxConfValueToWide(const std::wstring& value);
