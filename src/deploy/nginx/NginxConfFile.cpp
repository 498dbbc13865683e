/*
 * True only for an existing regular file; a directory or a failed stat counts as absent.
 */
#include "deploy/nginx/NginxConfFile.h"

#include <sys/stat.h>

#include "common/Utf8Conv.h"

bool NginxFileExists(const std::wstring& path) {
    struct stat st {};
    return ::stat(WideToUtf8(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
