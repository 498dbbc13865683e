/*
 * Exposes ZipArchive through a heap-allocated ZipHandle; each entry point stores its result code
 * in the thread-local g_zipLastError through Result before returning it. Every call except ZipOpen
 * first passes CheckHandle.
 */
#include "common/Zip.h"

#include "common/ZipArchive.h"

thread_local int g_zipLastError = kZipOk;

ZipHandle::~ZipHandle() = default;

namespace {

int Result(int rc) {
    g_zipLastError = rc;
    return rc;
}

int CheckHandle(const ZipHandle* handle) {
    if (!handle) return kZipBadArgs;
    if (handle->kind != 1 || !handle->archive) return kZipNotReadable;
    return kZipOk;
}

}  // namespace

ZipHandle* ZipOpen(const void* source, std::size_t length, int kind) {
    auto handle = std::make_unique<ZipHandle>();
    handle->archive = std::make_unique<ZipArchive>();
    // On failure the unique_ptr destroys the half-built handle; only g_zipLastError keeps the
    // code.
    if (Result(handle->archive->Open(source, length, kind)) != kZipOk) return nullptr;
    return handle.release();
}

int ZipGetEntry(ZipHandle* handle, int index, ZipEntry* entry) {
    if (int rc = CheckHandle(handle); rc != kZipOk) return Result(rc);
    return Result(handle->archive->GetEntry(index, entry));
}

int ZipFindEntry(ZipHandle* handle, const wchar_t* name, bool ignoreCase, int* index, ZipEntry* entry) {
    if (int rc = CheckHandle(handle); rc != kZipOk) return Result(rc);
    if (!name) return Result(kZipBadArgs);
    return Result(handle->archive->FindEntry(name, ignoreCase, index, entry));
}

int ZipExtractEntry(ZipHandle* handle, int index, void* target, std::size_t length, int kind) {
    if (int rc = CheckHandle(handle); rc != kZipOk) return Result(rc);
    return Result(handle->archive->ExtractEntry(index, target, length, kind));
}

int ZipClose(ZipHandle* handle) {
    if (int rc = CheckHandle(handle); rc != kZipOk) return Result(rc);
    handle->archive->Close();
    // The handle is freed here and must not be used again.
    delete handle;
    return Result(kZipOk);
}
