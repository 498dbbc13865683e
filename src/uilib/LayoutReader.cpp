/*
 * Turns layout XML into a LayoutModel. Read checks the Window element's size, caption and icon,
 * then walks its children: it collects Font entries, passes Default entries to a LayoutBuilder,
 * and has the builder build the single root tree. The builder creates each control, applies the
 * defaults and then the element's own attributes, and recurses into child elements. model.controls
 * owns every control, and the parent and item links are raw pointers. Any error throws through
 * ThrowEx, naming the element or attribute.
 */
#include "uilib/LayoutReader.h"

#include <map>

#include "common/ExceptionEx.h"
#include "common/XmlDocument.h"
#include "uilib/ControlAttributes.h"

namespace UiLib {
namespace {

// Every attribute name a layout may use on a control.
constexpr std::wstring_view kAttributes[] = {
    L"text", L"tooltip", L"visible", L"enabled", L"float", L"pos", L"width", L"height", L"padding", L"bkcolor",
    L"bordercolor", L"bordersize", L"borderround", L"bkimage", L"textcolor", L"disabledtextcolor", L"font",
    L"align", L"valign", L"textpadding", L"wordwrap", L"cursor", L"inset", L"childpadding", L"selectedid",
    L"vscrollbar", L"autovscroll", L"lineheight", L"blankline", L"hotbkcolor", L"pushedbkcolor", L"disabledbkcolor", L"hottextcolor",
    L"pushedtextcolor", L"focusedtextcolor", L"normalimage", L"hotimage", L"pushedimage", L"disabledimage",
    L"group", L"selected", L"selectedimage", L"selectedhotimage", L"selectedbkcolor", L"selectedtextcolor",
    L"readonly", L"password", L"maxchar", L"focusbordercolor", L"min", L"max", L"value", L"forecolor"};

// Maps an element name to a new control; an unknown name gives null, which Build reports.
std::shared_ptr<Control> MakeControl(std::wstring_view element, std::wstring name) {
    if (element == L"Control") return std::make_shared<Control>(ControlKind::Control, std::move(name));
    if (element == L"Label") return std::make_shared<Label>(std::move(name));
    if (element == L"Text") return std::make_shared<Text>(std::move(name));
    if (element == L"Button") return std::make_shared<Button>(std::move(name));
    if (element == L"Option") return std::make_shared<Option>(std::move(name));
    if (element == L"Edit") return std::make_shared<Edit>(std::move(name));
    if (element == L"RichEdit") return std::make_shared<RichEdit>(std::move(name));
    if (element == L"Progress") return std::make_shared<Progress>(std::move(name));
    if (element == L"Container") return std::make_shared<Container>(std::move(name));
    if (element == L"VerticalLayout")
        return std::make_shared<Container>(std::move(name), ControlKind::VerticalLayout);
    if (element == L"HorizontalLayout")
        return std::make_shared<Container>(std::move(name), ControlKind::HorizontalLayout);
    if (element == L"TabLayout") return std::make_shared<TabLayout>(std::move(name));
    return nullptr;
}

// Reads "a,b" by appending two zeros and parsing the text as a rect's left and top, e.g. "400,300"
// gives 400 and 300; a and b are set only when the parse succeeds.
bool ParsePair(std::wstring_view text, int& a, int& b) {
    ControlRect r;
    return ParseKitRect(std::wstring(text) + L",0,0", r) && (a = r.left, b = r.top, true);
}

// Empty text, unparsable text and numbers out of int's range give the fallback; std::stoi reads a
// leading number and ignores the rest, so "14px" gives 14.
int ToInt(const std::wstring& text, int fallback) {
    try {
        return text.empty() ? fallback : std::stoi(text);
    } catch (const std::exception&) {
        return fallback;
    }
}

}  // namespace

class LayoutBuilder {
public:
    explicit LayoutBuilder(CXmlDocument& doc) : doc_(doc) {}

    // Keyed by the element name the default applies to; a later Default for the same element
    // replaces the earlier one. Only controls built after it see it, so Default elements must come
    // before the root.
    void ReadDefault(int pos) {
        const std::wstring kind = doc_.GetAttributeAt(pos, L"name");
        defaults_[kind] = doc_.GetAttributeAt(pos, L"value");
    }

    void ApplyAttributes(Control& control, ControlState& state, CXmlDocument& source, int pos) {
        for (std::wstring_view name : kAttributes) {
            const std::wstring value = source.GetAttributeAt(pos, name);
            // An empty value counts as absent, so an element cannot blank out an attribute its
            // default set.
            if (value.empty()) continue;
            if (!ApplyControlAttribute(control.GetKind(), state, name, value))
                ThrowEx(L"layout: %s \"%s\" has a bad attribute %s=\"%s\"", control.GetClass(), control.GetName(),
                        std::wstring(name), value);
        }
    }

    std::shared_ptr<Control> Build(int pos, Control* parent, LayoutModel& model) {
        const std::wstring element = doc_.GetTagNameAt(pos);
        auto control = MakeControl(element, doc_.GetAttributeAt(pos, L"name"));
        if (!control) ThrowEx(L"layout: unknown element %s", element);
        // The defaults go on first and the element's own attributes second, both onto this copy,
        // which becomes the control's state before its children are built.
        ControlState state = control->GetState();
        if (auto d = defaults_.find(element); d != defaults_.end()) {
            CXmlDocument defaults;
            // The stored default is attribute text, so it is wrapped in a dummy element to be read
            // the same way as a layout element.
            if (!defaults.SetText(L"<d " + d->second + L"/>") || !defaults.FindElement(L"d"))
                ThrowEx(L"layout: the default of %s does not parse", element);
            ApplyAttributes(*control, state, defaults, defaults.GetCurrentPos());
        }
        ApplyAttributes(*control, state, doc_, pos);
        control->state_ = state;
        control->parent_ = parent;
        // Each control is pushed before its children, so model.controls ends in tree order with
        // the root first; this shared pointer keeps the control alive for the raw parent_ and
        // items_ pointers.
        model.controls.push_back(control);
        for (int child = doc_.FindChildElement(pos, 0); child != 0; child = doc_.FindChildElement(pos, child)) {
            // Checked per child, so a non-container throws only when it actually has a child
            // element.
            if (!control->IsContainer()) ThrowEx(L"layout: %s \"%s\" cannot hold controls", element, control->GetName());
            auto item = Build(child, control.get(), model);
            control->items_.push_back(item.get());
        }
        return control;
    }

private:
    CXmlDocument& doc_;
    std::map<std::wstring, std::wstring> defaults_;
};

LayoutModel LayoutReader::Read(std::wstring_view text) {
    CXmlDocument doc;
    if (!doc.SetText(std::wstring(text)) || !doc.FindElement(L"Window")) ThrowEx(L"layout: no Window element");
    const int window = doc.GetCurrentPos();
    LayoutModel model;
    // The size is required and both numbers must be positive; the caption band is optional.
    if (!ParsePair(doc.GetAttributeAt(window, L"size"), model.width, model.height) || model.width <= 0 ||
        model.height <= 0)
        ThrowEx(L"layout: the Window size is missing or bad");
    const std::wstring caption = doc.GetAttributeAt(window, L"caption");
    if (!caption.empty() && !ParseKitRect(caption, model.caption)) ThrowEx(L"layout: the caption band is bad");

    model.icon = doc.GetAttributeAt(window, L"icon");

    LayoutBuilder builder(doc);
    for (int pos = doc.FindChildElement(window, 0); pos != 0; pos = doc.FindChildElement(window, pos)) {
        const std::wstring element = doc.GetTagNameAt(pos);
        if (element == L"Font") {
            LayoutFont font;
            // A font without an id takes its index among the fonts read so far, e.g. the third
            // Font gets 2.
            font.id = ToInt(doc.GetAttributeAt(pos, L"id"), static_cast<int>(model.fonts.size()));
            font.name = doc.GetAttributeAt(pos, L"name");
            font.size = ToInt(doc.GetAttributeAt(pos, L"size"), 12);
            // Only the exact text "true" sets a flag.
            font.bold = doc.GetAttributeAt(pos, L"bold") == L"true";
            font.italic = doc.GetAttributeAt(pos, L"italic") == L"true";
            font.underline = doc.GetAttributeAt(pos, L"underline") == L"true";
            font.isDefault = doc.GetAttributeAt(pos, L"default") == L"true";
            model.fonts.push_back(font);
        } else if (element == L"Default") {
            builder.ReadDefault(pos);
        } else if (model.root) {
            ThrowEx(L"layout: the Window holds more than one root container");
        } else {
            auto root = builder.Build(pos, nullptr, model);
            if (!root->IsContainer()) ThrowEx(L"layout: the root is no container");
            model.root = root.get();
        }
    }
    if (!model.root) ThrowEx(L"layout: the Window holds no controls");
    // Empty names may repeat; any other name throws when it is counted a second time.
    std::map<std::wstring, int> names;
    for (const auto& c : model.controls)
        if (!c->GetName().empty() && ++names[c->GetName()] == 2) ThrowEx(L"layout: the name %s is used twice", c->GetName());
    return model;
}

}  // namespace UiLib
