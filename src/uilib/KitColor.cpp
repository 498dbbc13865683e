/*
 * Reads "#" followed by hex digits into a number, four bits per digit with the first digit most
 * significant; both letter cases are accepted.
 */
#include "uilib/KitColor.h"

namespace UiLib {

std::optional<std::uint32_t> ParseKitColor(std::wstring_view text) {
    if (text.size() < 2 || text.size() > 9 || text[0] != L'#') return std::nullopt;
    std::uint32_t value = 0;
    for (wchar_t c : text.substr(1)) {
        std::uint32_t digit;
        if (c >= L'0' && c <= L'9') digit = static_cast<std::uint32_t>(c - L'0');
        else if (c >= L'a' && c <= L'f') digit = static_cast<std::uint32_t>(c - L'a' + 10);
        else if (c >= L'A' && c <= L'F') digit = static_cast<std::uint32_t>(c - L'A' + 10);
        else return std::nullopt;
        // "#FF0000" gives 0x00FF0000; the limit of eight digits keeps the shifts within 32 bits.
        value = (value << 4) | digit;
    }
    return value;
}

}  // namespace UiLib
