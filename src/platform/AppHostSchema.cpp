/*
 * Defines, as constant tables, the one section the store knows, system.applicationHost/sites, with
 * its sites, applications, virtual directories and site bindings, and the lookups over those
 * tables. An element names its collection's item element and its fixed child elements. Each
 * attribute entry lists name, type, default, key, unique and required, in that order.
 * FindAttribute and FindChild match names exactly and answer null when nothing matches.
 */
#include "platform/AppHostSchema.h"

#include <array>

namespace platform {
namespace {

using T = AppHostType;

// A virtual directory is keyed by its path, which must be set before adding.
constexpr AppHostAttributeSchema kVirtualDirectoryAttributes[] = {
    {"path", T::String, "", true, false, true},
    {"physicalPath", T::String, ""},
};
constexpr AppHostElementSchema kVirtualDirectory{"virtualDirectory", kVirtualDirectoryAttributes, {}, nullptr, {}};

constexpr AppHostAttributeSchema kApplicationAttributes[] = {
    {"path", T::String, "", true, false, true},
    {"applicationPool", T::String, ""},
    {"enabledProtocols", T::String, "http"},
};
// An application's collection holds virtual directories.
constexpr AppHostElementSchema kApplication{"application", kApplicationAttributes, "virtualDirectory",
                                            &kVirtualDirectory, {}};

// A binding's key combines protocol and bindingInformation, and both are required.
constexpr AppHostAttributeSchema kBindingAttributes[] = {
    {"protocol", T::String, "", true, false, true},
    {"bindingInformation", T::String, "", true, false, true},
    {"certificateHash", T::String, ""},
    {"certificateStoreName", T::String, ""},
    {"isDsMapperEnabled", T::Bool, "false"},
    {"sslFlags", T::UInt32, "0"},
};
constexpr AppHostElementSchema kBinding{"binding", kBindingAttributes, {}, nullptr, {}};
constexpr AppHostElementSchema kBindings{"bindings", {}, "binding", &kBinding, {}};

// "state" is the site's run state; a site that does not record one starts
// with the service unless serverAutoStart says otherwise (see the property).
constexpr AppHostAttributeSchema kSiteAttributes[] = {
    {"name", T::String, "", true, false, true},
    {"id", T::UInt32, "", false, true, false},
    {"serverAutoStart", T::Bool, "true"},
    {"state", T::String, ""},
};
// Bindings is the site's only fixed child; applications form its collection.
constexpr const AppHostElementSchema* kSiteChildren[] = {&kBindings};
constexpr AppHostElementSchema kSite{"site", kSiteAttributes, "application", &kApplication, kSiteChildren};

// The section's root element, whose collection items are sites.
constexpr AppHostElementSchema kSites{"sites", {}, "site", &kSite, {}};

// No attributes, no collection and no children, so every attribute and child lookup on it answers
// null.
constexpr AppHostElementSchema kGeneric{"", {}, {}, nullptr, {}};

}  // namespace

// An exact, case-sensitive name match; the path is not looked at here.
const AppHostElementSchema* FindAppHostSection(std::string_view sectionName) {
    return sectionName == "system.applicationHost/sites" ? &kSites : nullptr;
}

const AppHostElementSchema* GenericAppHostElement() { return &kGeneric; }

const AppHostAttributeSchema* FindAttribute(const AppHostElementSchema& element, std::string_view name) {
    for (const auto& attribute : element.attributes)
        if (attribute.name == name) return &attribute;
    return nullptr;
}

const AppHostElementSchema* FindChild(const AppHostElementSchema& element, std::string_view name) {
    for (const auto* child : element.children)
        if (child->name == name) return child;
    return nullptr;
}

}  // namespace platform
