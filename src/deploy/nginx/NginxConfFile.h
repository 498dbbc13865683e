#pragma once
// conf/nginx.conf on disk.
#include <string>

bool NginxFileExists(const std::wstring& path);
