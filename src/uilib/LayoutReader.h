#pragma once
// Reads a window layout: a "Window" element (size, caption band), its "Font"
// and "Default" elements and one tree of containers and controls.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "uilib/Control.h"

namespace UiLib {

struct LayoutFont {
    int id = 0;
    std::wstring name;
    int size = 12;  // pixels
    bool bold = false;
    bool italic = false;
    bool underline = false;
    bool isDefault = false;
};

struct LayoutModel {
    int width = 0;
    int height = 0;
    ControlRect caption;  // drag band; right and bottom 0 mean "to the edge"
    std::wstring icon;    // image of the skin shown as the window icon
    std::vector<LayoutFont> fonts;
    std::vector<std::shared_ptr<Control>> controls;  // tree order, root first
    Control* root = nullptr;
};

class LayoutReader {
public:
    // Throws ExceptionEx naming what is wrong with the layout.
    static LayoutModel Read(std::wstring_view text);
};

}  // namespace UiLib
