#pragma once
// Everything a control shows, as one copyable record. A control keeps its
// record under a lock so that any thread may read or change it; the GUI thread
// copies it into the widget.
#include <cstdint>
#include <string>

namespace UiLib {

struct ControlRect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
};

struct ControlState {
    std::wstring text;
    std::wstring toolTip;
    bool visible = true;
    bool enabled = true;

    // Colours (0xAARRGGBB); 0 means "not set" for every one but textColor.
    std::uint32_t bkColor = 0;
    std::uint32_t hotBkColor = 0;
    std::uint32_t pushedBkColor = 0;
    std::uint32_t disabledBkColor = 0;
    std::uint32_t selectedBkColor = 0;
    std::uint32_t textColor = 0xFF000000;
    std::uint32_t hotTextColor = 0;
    std::uint32_t pushedTextColor = 0;
    std::uint32_t focusedTextColor = 0;
    std::uint32_t disabledTextColor = 0;
    std::uint32_t selectedTextColor = 0;
    std::uint32_t borderColor = 0;
    std::uint32_t focusBorderColor = 0;
    std::uint32_t foreColor = 0;  // progress bar
    int borderSize = 0;
    int borderRound = 0;

    // Image strings: a file name in the skin, or "file='x.png' dest='l,t,r,b'".
    std::wstring bkImage;
    std::wstring normalImage;
    std::wstring hotImage;
    std::wstring pushedImage;
    std::wstring disabledImage;
    std::wstring selectedImage;
    std::wstring selectedHotImage;

    // Placement. A floating control sits at pos inside its parent; others are
    // arranged by their container, sized by width and height when set.
    bool floating = false;
    ControlRect pos;
    int fixedWidth = 0;
    int fixedHeight = 0;
    ControlRect padding;     // room around the control inside a layout
    ControlRect inset;       // containers: room inside the border
    ControlRect textPadding;
    int childPadding = 0;    // containers: room between children

    int font = -1;           // font id of the layout; -1 for the default
    int align = 0;           // bit 0..1: 0 left, 1 centre, 2 right; bit 2..3: 0 vcenter, 1 top, 2 bottom
    bool wordWrap = false;
    bool vScroll = false;
    bool autoVScroll = false;
    // Texts: every line this many percent of the font's line spacing apart,
    // whatever script it is in; 0 keeps the plain layout. A blank line then
    // stands for blankLinePercent of such a line.
    int lineHeightPercent = 0;
    int blankLinePercent = 100;
    bool readOnly = false;
    bool password = false;
    int maxChars = 0;        // 0: no limit
    bool cursorHand = false;

    bool selected = false;   // options
    std::wstring group;
    int value = 0;           // progress
    int minValue = 0;
    int maxValue = 100;
    int selectedItem = 0;    // tab layouts
};

inline constexpr int kAlignLeft = 0;
inline constexpr int kAlignCenter = 1;
inline constexpr int kAlignRight = 2;
inline constexpr int kAlignVCenter = 0;
inline constexpr int kAlignTop = 4;
inline constexpr int kAlignBottom = 8;

}  // namespace UiLib
