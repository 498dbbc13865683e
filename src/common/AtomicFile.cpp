#include "common/AtomicFile.h"

#include <cstring>

#include "common/ExceptionEx.h"
#include "platform/AtomicReplace.h"

namespace {

void Replace(const std::string& path, std::string_view bytes, mode_t mode, platform::ReplaceMode how) {
    if (platform::ReplaceFailure failure = platform::AtomicReplaceFile(path, bytes, mode, how)) {
        ThrowEx(L"%s failed for file %s: %s", failure.step, path, std::strerror(failure.error));
    }
}

}  // namespace

void ReplaceFileAtomic(const std::string& path, std::string_view bytes, mode_t newFileMode) {
    Replace(path, bytes, newFileMode, platform::ReplaceMode::KeepExisting);
}

void ReplaceSecretFileAtomic(const std::string& path, std::string_view bytes, mode_t mode) {
    Replace(path, bytes, mode, platform::ReplaceMode::Exact);
}
