#pragma once
// The kit's image strings: a plain file name of the skin, or attributes such as
// "file='radio.png' dest='0,9,16,25'" (dest places the image inside the
// control; without it the image fills the control).
#include <string>
#include <string_view>

#include "uilib/ControlState.h"

namespace UiLib {

struct KitImage {
    std::wstring file;
    bool hasDest = false;
    ControlRect dest;
};

// An empty file for an empty or malformed string.
KitImage ParseKitImage(std::wstring_view text);

}  // namespace UiLib
