#pragma once
// The IIS configuration store: the sites section of IIS's own
// applicationHost.config under the machine root
// (etc/inetsrv/config/applicationHost.config), read and changed through the
// same operations as the platform's administration interface - admin
// manager, elements, element collections and properties - with the same
// result codes (HResult.h). Changes live in memory until CommitChanges, which
// writes the whole file atomically under a machine-wide lock and refuses to
// overwrite a file that another writer changed since it was read.
//
// Names and values are UTF-8. One manager, with the elements it handed out,
// is used by one thread at a time; several managers may work on the file at
// once.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "platform/HResult.h"

namespace pugi {
struct xml_node_struct;
}

namespace platform {

struct AppHostDocument;
struct AppHostElementSchema;
struct AppHostAttributeSchema;

// A property value: empty, a boolean, an unsigned number or text, chosen by
// the property's type in the section's schema.
using AppHostValue = std::variant<std::monostate, bool, std::uint32_t, std::string>;

class AppHostElement;
class AppHostElementCollection;
class AppHostProperty;
class AppHostWritableAdminManager;
using AppHostElementPtr = std::shared_ptr<AppHostElement>;
using AppHostElementCollectionPtr = std::shared_ptr<AppHostElementCollection>;
using AppHostPropertyPtr = std::shared_ptr<AppHostProperty>;
using AppHostWritableAdminManagerPtr = std::shared_ptr<AppHostWritableAdminManager>;

// The configuration file of this machine.
std::string AppHostConfigPath();

// The path every section of the machine-level file is asked for under.
inline constexpr std::string_view kAppHostConfigPath = "MACHINE/WEBROOT/APPHOST";

// Makes a manager over the machine's file. REGDB_E_CLASSNOTREG when IIS is
// not installed (the file's folder is missing). Nothing is read yet.
HRESULT CreateAppHostWritableAdminManager(AppHostWritableAdminManagerPtr* manager);
// The same over a file given by path.
HRESULT CreateAppHostWritableAdminManager(const std::string& configFile, AppHostWritableAdminManagerPtr* manager);

class AppHostWritableAdminManager {
public:
    explicit AppHostWritableAdminManager(std::shared_ptr<AppHostDocument> document);
    ~AppHostWritableAdminManager();

    // Reads the file on first use. Only "system.applicationHost/sites" under
    // kAppHostConfigPath is known. A file that is not well-formed, or whose
    // root is not <configuration>, gives HRESULT_FROM_WIN32(ERROR_INVALID_DATA)
    // and a description naming it.
    HRESULT GetAdminSection(std::string_view sectionName, std::string_view path, AppHostElementPtr* section);
    // Writes every change made through this manager. Without changes nothing
    // is written. Fails with HRESULT_FROM_WIN32(ERROR_FILE_INVALID) when the
    // file is no longer what this manager read (read it again with a new
    // manager and repeat the change), ERROR_LOCK_VIOLATION when the lock was
    // not free in time, or the write's own error; the file is then unchanged.
    HRESULT CommitChanges();

    const std::string& GetConfigFile() const;
    // The file's bytes as this manager read or last wrote them (empty before
    // the first read): what "changed on disk" is judged against.
    const std::string& GetFileAsRead() const;
    // What the last failed call reported, with the file's name; empty after
    // success.
    const std::string& GetLastErrorDescription() const;

private:
    std::shared_ptr<AppHostDocument> document_;
};

// One element of the file: a section, a collection item or a child element.
// An element deleted from its collection answers ERROR_INVALID_HANDLE.
class AppHostElement {
public:
    AppHostElement(std::shared_ptr<AppHostDocument> document, pugi::xml_node_struct* node,
                   const AppHostElementSchema* schema);

    HRESULT get_Name(std::string* name) const;
    // The items of a collection element (sites of the section, applications
    // of a site, virtual directories of an application, bindings).
    HRESULT get_Collection(AppHostElementCollectionPtr* collection) const;
    // A child element; one the schema knows but the file lacks is made
    // empty (it reaches the file only with another change).
    HRESULT GetElementByName(std::string_view name, AppHostElementPtr* element) const;
    HRESULT GetPropertyByName(std::string_view name, AppHostPropertyPtr* property) const;

private:
    friend class AppHostElementCollection;
    std::shared_ptr<AppHostDocument> document_;
    pugi::xml_node_struct* node_;
    const AppHostElementSchema* schema_;
};

class AppHostElementCollection {
public:
    AppHostElementCollection(std::shared_ptr<AppHostDocument> document, pugi::xml_node_struct* owner,
                             const AppHostElementSchema* ownerSchema);

    HRESULT get_Count(std::uint32_t* count) const;
    HRESULT get_Item(std::uint32_t index, AppHostElementPtr* element) const;
    // A new item, not yet part of the collection.
    HRESULT CreateNewElement(std::string_view name, AppHostElementPtr* element) const;
    // Adds a new item before the item at `position`, or at the end for -1.
    // ERROR_ALREADY_EXISTS when an item with the same key is there;
    // E_INVALIDARG when a key or required property is missing.
    HRESULT AddElement(const AppHostElementPtr& element, std::int32_t position = -1) const;
    HRESULT DeleteElement(std::uint32_t index) const;

private:
    std::shared_ptr<AppHostDocument> document_;
    pugi::xml_node_struct* owner_;
    const AppHostElementSchema* ownerSchema_;
};

class AppHostProperty {
public:
    AppHostProperty(std::shared_ptr<AppHostDocument> document, pugi::xml_node_struct* node, std::string name,
                    const AppHostAttributeSchema* schema);

    HRESULT get_Name(std::string* name) const;
    // The value as text; the schema's default when the file does not set it.
    HRESULT get_StringValue(std::string* value) const;
    // The value in the property's type (text for properties the schema does
    // not know).
    HRESULT get_Value(AppHostValue* value) const;
    // Sets the value; an empty value goes back to the default. A value that
    // does not fit the property's type gives E_INVALIDARG.
    HRESULT put_Value(const AppHostValue& value) const;

private:
    std::shared_ptr<AppHostDocument> document_;
    pugi::xml_node_struct* node_;
    std::string name_;
    const AppHostAttributeSchema* schema_;
};

}  // namespace platform
