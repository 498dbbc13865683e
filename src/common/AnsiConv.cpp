#include "common/AnsiConv.h"

#include <iconv.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <cwchar>
#include <vector>

#include "common/Utf8Conv.h"

namespace {

// One converter per thread and direction: iconv descriptors keep shift state
// and must not be shared, and nothing here touches the process locale.
class IconvHandle {
public:
    IconvHandle(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
    ~IconvHandle() {
        if (cd_ != reinterpret_cast<iconv_t>(-1)) iconv_close(cd_);
    }
    IconvHandle(const IconvHandle&) = delete;
    IconvHandle& operator=(const IconvHandle&) = delete;
    bool valid() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
    iconv_t get() const {
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);  // reset shift state
        return cd_;
    }

private:
    iconv_t cd_;
};

// Converts as far as the input stays convertible; returns the bytes produced.
std::string Convert(const IconvHandle& handle, const char* in, std::size_t inBytes) {
    std::string out;
    if (!handle.valid() || inBytes == 0) return out;
    iconv_t cd = handle.get();
    std::vector<char> buffer(inBytes * 2 + 16);
    char* src = const_cast<char*>(in);
    std::size_t srcLeft = inBytes;
    while (srcLeft > 0) {
        char* dst = buffer.data();
        std::size_t dstLeft = buffer.size();
        std::size_t rc = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
        out.append(buffer.data(), buffer.size() - dstLeft);
        if (rc != static_cast<std::size_t>(-1)) break;
        if (errno != E2BIG) break;  // EILSEQ or EINVAL: stop before the bad input
    }
    char* dst = buffer.data();
    std::size_t dstLeft = buffer.size();
    if (iconv(cd, nullptr, nullptr, &dst, &dstLeft) != static_cast<std::size_t>(-1))
        out.append(buffer.data(), buffer.size() - dstLeft);
    return out;
}

}  // namespace

std::string WideToAnsi(std::wstring_view text) {
    thread_local IconvHandle toAnsi("CP936", "WCHAR_T");
    text = text.substr(0, std::min(text.size(), text.find(L'\0')));
    return Convert(toAnsi, reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t));
}

std::wstring AnsiToWide(std::string_view text) {
    thread_local IconvHandle fromAnsi("WCHAR_T", "CP936");
    text = text.substr(0, std::min(text.size(), text.find('\0')));
    std::string bytes = Convert(fromAnsi, text.data(), text.size());
    std::wstring out(bytes.size() / sizeof(wchar_t), L'\0');
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(wchar_t));
    return out;
}

std::string WideToAnsi(const wchar_t* text) { return text ? WideToAnsi(std::wstring_view(text)) : std::string(); }

std::wstring AnsiToWide(const char* text) { return text ? AnsiToWide(std::string_view(text)) : std::wstring(); }

std::wstring NarrowToWide(std::string_view text) {
    std::wstring wide;
    if (TryUtf8ToWide(text, wide)) return wide;
    wide = AnsiToWide(text);
    if (WideToAnsi(wide) == text) return wide;
    // Neither (bytes of some other code page): nothing is dropped, what
    // cannot be read shows as U+FFFD.
    return Utf8ToWideLenient(text);
}
