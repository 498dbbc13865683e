/*
 * Serves skin files either from a ZIP held in a module resource or from a folder. Only
 * FromResource sets zip_, and each method checks it to choose its source. Read fetches raw bytes,
 * ReadText decodes them as UTF-8, and Names lists the archive's entries.
 */
#include "uilib/SkinArchive.h"

#include "common/ExceptionEx.h"
#include "common/FileIo.h"
#include "common/Utf8Conv.h"
#include "common/Zip.h"
#include "common/ZipArchive.h"
#include "platform/ModuleResource.h"

namespace UiLib {

SkinArchive::SkinArchive() = default;
SkinArchive::~SkinArchive() = default;

std::unique_ptr<SkinArchive> SkinArchive::FromResource(int id) {
    std::string_view bytes;
    if (!platform::FindResource("ZIPRES", id, bytes) || bytes.empty()) ThrowEx(L"skin resource %d not found", id);
    std::unique_ptr<SkinArchive> skin(new SkinArchive);
    skin->zip_ = std::make_unique<ZipArchive>();
    if (int rc = skin->zip_->Open(bytes.data(), bytes.size(), kZipMemory); rc != kZipOk)
        ThrowEx(L"skin resource %d is no readable archive (%d)", id, rc);
    return skin;
}

std::unique_ptr<SkinArchive> SkinArchive::FromFolder(std::string folder) {
    std::unique_ptr<SkinArchive> skin(new SkinArchive);
    // The trailing slash lets Read join the folder and the name directly; an empty folder stays
    // empty.
    if (!folder.empty() && folder.back() != '/') folder += '/';
    skin->folder_ = std::move(folder);
    return skin;
}

bool SkinArchive::Read(std::wstring_view name, std::string& bytes) {
    bytes.clear();
    if (!zip_) {
        // Names are plain file names of the folder, never paths out of it.
        if (name.empty() || name.find(L'/') != std::wstring_view::npos || name == L"." || name == L"..") return false;
        return ReadFileBytes(folder_ + WideToUtf8(name), bytes);
    }
    int index = -1;
    ZipEntry entry;
    if (zip_->FindEntry(std::wstring(name), false, &index, &entry) != kZipOk) return false;
    // Each kZipMoreData result appends the chunk written so far and asks for more; kZipOk ends the
    // loop with true.
    bytes.reserve(entry.uncompressedSize);
    char buffer[16384];
    for (;;) {
        std::size_t got = 0;
        const int rc = zip_->ExtractEntry(index, buffer, sizeof buffer, kZipMemory, &got);
        if (rc == kZipMoreData) {
            bytes.append(buffer, got);
            continue;
        }
        if (rc == kZipOk) return true;
        // Any other result clears the bytes gathered so far, so a failed read never leaves part of
        // an entry.
        bytes.clear();
        return false;
    }
}

std::wstring SkinArchive::ReadText(std::wstring_view name) {
    std::string bytes;
    if (!Read(name, bytes)) ThrowEx(L"skin file %s not found", std::wstring(name));
    std::string_view text = bytes;
    // Drops a UTF-8 byte-order mark before the conversion.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    return Utf8ToWide(text);
}

std::vector<std::wstring> SkinArchive::Names() {
    std::vector<std::wstring> names;
    // A folder skin has no listing and gives an empty vector; entries whose details cannot be read
    // are skipped.
    if (!zip_) return names;
    for (int i = 0; i < zip_->EntryCount(); ++i) {
        ZipEntry entry;
        if (zip_->GetEntry(i, &entry) == kZipOk) names.push_back(entry.name);
    }
    return names;
}

}  // namespace UiLib
