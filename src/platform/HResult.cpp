/*
 * Turns errno values into the nearest Win32 error, so POSIX failures can be reported as HRESULTs.
 */
#include "platform/HResult.h"

#include <cerrno>

namespace platform {

std::uint32_t Win32ErrorFromErrno(int error) {
    switch (error) {
        case 0: return win32::ERROR_SUCCESS;
        case ENOENT: return win32::ERROR_FILE_NOT_FOUND;
        case ENOTDIR: return win32::ERROR_PATH_NOT_FOUND;
        // Permission errors and a read-only file system all report as access denied. Any value not
        // listed falls to ERROR_GEN_FAILURE.
        case EACCES:
        case EPERM:
        case EROFS: return win32::ERROR_ACCESS_DENIED;
        case EINVAL: return win32::ERROR_INVALID_PARAMETER;
        case ENOSPC:
        case EDQUOT: return win32::ERROR_DISK_FULL;
        case EFBIG: return win32::ERROR_FILE_TOO_LARGE;
        case EEXIST: return win32::ERROR_ALREADY_EXISTS;
        case EWOULDBLOCK: return win32::ERROR_LOCK_VIOLATION;
        case ETIMEDOUT: return win32::ERROR_TIMEOUT;
        case EIO: return win32::ERROR_WRITE_FAULT;
        default: return win32::ERROR_GEN_FAILURE;
    }
}

}  // namespace platform
