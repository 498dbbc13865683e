// Fuzzes the IIS configuration store with arbitrary files: reading every
// site, application, virtual directory and binding must not crash, and a
// file the store wrote after a change must read back with the change.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/AppHostAdmin.h"

using namespace platform;

namespace {

// A private folder for the file, removed when the run ends; the commit lock
// lives under it too.
struct Folder {
    Folder() {
        char pattern[] = "/tmp/fuzz-apphost-XXXXXX";
        if (!mkdtemp(pattern)) std::abort();
        path = pattern;
        setenv("VANTREO_ROOT", pattern, 1);
    }
    ~Folder() { std::filesystem::remove_all(path); }
    std::string path;
};

void ReadAll(const AppHostElementCollectionPtr& collection, int depth) {
    std::uint32_t count = 0;
    if (Failed(collection->get_Count(&count))) std::abort();
    for (std::uint32_t i = 0; i < count; ++i) {
        AppHostElementPtr item;
        if (Failed(collection->get_Item(i, &item))) std::abort();
        for (const char* name : {"name", "state", "physicalPath", "protocol", "bindingInformation", "certificateHash",
                                 "isDsMapperEnabled", "id"}) {
            AppHostPropertyPtr property;
            std::string text;
            AppHostValue value;
            if (Succeeded(item->GetPropertyByName(name, &property))) {
                property->get_StringValue(&text);
                property->get_Value(&value);
            }
        }
        AppHostElementCollectionPtr inner;
        if (depth < 3 && Succeeded(item->get_Collection(&inner))) ReadAll(inner, depth + 1);
        AppHostElementPtr bindings;
        if (depth == 0 && Succeeded(item->GetElementByName("bindings", &bindings)) &&
            Succeeded(bindings->get_Collection(&inner)))
            ReadAll(inner, 3);
    }
}

AppHostElementCollectionPtr Sites(const AppHostWritableAdminManagerPtr& manager) {
    AppHostElementPtr section;
    AppHostElementCollectionPtr sites;
    if (Failed(manager->GetAdminSection("system.applicationHost/sites", kAppHostConfigPath, &section))) return nullptr;
    if (Failed(section->get_Collection(&sites))) std::abort();
    return sites;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Folder folder;
    const std::string file = folder.path + "/applicationHost.config";
    std::ofstream(file, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), size);

    AppHostWritableAdminManagerPtr manager;
    if (CreateAppHostWritableAdminManager(file, &manager) != S_OK) std::abort();
    auto sites = Sites(manager);
    if (!sites) return 0;
    ReadAll(sites, 0);

    // A change, committed, must come back from the written file.
    AppHostElementPtr site;
    AppHostPropertyPtr name;
    if (Failed(sites->CreateNewElement("site", &site)) || Failed(site->GetPropertyByName("name", &name)) ||
        Failed(name->put_Value(std::string("fuzz <&> site"))))
        std::abort();
    if (Failed(sites->AddElement(site))) return 0;  // a site of that name is there already
    std::uint32_t before = 0;
    sites->get_Count(&before);
    if (manager->CommitChanges() != S_OK) std::abort();

    AppHostWritableAdminManagerPtr reread;
    CreateAppHostWritableAdminManager(file, &reread);
    auto again = Sites(reread);
    std::uint32_t after = 0;
    if (!again || Failed(again->get_Count(&after)) || after != before) std::abort();
    return 0;
}
