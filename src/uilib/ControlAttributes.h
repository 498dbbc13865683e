#pragma once
// Layout attributes: the names a layout may give a control and how each one
// changes the control's record.
#include <string_view>

#include "uilib/Control.h"
#include "uilib/ControlState.h"

namespace UiLib {

// False for a name the kind does not know or a value that does not parse.
bool ApplyControlAttribute(ControlKind kind, ControlState& state, std::wstring_view name, std::wstring_view value);

// "l,t,r,b" with optional blanks; false unless four integers.
bool ParseKitRect(std::wstring_view text, ControlRect& rect);

}  // namespace UiLib
