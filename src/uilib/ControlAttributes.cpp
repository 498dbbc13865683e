/*
 * Turns layout attribute pairs into changes of a ControlState record. ApplyControlAttribute checks
 * the names every kind shares first, then the groups for containers, texts, buttons, options,
 * edits and progress bars, parsing each value with one of the small helpers here. Every helper
 * writes its output only after the whole value parses, so a false return leaves the record as it
 * was.
 */
#include "uilib/ControlAttributes.h"

#include <cwchar>
#include <string>

#include "uilib/KitColor.h"

namespace UiLib {
namespace {

// Accepts a base-10 integer with blanks after it; wcstol itself skips leading white space. "12 "
// gives 12, while "12x" and "x" fail because the end pointer stops short of the terminator. The
// copy into a std::wstring supplies the terminator a string_view lacks.
bool ParseInt(std::wstring_view text, int& out) {
    std::wstring s(text);
    if (s.empty()) return false;
    wchar_t* end = nullptr;
    long v = std::wcstol(s.c_str(), &end, 10);
    while (end && *end == L' ') ++end;
    if (!end || *end != L'\0') return false;
    out = static_cast<int>(v);
    return true;
}

// Only the exact lowercase words count; "True" or "1" return false and leave out unchanged.
bool ParseBool(std::wstring_view text, bool& out) {
    if (text == L"true") out = true;
    else if (text == L"false") out = false;
    else return false;
    return true;
}

bool ParseColor(std::wstring_view text, std::uint32_t& out) {
    auto c = ParseKitColor(text);
    if (!c) return false;
    out = *c;
    return true;
}

// Replaces bits 0..1 and keeps the vertical bits: from align 6 (right, top), "center" gives (6 &
// ~3) | 1 = 5.
bool ParseAlign(std::wstring_view text, int& align) {
    if (text == L"left") align = (align & ~3) | kAlignLeft;
    else if (text == L"center") align = (align & ~3) | kAlignCenter;
    else if (text == L"right") align = (align & ~3) | kAlignRight;
    else return false;
    return true;
}

// Keeps bits 0..1 and replaces the vertical bits; "center" means vcenter here. From 5, "bottom"
// gives (5 & 3) | 8 = 9, and "vcenter" gives 1 since vcenter is 0.
bool ParseVAlign(std::wstring_view text, int& align) {
    if (text == L"vcenter" || text == L"center") align = (align & 3) | kAlignVCenter;
    else if (text == L"top") align = (align & 3) | kAlignTop;
    else if (text == L"bottom") align = (align & 3) | kAlignBottom;
    else return false;
    return true;
}

bool IsContainerKind(ControlKind kind) {
    return kind == ControlKind::Container || kind == ControlKind::VerticalLayout ||
           kind == ControlKind::HorizontalLayout || kind == ControlKind::TabLayout;
}

}  // namespace

// Needs exactly four comma-separated integers: a comma must follow parts 0..2 and none may follow
// part 3, so "1,2,3" fails at the third part and "1,2,3,4,5" at the fourth. Values go to a local
// array first, so rect changes only when all four parse.
bool ParseKitRect(std::wstring_view text, ControlRect& rect) {
    int v[4];
    std::size_t at = 0;
    for (int i = 0; i < 4; ++i) {
        std::size_t comma = text.find(L',', at);
        if ((i < 3) != (comma != std::wstring_view::npos)) return false;
        std::wstring_view part = text.substr(at, comma == std::wstring_view::npos ? std::wstring_view::npos : comma - at);
        while (!part.empty() && part.front() == L' ') part.remove_prefix(1);
        if (!ParseInt(part, v[i])) return false;
        // After the last part comma is npos and at wraps round, but the loop ends before at is
        // read again.
        at = comma + 1;
    }
    rect = {v[0], v[1], v[2], v[3]};
    return true;
}

// Shared names apply to every kind; the later groups only to their kinds, so "hotbkcolor" on a
// Label falls through to false. The first matching name returns at once.
bool ApplyControlAttribute(ControlKind kind, ControlState& s, std::wstring_view name, std::wstring_view value) {
    const bool container = IsContainerKind(kind);
    const bool button = kind == ControlKind::Button || kind == ControlKind::Option;
    const bool edit = kind == ControlKind::Edit || kind == ControlKind::RichEdit;
    if (name == L"name") return true;  // taken when the control is made
    if (name == L"text") { s.text = value; return true; }
    if (name == L"tooltip") { s.toolTip = value; return true; }
    if (name == L"visible") return ParseBool(value, s.visible);
    if (name == L"enabled") return ParseBool(value, s.enabled);
    if (name == L"float") return ParseBool(value, s.floating);
    // pos also fixes the size: "10,20,110,50" gives width 100 and height 30. A later width or
    // height attribute overrides these.
    if (name == L"pos") {
        if (!ParseKitRect(value, s.pos)) return false;
        s.fixedWidth = s.pos.right - s.pos.left;
        s.fixedHeight = s.pos.bottom - s.pos.top;
        return true;
    }
    if (name == L"width") return ParseInt(value, s.fixedWidth);
    if (name == L"height") return ParseInt(value, s.fixedHeight);
    if (name == L"padding") return ParseKitRect(value, s.padding);
    if (name == L"bkcolor") return ParseColor(value, s.bkColor);
    if (name == L"bordercolor") return ParseColor(value, s.borderColor);
    if (name == L"bordersize") return ParseInt(value, s.borderSize);
    if (name == L"borderround") return ParseInt(value, s.borderRound);
    if (name == L"bkimage") { s.bkImage = value; return true; }
    if (name == L"textcolor") return ParseColor(value, s.textColor);
    if (name == L"disabledtextcolor") return ParseColor(value, s.disabledTextColor);
    if (name == L"font") return ParseInt(value, s.font);
    if (name == L"align") return ParseAlign(value, s.align);
    if (name == L"valign") return ParseVAlign(value, s.align);
    if (name == L"textpadding") return ParseKitRect(value, s.textPadding);
    if (name == L"wordwrap") return ParseBool(value, s.wordWrap);
    // Any value other than "hand" clears the flag.
    if (name == L"cursor") { s.cursorHand = value == L"hand"; return true; }
    if (container) {
        if (name == L"inset") return ParseKitRect(value, s.inset);
        if (name == L"childpadding") return ParseInt(value, s.childPadding);
        if (name == L"selectedid" && kind == ControlKind::TabLayout) return ParseInt(value, s.selectedItem);
    }
    if (kind == ControlKind::Text || kind == ControlKind::RichEdit) {
        if (name == L"vscrollbar") return ParseBool(value, s.vScroll);
        if (name == L"autovscroll") return ParseBool(value, s.autoVScroll);
        if (name == L"lineheight") return ParseInt(value, s.lineHeightPercent);
        if (name == L"blankline") return ParseInt(value, s.blankLinePercent);
    }
    if (button) {
        if (name == L"hotbkcolor") return ParseColor(value, s.hotBkColor);
        if (name == L"pushedbkcolor") return ParseColor(value, s.pushedBkColor);
        if (name == L"disabledbkcolor") return ParseColor(value, s.disabledBkColor);
        if (name == L"hottextcolor") return ParseColor(value, s.hotTextColor);
        if (name == L"pushedtextcolor") return ParseColor(value, s.pushedTextColor);
        if (name == L"focusedtextcolor") return ParseColor(value, s.focusedTextColor);
        if (name == L"normalimage") { s.normalImage = value; return true; }
        if (name == L"hotimage") { s.hotImage = value; return true; }
        if (name == L"pushedimage") { s.pushedImage = value; return true; }
        if (name == L"disabledimage") { s.disabledImage = value; return true; }
    }
    if (kind == ControlKind::Option) {
        if (name == L"group") { s.group = value; return true; }
        if (name == L"selected") return ParseBool(value, s.selected);
        if (name == L"selectedimage") { s.selectedImage = value; return true; }
        if (name == L"selectedhotimage") { s.selectedHotImage = value; return true; }
        if (name == L"selectedbkcolor") return ParseColor(value, s.selectedBkColor);
        if (name == L"selectedtextcolor") return ParseColor(value, s.selectedTextColor);
    }
    if (edit) {
        if (name == L"readonly") return ParseBool(value, s.readOnly);
        // Password masking is for single-line edits; on a RichEdit this name falls through to
        // false.
        if (name == L"password" && kind == ControlKind::Edit) return ParseBool(value, s.password);
        if (name == L"maxchar") return ParseInt(value, s.maxChars);
        if (name == L"focusbordercolor") return ParseColor(value, s.focusBorderColor);
    }
    if (kind == ControlKind::Progress) {
        if (name == L"min") return ParseInt(value, s.minValue);
        if (name == L"max") return ParseInt(value, s.maxValue);
        if (name == L"value") return ParseInt(value, s.value);
        if (name == L"forecolor") return ParseColor(value, s.foreColor);
        if (name == L"hor") return true;  // horizontal is the only direction
    }
    return false;
}

}  // namespace UiLib
