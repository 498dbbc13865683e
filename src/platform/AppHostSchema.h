#pragma once
// The part of IIS's configuration schema that the store knows: element
// names, their collections, and the type, default and key role of their
// properties. Elements and properties the schema does not name are still
// read and written, as text, so that nothing in a file is lost.
#include <span>
#include <string_view>

namespace platform {

enum class AppHostType { String, Bool, UInt32 };

struct AppHostAttributeSchema {
    std::string_view name;
    AppHostType type = AppHostType::String;
    std::string_view defaultValue;
    bool key = false;       // part of the item's combined collection key
    bool unique = false;    // unique within the collection on its own
    bool required = false;  // an item cannot be added without it
};

struct AppHostElementSchema {
    std::string_view name;
    std::span<const AppHostAttributeSchema> attributes;
    std::string_view itemName;               // empty: no collection
    const AppHostElementSchema* item = nullptr;
    std::span<const AppHostElementSchema* const> children;
};

// The section's schema, or null for a section the store does not know.
const AppHostElementSchema* FindAppHostSection(std::string_view sectionName);
// Elements the schema does not name: text properties, no collection.
const AppHostElementSchema* GenericAppHostElement();

const AppHostAttributeSchema* FindAttribute(const AppHostElementSchema& element, std::string_view name);
const AppHostElementSchema* FindChild(const AppHostElementSchema& element, std::string_view name);

}  // namespace platform
