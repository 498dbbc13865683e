/*
 * ByteText's conversions and byte splices: FromReal and ToReal go through the UTF-8 helpers, while
 * Insert, Replace and += edit the raw bytes and return *this so calls can be chained.
 */
#include "common/ByteText.h"

#include "common/Utf8Conv.h"

ByteText ByteText::FromReal(std::wstring_view text) { return ByteText(WideToUtf8(text)); }

std::wstring ByteText::ToReal() const { return Utf8ToWideLenient(bytes_); }

ByteText& ByteText::Insert(std::size_t pos, const ByteText& text) {
    bytes_.insert(pos, text.bytes_);
    return *this;
}

ByteText& ByteText::Replace(std::size_t pos, std::size_t count, const ByteText& text) {
    bytes_.replace(pos, count, text.bytes_);
    return *this;
}

ByteText& ByteText::operator+=(const ByteText& text) {
    bytes_ += text.bytes_;
    return *this;
}
