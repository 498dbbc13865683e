#include "common/ByteText.h"

#include "common/ExceptionEx.h"
#include "common/Utf8Conv.h"

ByteText ByteText::FromBytes(std::string_view bytes) {
    std::wstring chars;
    chars.reserve(bytes.size());
    for (char c : bytes) chars.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
    return ByteText(std::move(chars));
}

ByteText ByteText::FromChars(std::wstring_view chars) {
    for (wchar_t c : chars) {
        // Real text put in without FromReal: writing it would corrupt the file.
        if (static_cast<unsigned long>(c) > 0xFF) {
            ThrowEx(L"configuration text holds a character (code %u) that is no byte; it is not written",
                    static_cast<unsigned>(c));
        }
    }
    return ByteText(std::wstring(chars));
}

ByteText ByteText::FromReal(std::wstring_view text) { return FromBytes(WideToUtf8(text)); }

std::string ByteText::Bytes() const {
    std::string bytes;
    bytes.reserve(chars_.size());
    // Every character came from a byte, so each fits in one.
    for (wchar_t c : chars_) bytes.push_back(static_cast<char>(static_cast<unsigned char>(c)));
    return bytes;
}

std::wstring ByteText::ToReal() const { return Utf8ToWideLenient(Bytes()); }

ByteText ByteText::Substr(std::size_t pos, std::size_t count) const { return ByteText(chars_.substr(pos, count)); }

ByteText& ByteText::Insert(std::size_t pos, const ByteText& text) {
    chars_.insert(pos, text.chars_);
    return *this;
}

ByteText& ByteText::Replace(std::size_t pos, std::size_t count, const ByteText& text) {
    chars_.replace(pos, count, text.chars_);
    return *this;
}

ByteText& ByteText::operator+=(const ByteText& text) {
    chars_ += text.chars_;
    return *this;
}
