/*
 * Implements an admin interface over applicationHost.config held in one shared AppHostDocument
 * built on pugixml. The manager loads the document and hands out section elements. Elements lead
 * to child elements, collections and properties. Each wrapper keeps the shared document, a raw
 * pugi node and the schema that says which children, items and attributes are allowed. Items
 * created before they are placed live in the document's newItems tree. Locate classifies a node as
 * New, Attached or Deleted, and only edits to attached nodes (or placements) set dirty before
 * CommitChanges. Failures go through document Fail with a message and successes through Succeed.
 */
#include "platform/AppHostAdmin.h"

#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <vector>

#include "platform/AppHostDocument.h"
#include "platform/AppHostSchema.h"
#include "platform/MachineRoot.h"

namespace platform {
namespace {

using Place = AppHostDocument::Place;

// The sizes are compared first so that strncasecmp covers both whole views, which need not be
// null-terminated.
bool EqualsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Refuses handles of deleted items; new, unattached items are usable.
HRESULT CheckUsable(AppHostDocument& document, pugi::xml_node node) {
    // Only Place::Deleted is refused; New and Attached nodes pass.
    if (document.Locate(node) == Place::Deleted)
        return document.Fail(HResultFromWin32(win32::ERROR_INVALID_HANDLE),
                             "The element was deleted from its collection");
    return S_OK;
}

// Only element children with exactly this name are kept, in document order. Collection indexes and
// positions elsewhere refer to this list, so comments and other elements do not shift them.
std::vector<pugi::xml_node> Items(pugi::xml_node owner, std::string_view itemName) {
    std::vector<pugi::xml_node> items;
    for (pugi::xml_node child : owner.children())
        if (child.type() == pugi::node_element && itemName == child.name()) items.push_back(child);
    return items;
}

bool ParseBool(std::string_view text, bool* value) {
    // Letter case is ignored, so "TRUE" and "False" parse. Anything else, including empty text,
    // fails and leaves *value unchanged.
    if (EqualsNoCase(text, "true")) *value = true;
    else if (EqualsNoCase(text, "false")) *value = false;
    else return false;
    return true;
}

bool ParseUInt32(std::string_view text, std::uint32_t* value) {
    // from_chars rejects a sign, white space and overflow ("4294967296"), and the end check
    // rejects trailing text such as "12a"; empty text fails too.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value);
    return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

// Text an XML attribute can hold.
bool IsStorableText(std::string_view text) {
    // Control bytes below 0x20 other than tab, LF and CR are refused; bytes of 0x80 and up pass,
    // so UTF-8 text is accepted.
    for (unsigned char c : text)
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
    return true;
}

// The value a property has when the file does not set it.
std::string DefaultValue(pugi::xml_node node, const AppHostAttributeSchema* schema) {
    // A property known only from the file has no schema, and so has an empty default.
    if (!schema) return {};
    // A site without a recorded state runs whenever the service runs, unless
    // it is kept from starting with it.
    if (schema->name == "state" && std::string_view(node.name()) == "site") {
        bool autoStart = true;
        pugi::xml_attribute flag = node.attribute("serverAutoStart");
        // A missing or unparsable serverAutoStart counts as true, so only a parsable false gives
        // "Stopped".
        if (flag && !ParseBool(flag.value(), &autoStart)) autoStart = true;
        return autoStart ? "Started" : "Stopped";
    }
    return std::string(schema->defaultValue);
}

// Joins the key attribute values in schema order with ", " for the duplicate message; a missing
// attribute contributes an empty value.
std::string KeyText(pugi::xml_node item, const AppHostElementSchema& schema) {
    std::string text;
    for (const auto& attribute : schema.attributes) {
        if (!attribute.key) continue;
        if (!text.empty()) text += ", ";
        text += item.attribute(std::string(attribute.name).c_str()).value();
    }
    return text;
}

// Every key attribute must match without regard to case, and a missing attribute reads as empty. A
// schema with no key attributes gives false, so such items are never rejected by key.
bool SameKey(pugi::xml_node a, pugi::xml_node b, const AppHostElementSchema& schema) {
    bool anyKey = false;
    for (const auto& attribute : schema.attributes) {
        if (!attribute.key) continue;
        anyKey = true;
        const std::string name(attribute.name);
        if (!EqualsNoCase(a.attribute(name.c_str()).value(), b.attribute(name.c_str()).value())) return false;
    }
    return anyKey;
}

}  // namespace

std::string AppHostConfigPath() { return MachinePath("etc/inetsrv/config/applicationHost.config"); }

HRESULT CreateAppHostWritableAdminManager(AppHostWritableAdminManagerPtr* manager) {
    return CreateAppHostWritableAdminManager(AppHostConfigPath(), manager);
}

// The folder is everything up to and including the last slash, or "." without one. For example,
// "/x/config/applicationHost.config" gives "/x/config/". Only the folder must exist as a directory
// here; the file is loaded later, in GetAdminSection.
HRESULT CreateAppHostWritableAdminManager(const std::string& configFile, AppHostWritableAdminManagerPtr* manager) {
    if (!manager) return E_POINTER;
    manager->reset();
    const std::size_t slash = configFile.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : configFile.substr(0, slash + 1);
    struct stat info {};
    if (stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return REGDB_E_CLASSNOTREG;
    *manager = std::make_shared<AppHostWritableAdminManager>(std::make_shared<AppHostDocument>(configFile));
    return S_OK;
}

// ---- admin manager ----

AppHostWritableAdminManager::AppHostWritableAdminManager(std::shared_ptr<AppHostDocument> document)
    : document_(std::move(document)) {}

AppHostWritableAdminManager::~AppHostWritableAdminManager() = default;

HRESULT AppHostWritableAdminManager::GetAdminSection(std::string_view sectionName, std::string_view path,
                                                     AppHostElementPtr* section) {
    if (!section) return E_POINTER;
    section->reset();
    if (HRESULT hr = document_->Load(); Failed(hr)) return hr;
    // Only the single path kAppHostConfigPath is accepted, compared without regard to case.
    if (!EqualsNoCase(path, kAppHostConfigPath))
        return document_->Fail(E_INVALIDARG, "Unsupported configuration path " + std::string(path));
    const AppHostElementSchema* schema = FindAppHostSection(sectionName);
    if (!schema)
        return document_->Fail(HResultFromWin32(win32::ERROR_NOT_FOUND),
                               "Unrecognized configuration section " + std::string(sectionName));
    // "group/section": a missing level is made, and written only with a change.
    pugi::xml_node node = document_->root;
    std::string_view rest = sectionName;
    // Walks the section name one level per slash. For example, "system.webServer/security" visits
    // "system.webServer" and then "security".
    while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        const std::string part(rest.substr(0, slash));
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        pugi::xml_node child = node.child(part.c_str());
        if (!child) {
            // A missing level is created in the newItems tree and then placed under its parent by
            // Append; no dirty flag is set here.
            child = document_->newItems.append_child(part.c_str());
            document_->Append(node, child);
        }
        node = child;
    }
    *section = std::make_shared<AppHostElement>(document_, node.internal_object(), schema);
    return document_->Succeed();
}

HRESULT AppHostWritableAdminManager::CommitChanges() { return document_->Commit(); }

const std::string& AppHostWritableAdminManager::GetConfigFile() const { return document_->path; }

const std::string& AppHostWritableAdminManager::GetFileAsRead() const { return document_->readBytes; }

const std::string& AppHostWritableAdminManager::GetLastErrorDescription() const { return document_->lastError; }

// ---- element ----

AppHostElement::AppHostElement(std::shared_ptr<AppHostDocument> document, pugi::xml_node_struct* node,
                               const AppHostElementSchema* schema)
    : document_(std::move(document)), node_(node), schema_(schema) {}

// There is no CheckUsable call, so the name can be read even from a deleted item.
HRESULT AppHostElement::get_Name(std::string* name) const {
    if (!name) return E_POINTER;
    *name = pugi::xml_node(node_).name();
    return S_OK;
}

HRESULT AppHostElement::get_Collection(AppHostElementCollectionPtr* collection) const {
    if (!collection) return E_POINTER;
    collection->reset();
    const pugi::xml_node node(node_);
    if (HRESULT hr = CheckUsable(*document_, node); Failed(hr)) return hr;
    // Only a schema that names an item type has a collection.
    if (schema_->itemName.empty())
        return document_->Fail(HResultFromWin32(win32::ERROR_NOT_FOUND),
                               std::string("Element ") + node.name() + " has no collection");
    *collection = std::make_shared<AppHostElementCollection>(document_, node_, schema_);
    return document_->Succeed();
}

HRESULT AppHostElement::GetElementByName(std::string_view name, AppHostElementPtr* element) const {
    if (!element) return E_POINTER;
    element->reset();
    const pugi::xml_node node(node_);
    if (HRESULT hr = CheckUsable(*document_, node); Failed(hr)) return hr;
    const std::string childName(name);
    const AppHostElementSchema* childSchema = FindChild(*schema_, name);
    // A name equal to the collection's item name is never looked up among existing children, so
    // collection items are reached only through get_Collection.
    pugi::xml_node child = name == schema_->itemName ? pugi::xml_node() : node.child(childName.c_str());
    if (!child) {
        if (!childSchema)
            return document_->Fail(HResultFromWin32(win32::ERROR_NOT_FOUND),
                                   std::string("Element ") + node.name() + " has no child element " + childName);
        // A missing child is created only when the schema knows it. An existing child that the
        // schema does not know is wrapped with the generic schema.
        child = document_->newItems.append_child(childName.c_str());
        document_->Append(node, child);
    }
    *element = std::make_shared<AppHostElement>(document_, child.internal_object(),
                                                childSchema ? childSchema : GenericAppHostElement());
    return document_->Succeed();
}

HRESULT AppHostElement::GetPropertyByName(std::string_view name, AppHostPropertyPtr* property) const {
    if (!property) return E_POINTER;
    property->reset();
    const pugi::xml_node node(node_);
    if (HRESULT hr = CheckUsable(*document_, node); Failed(hr)) return hr;
    const std::string propertyName(name);
    const AppHostAttributeSchema* attribute = FindAttribute(*schema_, name);
    // An attribute is accepted when the schema declares it or the file already carries it; in the
    // second case the property has no schema and reads as a string.
    if (!attribute && !node.attribute(propertyName.c_str()))
        return document_->Fail(HResultFromWin32(win32::ERROR_NOT_FOUND),
                               std::string("Unrecognized attribute '") + propertyName + "' of " + node.name());
    *property = std::make_shared<AppHostProperty>(document_, node_, propertyName, attribute);
    return document_->Succeed();
}

// ---- collection ----

AppHostElementCollection::AppHostElementCollection(std::shared_ptr<AppHostDocument> document,
                                                   pugi::xml_node_struct* owner, const AppHostElementSchema* ownerSchema)
    : document_(std::move(document)), owner_(owner), ownerSchema_(ownerSchema) {}

HRESULT AppHostElementCollection::get_Count(std::uint32_t* count) const {
    if (!count) return E_POINTER;
    *count = 0;
    const pugi::xml_node owner(owner_);
    if (HRESULT hr = CheckUsable(*document_, owner); Failed(hr)) return hr;
    *count = static_cast<std::uint32_t>(Items(owner, ownerSchema_->itemName).size());
    return document_->Succeed();
}

HRESULT AppHostElementCollection::get_Item(std::uint32_t index, AppHostElementPtr* element) const {
    if (!element) return E_POINTER;
    element->reset();
    const pugi::xml_node owner(owner_);
    if (HRESULT hr = CheckUsable(*document_, owner); Failed(hr)) return hr;
    const auto items = Items(owner, ownerSchema_->itemName);
    if (index >= items.size())
        return document_->Fail(E_INVALIDARG, "Collection index " + std::to_string(index) + " is out of range");
    *element = std::make_shared<AppHostElement>(document_, items[index].internal_object(), ownerSchema_->item);
    return document_->Succeed();
}

HRESULT AppHostElementCollection::CreateNewElement(std::string_view name, AppHostElementPtr* element) const {
    if (!element) return E_POINTER;
    element->reset();
    const pugi::xml_node owner(owner_);
    if (HRESULT hr = CheckUsable(*document_, owner); Failed(hr)) return hr;
    if (name != ownerSchema_->itemName)
        return document_->Fail(E_INVALIDARG, std::string("Element ") + owner.name() + " cannot hold a " +
                                                 std::string(name) + " item");
    // The item is made only in newItems and stays unplaced until AddElement is called with it.
    pugi::xml_node made = document_->newItems.append_child(std::string(name).c_str());
    *element = std::make_shared<AppHostElement>(document_, made.internal_object(), ownerSchema_->item);
    return document_->Succeed();
}

HRESULT AppHostElementCollection::AddElement(const AppHostElementPtr& element, std::int32_t position) const {
    const pugi::xml_node owner(owner_);
    if (HRESULT hr = CheckUsable(*document_, owner); Failed(hr)) return hr;
    // The element must be from the same document, carry exactly this collection's item schema and
    // still be New. An element that was already added, or one made elsewhere, is therefore
    // refused.
    if (!element || element->document_ != document_ || element->schema_ != ownerSchema_->item ||
        document_->Locate(pugi::xml_node(element->node_)) != Place::New)
        return document_->Fail(E_INVALIDARG, "Only a new item made by this collection can be added to it");
    const pugi::xml_node node(element->node_);
    const AppHostElementSchema& itemSchema = *ownerSchema_->item;
    for (const auto& attribute : itemSchema.attributes) {
        // A missing attribute reads as "" in pugixml, so a required attribute set to empty text is
        // refused as well.
        if (attribute.required && node.attribute(std::string(attribute.name).c_str()).value()[0] == '\0')
            return document_->Fail(E_INVALIDARG, "Missing required attribute '" + std::string(attribute.name) +
                                                     "' of a new " + node.name());
    }
    const auto items = Items(owner, itemSchema.name);
    for (pugi::xml_node item : items) {
        if (SameKey(item, node, itemSchema))
            return document_->Fail(HResultFromWin32(win32::ERROR_ALREADY_EXISTS),
                                   "Cannot add duplicate collection entry of type '" + std::string(itemSchema.name) +
                                       "' with key '" + KeyText(node, itemSchema) + "'");
        for (const auto& attribute : itemSchema.attributes) {
            const std::string name(attribute.name);
            // A unique attribute is checked only when the new item sets it, and against each
            // existing item without regard to case.
            if (attribute.unique && node.attribute(name.c_str()) &&
                EqualsNoCase(item.attribute(name.c_str()).value(), node.attribute(name.c_str()).value()))
                return document_->Fail(HResultFromWin32(win32::ERROR_ALREADY_EXISTS),
                                       "Cannot add a " + std::string(itemSchema.name) + " whose " + name + " '" +
                                           node.attribute(name.c_str()).value() + "' is taken");
        }
    }
    // A position of -1 means the end, and any value from 0 to the item count is valid. With 3
    // items, 1 inserts before items[1], while 3 or -1 inserts after items[2]; an empty collection
    // appends to the owner. Every check comes before placement, so a refused item stays New.
    if (position < -1 || position > static_cast<std::int64_t>(items.size()))
        return document_->Fail(E_INVALIDARG, "Collection position " + std::to_string(position) + " is out of range");
    if (position >= 0 && static_cast<std::size_t>(position) < items.size())
        document_->InsertBefore(node, items[static_cast<std::size_t>(position)]);
    else if (!items.empty())
        document_->InsertAfter(node, items.back());
    else
        document_->Append(owner, node);
    document_->dirty = true;
    return document_->Succeed();
}

HRESULT AppHostElementCollection::DeleteElement(std::uint32_t index) const {
    const pugi::xml_node owner(owner_);
    if (HRESULT hr = CheckUsable(*document_, owner); Failed(hr)) return hr;
    const auto items = Items(owner, ownerSchema_->itemName);
    if (index >= items.size())
        return document_->Fail(E_INVALIDARG, "Collection index " + std::to_string(index) + " is out of range");
    // Deleting under an owner that is itself still unplaced does not set dirty.
    document_->Remove(items[index]);
    if (document_->Locate(owner) == Place::Attached) document_->dirty = true;
    return document_->Succeed();
}

// ---- property ----

AppHostProperty::AppHostProperty(std::shared_ptr<AppHostDocument> document, pugi::xml_node_struct* node,
                                 std::string name, const AppHostAttributeSchema* schema)
    : document_(std::move(document)), node_(node), name_(std::move(name)), schema_(schema) {}

HRESULT AppHostProperty::get_Name(std::string* name) const {
    if (!name) return E_POINTER;
    *name = name_;
    return S_OK;
}

HRESULT AppHostProperty::get_StringValue(std::string* value) const {
    if (!value) return E_POINTER;
    value->clear();
    const pugi::xml_node node(node_);
    if (HRESULT hr = CheckUsable(*document_, node); Failed(hr)) return hr;
    pugi::xml_attribute attribute = node.attribute(name_.c_str());
    *value = attribute ? attribute.value() : DefaultValue(node, schema_);
    return document_->Succeed();
}

// The stored text is read through get_StringValue and converted by the schema type, with no schema
// meaning String. An unparsable Bool or UInt32, such as "abc", leaves *value empty and fails with
// ERROR_INVALID_DATA.
HRESULT AppHostProperty::get_Value(AppHostValue* value) const {
    if (!value) return E_POINTER;
    *value = std::monostate();
    std::string text;
    if (HRESULT hr = get_StringValue(&text); Failed(hr)) return hr;
    const AppHostType type = schema_ ? schema_->type : AppHostType::String;
    bool flag = false;
    std::uint32_t number = 0;
    switch (type) {
        case AppHostType::String: *value = text; break;
        case AppHostType::Bool:
            if (!ParseBool(text, &flag)) break;
            *value = flag;
            return S_OK;
        case AppHostType::UInt32:
            if (text.empty()) return S_OK;  // no value and no default
            if (!ParseUInt32(text, &number)) break;
            *value = number;
            return S_OK;
    }
    if (type == AppHostType::String) return S_OK;
    return document_->Fail(HResultFromWin32(win32::ERROR_INVALID_DATA),
                           "Attribute '" + name_ + "' holds the invalid value '" + text + "'");
}

// An empty value removes the attribute, so later reads fall back to the default. A bool or a
// number is accepted only for the matching schema type. A string must be storable and must parse
// for Bool or UInt32 types, and it is stored as written, so "TRUE" stays "TRUE".
HRESULT AppHostProperty::put_Value(const AppHostValue& value) const {
    pugi::xml_node node(node_);
    if (HRESULT hr = CheckUsable(*document_, node); Failed(hr)) return hr;
    const AppHostType type = schema_ ? schema_->type : AppHostType::String;
    std::string text;
    bool valid = true;
    if (std::holds_alternative<std::monostate>(value)) {
        node.remove_attribute(name_.c_str());
    } else {
        if (const auto* flag = std::get_if<bool>(&value)) {
            valid = type == AppHostType::Bool;
            text = *flag ? "true" : "false";
        } else if (const auto* number = std::get_if<std::uint32_t>(&value)) {
            valid = type == AppHostType::UInt32;
            text = std::to_string(*number);
        } else {
            text = std::get<std::string>(value);
            bool parsedFlag = false;
            std::uint32_t parsedNumber = 0;
            valid = IsStorableText(text) && (type != AppHostType::Bool || ParseBool(text, &parsedFlag)) &&
                    (type != AppHostType::UInt32 || ParseUInt32(text, &parsedNumber));
        }
        if (!valid)
            return document_->Fail(E_INVALIDARG, "Invalid value for attribute '" + name_ + "' of " + node.name());
        pugi::xml_attribute attribute = node.attribute(name_.c_str());
        if (!attribute) attribute = node.append_attribute(name_.c_str());
        attribute.set_value(text.c_str());
    }
    // Edits to a New item are not marked here; AddElement sets dirty when that item is placed.
    if (document_->Locate(node) == Place::Attached) document_->dirty = true;
    return document_->Succeed();
}

}  // namespace platform
