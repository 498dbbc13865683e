#pragma once
// Where a window's layout and images come from: a skin ZIP held in a module
// resource, or a folder of files.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class ZipArchive;

namespace UiLib {

class SkinArchive {
public:
    // The "ZIPRES" resource of that number; throws ExceptionEx when the
    // program holds none or it is no readable archive.
    static std::unique_ptr<SkinArchive> FromResource(int id);
    // A folder with the skin's files.
    static std::unique_ptr<SkinArchive> FromFolder(std::string folder);
    ~SkinArchive();

    // The entry's bytes; false when there is no such entry or it cannot be read.
    bool Read(std::wstring_view name, std::string& bytes);
    // The entry's bytes as UTF-8 text (a byte-order mark is dropped); throws
    // ExceptionEx when it is missing or no valid UTF-8.
    std::wstring ReadText(std::wstring_view name);
    // Names of the entries (archives only).
    std::vector<std::wstring> Names();

private:
    SkinArchive();
    std::unique_ptr<ZipArchive> zip_;
    std::string folder_;
};

}  // namespace UiLib
