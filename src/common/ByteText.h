#pragma once
// The text of a configuration file as read: one character per byte (U+0000
// to U+00FF), so that bytes the program does not touch go back exactly as
// they were, whatever their encoding. Real text (a path, a name: Unicode
// characters) is another kind: it joins a ByteText only as its UTF-8 bytes
// (FromReal), and a ByteText is read as real text only through ToReal. So
// "/srv/café" reaches the file as UTF-8, never as the single byte E9.
#include <cstddef>
#include <string>
#include <string_view>

class ByteText {
public:
    static constexpr std::size_t npos = std::wstring::npos;

    ByteText() = default;
    static ByteText FromBytes(std::string_view bytes);
    // Characters taken from a ByteText (searched, cut and joined as wide
    // text) back as one; throws ExceptionEx for a character above U+00FF,
    // which only real text put in without FromReal can be.
    static ByteText FromChars(std::wstring_view chars);
    // The text's UTF-8 bytes, one character each.
    static ByteText FromReal(std::wstring_view text);

    // The characters, for searches and regular expressions over wide text;
    // what is found is cut out with Substr and put in with Insert/Replace.
    const std::wstring& Chars() const { return chars_; }
    std::string Bytes() const;
    // The bytes read as UTF-8; malformed ones become U+FFFD.
    std::wstring ToReal() const;

    bool empty() const { return chars_.empty(); }
    std::size_t size() const { return chars_.size(); }
    ByteText Substr(std::size_t pos, std::size_t count = npos) const;
    ByteText& Insert(std::size_t pos, const ByteText& text);
    ByteText& Replace(std::size_t pos, std::size_t count, const ByteText& text);
    ByteText& operator+=(const ByteText& text);
    friend ByteText operator+(ByteText a, const ByteText& b) { return a += b; }
    friend bool operator==(const ByteText& a, const ByteText& b) = default;

private:
    explicit ByteText(std::wstring chars) : chars_(std::move(chars)) {}
    std::wstring chars_;
};
