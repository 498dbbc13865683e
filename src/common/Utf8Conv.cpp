/*
 * Converts between UTF-8 and wide text one scalar value at a time, with DecodeOne and EncodeOne
 * doing the byte work for every public function. The strict decoders stop at the first malformed
 * sequence: Utf8ToWide throws and TryUtf8ToWide returns false. Utf8ToWideLenient writes U+FFFD in
 * its place and goes on. Encoding never fails, because invalid values become U+FFFD, and
 * WideToUtf8 is the lenient encoder.
 */
#include "common/Utf8Conv.h"

#include <algorithm>

#include "common/ExceptionEx.h"

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one scalar value at pos; returns false for a malformed sequence
// (overlong forms, surrogates and values past U+10FFFF included).
bool DecodeOne(std::string_view s, std::size_t& pos, char32_t& out) {
    const auto b0 = static_cast<unsigned char>(s[pos]);
    if (b0 < 0x80) {
        out = b0;
        ++pos;
        return true;
    }
    // The lead byte gives the number of continuation bytes and the smallest value that length may
    // carry, so an overlong form such as C0 80 (which decodes to 0, below 0x80) fails the check at
    // the end.
    int extra;
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) { extra = 1; out = b0 & 0x1F; min = 0x80; }
    else if ((b0 & 0xF0) == 0xE0) { extra = 2; out = b0 & 0x0F; min = 0x800; }
    else if ((b0 & 0xF8) == 0xF0) { extra = 3; out = b0 & 0x07; min = 0x10000; }
    else { ++pos; return false; }
    std::size_t p = pos + 1;
    for (int i = 0; i < extra; ++i, ++p) {
        if (p >= s.size() || (static_cast<unsigned char>(s[p]) & 0xC0) != 0x80) {
            // A missing continuation leaves pos on the offending byte, so the next call reads it
            // as a new lead: C3 28 fails after one byte and then yields '('.
            pos = p;
            return false;
        }
        out = (out << 6) | (static_cast<unsigned char>(s[p]) & 0x3F);
    }
    pos = p;
    return out >= min && out <= 0x10FFFF && !(out >= 0xD800 && out <= 0xDFFF);
}

void EncodeOne(char32_t c, std::string& out) {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

}  // namespace

std::wstring Utf8ToWide(std::string_view text) {
    // Only the part before the first NUL is converted; text without a NUL keeps its full size
    // because npos is larger.
    text = text.substr(0, std::min(text.size(), text.find('\0')));
    std::wstring out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t c;
        if (!DecodeOne(text, pos, c)) ThrowEx(L"Invalid UTF-8 sequence.");
        out.push_back(static_cast<wchar_t>(c));
    }
    return out;
}

std::size_t FindMalformedUtf8(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t start = pos;
        char32_t c;
        if (!DecodeOne(text, pos, c)) return start;
    }
    return std::string_view::npos;
}

bool TryUtf8ToWide(std::string_view text, std::wstring& wide) {
    std::wstring out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t c;
        if (!DecodeOne(text, pos, c)) return false;
        out.push_back(static_cast<wchar_t>(c));
    }
    wide = std::move(out);
    return true;
}

std::string WideToUtf8(std::wstring_view text) { return WideToUtf8Lenient(text); }

std::wstring ToWideString(const wchar_t* text) { return text ? std::wstring(text) : std::wstring(); }

std::wstring Utf8ToWideLenient(std::string_view text) {
    std::wstring out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t c;
        // Each failed sequence gives one U+FFFD, however many bytes DecodeOne stepped over.
        out.push_back(DecodeOne(text, pos, c) ? static_cast<wchar_t>(c) : static_cast<wchar_t>(kReplacement));
    }
    return out;
}

std::string WideToUtf8Lenient(std::wstring_view text) {
    std::string out;
    // The reserve is a lower bound, since each wide character takes one to four bytes.
    out.reserve(text.size());
    for (wchar_t c : text) EncodeOne(static_cast<char32_t>(c), out);
    return out;
}
