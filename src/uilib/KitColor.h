#pragma once
// The kit's colours: 0xAARRGGBB numbers, written in layouts as "#AARRGGBB"
// (fewer digits are allowed: "#0" is black with alpha 0). A background colour
// with alpha 0 paints nothing; text colours ignore the alpha.
#include <cstdint>
#include <optional>
#include <string_view>

namespace UiLib {

// Empty for anything but "#" and 1 to 8 hexadecimal digits.
std::optional<std::uint32_t> ParseKitColor(std::wstring_view text);

}  // namespace UiLib
