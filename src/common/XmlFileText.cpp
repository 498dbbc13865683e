// Reading and writing a document's file as UTF-8, byte for byte where the
// text is not edited: no byte-order mark is added or removed.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/AtomicFile.h"
#include "common/ExceptionEx.h"
#include "common/FileIo.h"
#include "common/Format.h"
#include "common/Utf8Conv.h"
#include "common/XmlDocument.h"

namespace {

std::wstring ErrorText(int error) {
    std::wstring text = Utf8ToWideLenient(strerror(error));
    const size_t cut = text.find_first_of(L"\r\n");
    if (cut != std::wstring::npos) text.resize(cut);
    return text;
}

void SetResult(std::wstring* result, std::wstring text) {
    if (result) *result = std::move(text);
}

// The encoding an XML declaration at the start names ("" when none does).
std::string DeclaredEncoding(const std::string& bytes) {
    std::size_t at = bytes.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    if (bytes.compare(at, 5, "<?xml") != 0) return {};
    const std::size_t end = bytes.find("?>", at);
    if (end == std::string::npos) return {};
    const std::string declaration = bytes.substr(at, end - at);
    const std::size_t name = declaration.find("encoding");
    if (name == std::string::npos) return {};
    std::size_t quote = declaration.find_first_of("\"'", name);
    if (quote == std::string::npos) return {};
    const std::size_t close = declaration.find(declaration[quote], quote + 1);
    if (close == std::string::npos) return {};
    return declaration.substr(quote + 1, close - quote - 1);
}

bool IsUtf8Name(std::string name) {
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name == "utf-8" || name == "utf8";
}

void AppendUtf8(std::string& out, unsigned long c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// A surrogate pair (text that came from UTF-16) is joined; a lone surrogate
// or a value beyond Unicode becomes "?" without touching its neighbour.
std::string EncodeUtf8(const std::wstring& text) {
    std::string out;
    out.reserve(text.size() + text.size() / 2);
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned long c = static_cast<unsigned long>(static_cast<std::make_unsigned_t<wchar_t>>(text[i]));
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size()) {
            const unsigned long low = static_cast<unsigned long>(text[i + 1]);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                AppendUtf8(out, (((c & 0x3FF) << 10) | (low & 0x3FF)) + 0x10000);
                ++i;
                continue;
            }
        }
        if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF)
            out += '?';
        else
            AppendUtf8(out, c);
    }
    return out;
}

}  // namespace

bool CXmlDocument::ReadFileText(std::string_view path, std::wstring& target, std::wstring* result) {
    const std::string name(path);
    target.clear();
    std::string bytes;
    // Regular files of a sane size only: a FIFO or a device in place of a
    // document must not hang or exhaust the program.
    errno = 0;
    if (!ReadFileBytes(name, bytes)) {
        SetResult(result, errno ? ErrorText(errno) : std::wstring(L"not a regular file, or too large"));
        return false;
    }
    // A NUL byte would end the text early, and saving it again would cut the
    // file there: such a file is refused instead.
    const size_t nul = bytes.find('\0');
    if (nul != std::string::npos) {
        SetResult(result, FormatW(L"NUL byte at offset %d", static_cast<long long>(nul)));
        return false;
    }
    // Only UTF-8 is read, strictly: a file in another encoding (a request
    // state written as GBK, say) is refused with its name rather than read
    // into other characters and later saved as other bytes.
    const std::string encoding = DeclaredEncoding(bytes);
    if (!encoding.empty() && !IsUtf8Name(encoding)) {
        SetResult(result, FormatW(L"%s declares encoding \"%s\"; only UTF-8 is read", name, encoding));
        return false;
    }
    const size_t malformed = FindMalformedUtf8(bytes);
    if (malformed != std::string::npos) {
        SetResult(result, FormatW(L"%s is not UTF-8: malformed byte at offset %d", name,
                                  static_cast<long long>(malformed)));
        return false;
    }
    target = Utf8ToWideLenient(bytes);
    SetResult(result, FormatW(L"%s%d bytes to %d wide chars", std::wstring_view(), bytes.size(), target.size()));
    return true;
}

bool CXmlDocument::ReadFileText(std::wstring_view path, std::wstring& target, std::wstring* result) {
    return ReadFileText(std::string_view(WideToUtf8(path)), target, result);
}

bool CXmlDocument::WriteFileText(const std::wstring& text, std::wstring* result, std::string_view path) {
    // A NUL character could not be read back (see ReadFileText), so the file
    // is left as it is rather than written in a form that cannot be loaded.
    const size_t nul = text.find(L'\0');
    if (nul != std::wstring::npos) {
        SetResult(result, FormatW(L"NUL character at offset %d", static_cast<long long>(nul)));
        return false;
    }
    const std::string bytes = EncodeUtf8(text);
    try {
        ReplaceFileAtomic(std::string(path), bytes);
    } catch (const std::exception& e) {
        SetResult(result, GetExceptionText(e));
        return false;
    }
    SetResult(result, FormatW(L"%d wide chars to %s%d bytes", text.size(), std::wstring_view(), bytes.size()));
    return true;
}

bool CXmlDocument::WriteFileText(const std::wstring& text, std::wstring* result, std::wstring_view path) {
    return WriteFileText(text, result, std::string_view(WideToUtf8(path)));
}

bool CXmlDocument::LoadFile(std::string_view path) {
    std::wstring text;
    if (!ReadFileText(path, text, &Result)) {
        // Keep the index in step with the (now empty) text, and the reason.
        const std::wstring reason = Result;
        text_.clear();
        Parse();
        Result = reason;
        return false;
    }
    text_ = std::move(text);
    return Parse();
}

bool CXmlDocument::LoadFile(std::wstring_view path) { return LoadFile(std::string_view(WideToUtf8(path))); }

bool CXmlDocument::SaveFile(std::string_view path) { return WriteFileText(text_, &Result, path); }

bool CXmlDocument::SaveFile(std::wstring_view path) { return SaveFile(std::string_view(WideToUtf8(path))); }
