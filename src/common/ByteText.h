#pragma once
// The text of a configuration file as read: its bytes, whatever their
// encoding, so that bytes the program does not touch go back exactly as they
// were. Real text (a path, a name: Unicode characters in a std::wstring) is
// another kind: it joins a ByteText only as its UTF-8 bytes (FromReal), and a
// ByteText is read as real text only through ToReal. No conversion happens on
// its own, so "/srv/café" reaches the file as UTF-8, never as the single byte
// E9, and a byte the file holds is never re-encoded.
#include <cstddef>
#include <string>
#include <string_view>

class ByteText {
public:
    static constexpr std::size_t npos = std::string::npos;

    ByteText() = default;
    static ByteText FromBytes(std::string_view bytes) { return ByteText(std::string(bytes)); }
    // The text's UTF-8 bytes.
    static ByteText FromReal(std::wstring_view text);

    // The bytes, for searches; what is found is cut out with Substr and put
    // in with Insert/Replace.
    const std::string& Bytes() const { return bytes_; }
    // The bytes read as UTF-8; malformed ones become U+FFFD.
    std::wstring ToReal() const;

    bool empty() const { return bytes_.empty(); }
    std::size_t size() const { return bytes_.size(); }
    char operator[](std::size_t pos) const { return bytes_[pos]; }
    ByteText Substr(std::size_t pos, std::size_t count = npos) const { return ByteText(bytes_.substr(pos, count)); }
    ByteText& Insert(std::size_t pos, const ByteText& text);
    ByteText& Replace(std::size_t pos, std::size_t count, const ByteText& text);
    ByteText& operator+=(const ByteText& text);
    friend ByteText operator+(ByteText a, const ByteText& b) { return a += b; }
    friend bool operator==(const ByteText& a, const ByteText& b) = default;
    friend auto operator<=>(const ByteText& a, const ByteText& b) = default;
    // Fixed words of a configuration ("listen", "ssl") are compared as the
    // bytes they are.
    friend bool operator==(const ByteText& a, std::string_view word) { return a.bytes_ == word; }

private:
    explicit ByteText(std::string bytes) : bytes_(std::move(bytes)) {}
    std::string bytes_;
};
