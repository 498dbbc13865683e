#pragma once
// conf/nginx.conf on disk. Its text holds one character per byte (see
// common/FileIo.h), so bytes the program does not touch are written back
// exactly as they were read.
#include <string>

bool NginxFileExists(const std::wstring& path);

// A value read from the configuration (one character per byte) as real text:
// the bytes decoded as UTF-8, malformed ones as U+FFFD.
std::wstring NginxConfValueToWide(const std::wstring& value);
