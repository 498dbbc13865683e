#pragma once
// Type-safe printf-style formatting for the system's log and exception formats.
// "%s" takes a wide or a narrow string in either form (narrow strings are
// read as NarrowToWide reads them: UTF-8, or else code page 936); integers, characters and floating values take the usual conversions
// with flags, width and precision. Arguments that do not fit a conversion are
// written as "(?)" instead of reading undefined memory; outside text must be
// passed as an argument, never as the format.
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace format_detail {

struct Arg {
    enum class Kind { Signed, Unsigned, Floating, Wide, Narrow, Pointer, Char } kind;
    union {
        long long i;
        unsigned long long u;
        double d;
        const void* p;
    };
    std::wstring_view wide;
    std::string_view narrow;
};

inline Arg Make(long long v) { Arg a{Arg::Kind::Signed, {}, {}, {}}; a.i = v; return a; }
inline Arg MakeU(unsigned long long v) { Arg a{Arg::Kind::Unsigned, {}, {}, {}}; a.u = v; return a; }

template <typename T>
Arg ToArg(const T& v) {
    using D = std::decay_t<T>;
    if constexpr (std::is_same_v<D, bool>) {
        return Make(v ? 1 : 0);
    } else if constexpr (std::is_same_v<D, char> || std::is_same_v<D, wchar_t>) {
        Arg a{Arg::Kind::Char, {}, {}, {}};
        a.u = static_cast<unsigned long long>(static_cast<std::make_unsigned_t<D>>(v));
        return a;
    } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
        return Make(static_cast<long long>(v));
    } else if constexpr (std::is_integral_v<D>) {
        return MakeU(static_cast<unsigned long long>(v));
    } else if constexpr (std::is_enum_v<D>) {
        return Make(static_cast<long long>(v));
    } else if constexpr (std::is_floating_point_v<D>) {
        Arg a{Arg::Kind::Floating, {}, {}, {}};
        a.d = static_cast<double>(v);
        return a;
    } else if constexpr (std::is_convertible_v<const T&, std::wstring_view>) {
        Arg a{Arg::Kind::Wide, {}, {}, {}};
        const wchar_t* null = L"(null)";
        if constexpr (std::is_pointer_v<T>) a.wide = v ? std::wstring_view(v) : std::wstring_view(null);
        else a.wide = std::wstring_view(v);
        return a;
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        Arg a{Arg::Kind::Narrow, {}, {}, {}};
        if constexpr (std::is_pointer_v<T>) a.narrow = v ? std::string_view(v) : std::string_view("(null)");
        else a.narrow = std::string_view(v);
        return a;
    } else if constexpr (std::is_pointer_v<D>) {
        Arg a{Arg::Kind::Pointer, {}, {}, {}};
        a.p = static_cast<const void*>(v);
        return a;
    } else {
        static_assert(sizeof(T) == 0, "type cannot be formatted");
    }
}

std::wstring FormatWide(std::wstring_view format, const std::vector<Arg>& args);
std::string FormatNarrow(std::string_view format, const std::vector<Arg>& args);

}  // namespace format_detail

template <typename... Args>
std::wstring FormatW(std::wstring_view format, const Args&... args) {
    return format_detail::FormatWide(format, {format_detail::ToArg(args)...});
}

template <typename... Args>
std::string FormatA(std::string_view format, const Args&... args) {
    return format_detail::FormatNarrow(format, {format_detail::ToArg(args)...});
}
