/*
 * Implements the printf-style formatter behind FormatW and FormatA: FormatCore walks the format
 * once, copies plain text, parses each directive with ParseDirective and pairs it with the next
 * argument. Fits checks the argument's kind against the conversion; "%s" and "%c" are padded here
 * in wide characters, and numbers are handed to snprintf through PrintfPiece with a rebuilt 64-bit
 * format.
 */
#include "common/Format.h"

#include <cstdio>
#include <string_view>

#include "common/AnsiConv.h"
#include "common/Utf8Conv.h"

namespace format_detail {
namespace {

// A width or precision of -1 means none was written; conversion 0 means the format ended inside
// the directive.
struct Directive {
    std::string flags;
    int width = -1;
    int precision = -1;
    std::string length;
    char conversion = 0;
};

// Reads flags, width, precision and length from pos and returns the index of the conversion
// character; at yields 0 past the end, so "%5" at the end gives conversion 0.
template <typename CharT>
std::size_t ParseDirective(std::basic_string_view<CharT> f, std::size_t pos, Directive& directive) {
    auto at = [&](std::size_t i) -> CharT { return i < f.size() ? f[i] : CharT(0); };
    while (at(pos) == '-' || at(pos) == '+' || at(pos) == ' ' || at(pos) == '#' || at(pos) == '0')
        directive.flags.push_back(static_cast<char>(at(pos++)));
    if (at(pos) >= '0' && at(pos) <= '9') {
        directive.width = 0;
        while (at(pos) >= '0' && at(pos) <= '9') directive.width = directive.width * 10 + (at(pos++) - '0');
    }
    if (at(pos) == '.') {
        ++pos;
        directive.precision = 0;
        while (at(pos) >= '0' && at(pos) <= '9') directive.precision = directive.precision * 10 + (at(pos++) - '0');
    }
    // The length letters are kept only to decide masking in PrintfPiece; the rebuilt format uses
    // its own "ll".
    while (at(pos) == 'h' || at(pos) == 'l' || at(pos) == 'z' || at(pos) == 'j' || at(pos) == 't' ||
           at(pos) == 'L' || at(pos) == 'I')
        directive.length.push_back(static_cast<char>(at(pos++)));
    directive.conversion = static_cast<char>(at(pos));
    return pos;
}

// The conversions that print a whole number, and those that print a floating value.
bool IsIntegerConversion(char c) { return c != 0 && std::string_view("diuxXo").find(c) != std::string_view::npos; }
bool IsFloatingConversion(char c) { return c != 0 && std::string_view("fFeEgG").find(c) != std::string_view::npos; }

std::string PrintfPiece(const Directive& directive, const Arg& arg) {
    std::string fmt = "%" + directive.flags;
    if (directive.width >= 0) fmt += std::to_string(directive.width);
    if (directive.precision >= 0) fmt += "." + std::to_string(directive.precision);
    char buf[512];
    if (IsFloatingConversion(directive.conversion)) {
        // Floating conversions ignore the length letters and pass the double directly.
        std::snprintf(buf, sizeof buf, (fmt + directive.conversion).c_str(), arg.d);
        return buf;
    }
    switch (directive.conversion) {
    case 'd':
    case 'i': {
        // Char and Unsigned hold their value in u, Signed in i.
        long long v = arg.kind == Arg::Kind::Unsigned || arg.kind == Arg::Kind::Char ? static_cast<long long>(arg.u)
                                                                                      : arg.i;
        std::snprintf(buf, sizeof buf, (fmt + "lld").c_str(), v);
        return buf;
    }
    case 'u':
    case 'x':
    case 'X':
    case 'o': {
        unsigned long long v = arg.u;
        if (arg.kind == Arg::Kind::Signed) {
            // Match printf: a negative value prints as its two's complement of the given length.
            v = static_cast<unsigned long long>(arg.i);
            // So -1 with "%x" prints "ffffffff", while with "%lx" it prints sixteen f digits.
            if (directive.length.empty() || directive.length == "h") v &= 0xffffffffULL;
        }
        std::snprintf(buf, sizeof buf, (fmt + "ll" + directive.conversion).c_str(), v);
        return buf;
    }
    case 'p':
        std::snprintf(buf, sizeof buf, (fmt + "p").c_str(), arg.p);
        return buf;
    default:
        return "(?)";
    }
}

// String conversions take only strings, integer and character conversions any whole number or
// character, floating conversions only floating values, "%p" only pointers; anything else never
// fits.
bool Fits(char conversion, const Arg& arg) {
    if (conversion == 's') return arg.kind == Arg::Kind::Wide || arg.kind == Arg::Kind::Narrow;
    if (conversion == 'c' || IsIntegerConversion(conversion))
        return arg.kind == Arg::Kind::Signed || arg.kind == Arg::Kind::Unsigned || arg.kind == Arg::Kind::Char;
    if (IsFloatingConversion(conversion)) return arg.kind == Arg::Kind::Floating;
    if (conversion == 'p') return arg.kind == Arg::Kind::Pointer;
    return false;
}

// Pads a string argument to the width and cuts it to the precision, in characters.
template <typename S>
S PadString(S text, const Directive& directive) {
    // Precision cuts first, then width pads; "%-4s" with "ab" gives "ab  ".
    if (directive.precision >= 0 && text.size() > static_cast<std::size_t>(directive.precision)) text.resize(directive.precision);
    if (directive.width > 0 && text.size() < static_cast<std::size_t>(directive.width)) {
        S pad(directive.width - text.size(), ' ');
        text = directive.flags.find('-') != std::string::npos ? text + pad : pad + text;
    }
    return text;
}

template <typename CharT>
std::basic_string<CharT> FormatCore(std::basic_string_view<CharT> f, const std::vector<Arg>& args) {
    using Str = std::basic_string<CharT>;
    Str out;
    std::size_t next = 0;
    for (std::size_t i = 0; i < f.size(); ++i) {
        if (f[i] != '%') {
            out.push_back(f[i]);
            continue;
        }
        if (i + 1 < f.size() && f[i + 1] == '%') {
            out.push_back('%');
            ++i;
            continue;
        }
        Directive directive;
        std::size_t end = ParseDirective(f, i + 1, directive);
        if (directive.conversion == 0) {  // a lone "%" at the end stays as it is
            // This also covers an unfinished directive such as "%5" at the end, copied as written.
            out.append(f.substr(i));
            break;
        }
        // The loop's ++i then steps past the conversion character.
        i = end;
        // A missing or mismatched argument is still consumed, so later directives keep their own
        // arguments.
        if (next >= args.size() || !Fits(directive.conversion, args[next])) {
            ++next;
            out += static_cast<CharT>('(');
            out += static_cast<CharT>('?');
            out += static_cast<CharT>(')');
            continue;
        }
        const Arg& arg = args[next++];
        if (directive.conversion == 's') {
            if constexpr (std::is_same_v<CharT, wchar_t>) {
                Str text = arg.kind == Arg::Kind::Wide ? Str(arg.wide) : NarrowToWide(arg.narrow);
                out += PadString(text, directive);
            } else {
                std::wstring wide = arg.kind == Arg::Kind::Wide ? std::wstring(arg.wide) : NarrowToWide(arg.narrow);
                // Padding happens on the wide text before UTF-8 conversion, so width counts
                // characters, not bytes: "%3s" with L"é" adds two spaces.
                out += WideToUtf8Lenient(PadString(wide, directive));
            }
            continue;
        }
        if (directive.conversion == 'c') {
            // Signed values come from i, Char and Unsigned from u, each cut to one wchar_t.
            std::wstring one(1, static_cast<wchar_t>(arg.kind == Arg::Kind::Signed ? arg.i : arg.u));
            if constexpr (std::is_same_v<CharT, wchar_t>) out += PadString(one, directive);
            else out += WideToUtf8Lenient(PadString(one, directive));
            continue;
        }
        std::string piece = PrintfPiece(directive, arg);
        out.append(piece.begin(), piece.end());
    }
    return out;
}

}  // namespace

std::wstring FormatWide(std::wstring_view format, const std::vector<Arg>& args) {
    return FormatCore<wchar_t>(format, args);
}

std::string FormatNarrow(std::string_view format, const std::vector<Arg>& args) {
    return FormatCore<char>(format, args);
}

}  // namespace format_detail
