#include "common/XmlEscape.h"

namespace {

std::wstring Escape(std::wstring_view value, bool quotes) {
    std::wstring out;
    out.reserve(value.size() + value.size() / 10 + 7);
    for (const wchar_t c : value) {
        switch (c) {
        case L'<': out += L"&lt;"; break;
        case L'&': out += L"&amp;"; break;
        case L'>': out += L"&gt;"; break;
        case L'\'': if (quotes) out += L"&apos;"; else out += c; break;
        case L'"': if (quotes) out += L"&quot;"; else out += c; break;
        // White space in an attribute is read back as blanks unless it is a
        // reference; a CR anywhere would be read back as LF.
        case L'\t': if (quotes) out += L"&#9;"; else out += c; break;
        case L'\n': if (quotes) out += L"&#10;"; else out += c; break;
        case L'\r': out += L"&#13;"; break;
        default:
            // Other control characters cannot appear in an XML document at
            // all, not even as references: the file would be ill-formed.
            if ((c >= 0 && c < 0x20) || c == 0xFFFE || c == 0xFFFF) out += L'\xFFFD';
            else out += c;
            break;
        }
    }
    return out;
}

int DigitValue(wchar_t c, int base) {
    if (c >= L'0' && c <= L'9') return c - L'0';
    if (base == 16 && c >= L'a' && c <= L'f') return c - L'a' + 10;
    if (base == 16 && c >= L'A' && c <= L'F') return c - L'A' + 10;
    return -1;
}

// "&#...;" with at most seven characters between "#" and ";". Returns the
// code point and the offset after ";", or 0 when it is no reference. Values
// that are no Unicode scalar value are no reference either, so nothing is
// silently turned into another character.
unsigned long CharReference(std::wstring_view text, size_t amp, size_t& after) {
    const size_t digits = amp + 2;
    size_t semi = digits;
    while (semi < text.size() && semi - digits <= 7 && text[semi] != L';') ++semi;
    if (semi >= text.size() || text[semi] != L';' || semi - digits > 7) return 0;
    int base = 10;
    size_t i = digits;
    if (i < semi && text[i] == L'x') {
        base = 16;
        ++i;
    }
    unsigned long value = 0;
    for (; i < semi; ++i) {
        const int d = DigitValue(text[i], base);
        if (d < 0) break;
        value = value * static_cast<unsigned long>(base) + static_cast<unsigned long>(d);
    }
    if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    after = semi + 1;
    return value;
}

}  // namespace

std::wstring EscapeXmlAttribute(std::wstring_view value) { return Escape(value, true); }
std::wstring EscapeXmlText(std::wstring_view value) { return Escape(value, false); }

std::wstring UnescapeXml(std::wstring_view text) {
    static constexpr struct {
        std::wstring_view name;
        wchar_t c;
    } kEntities[] = {{L"lt;", L'<'}, {L"amp;", L'&'}, {L"gt;", L'>'}, {L"apos;", L'\''}, {L"quot;", L'"'}};
    std::wstring out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const wchar_t c = text[i];
        if (c != L'&') {
            out += c;
            ++i;
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == L'#') {
            size_t after = 0;
            const unsigned long value = CharReference(text, i, after);
            if (value != 0) {
                out += static_cast<wchar_t>(value);
                i = after;
                continue;
            }
        } else {
            bool found = false;
            for (const auto& e : kEntities) {
                if (text.substr(i + 1, e.name.size()) == e.name) {
                    out += e.c;
                    i += 1 + e.name.size();
                    found = true;
                    break;
                }
            }
            if (found) continue;
        }
        out += c;
        ++i;
    }
    return out;
}
