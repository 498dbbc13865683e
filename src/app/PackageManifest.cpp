/*
 * Parses and writes the manifest text line by line: the fixed header line first, then one version
 * line and any number of file lines, each ended by a newline. NextField splits a line at single
 * blanks, so the path, being the rest of a file line after three fields, may itself contain
 * blanks. Every listed path must pass IsSafePackagePath, and the manifest's and signature's own
 * names cannot be listed. FormatPackageManifest writes the same layout back, with files in the
 * map's ascending path order.
 */
#include "app/PackageManifest.h"

#include <charconv>

#include "common/Utf8Conv.h"

namespace {

// The first line is compared whole, so a trailing blank or carriage return makes it fail.
constexpr std::string_view kHeader = "vantreo-update-manifest 1";

// Sets the reason only when the caller asked for one and always returns false, so callers can
// write return Fail(...).
bool Fail(std::string* why, std::string text) {
    if (why) *why = std::move(text);
    return false;
}

// Exactly 64 hex digits, the length of a SHA-256 digest in hex; upper-case letters are refused.
bool IsHexDigest(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Splits off the text up to the next blank.
std::string_view NextField(std::string_view& line) {
    std::size_t blank = line.find(' ');
    std::string_view field = line.substr(0, blank);
    line = blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
    return field;
}

// The whole text must be consumed: "12x" and " 12" fail, and so does a value too large for 64
// bits, since ec is then result_out_of_range.
bool ParseNumber(std::string_view text, int base, std::uint64_t& value) {
    if (text.empty()) return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

// For example "bin/app" passes, while "/etc", "bin/", "a//b", "a/./b", "a/../b", "C:x" and "a\\b"
// fail.
bool IsSafePackagePath(std::string_view path) {
    if (path.empty() || path.front() == '/' || path.back() == '/') return false;
    for (unsigned char c : path)
        if (c < 0x20 || c == 0x7f || c == '\\' || c == ':') return false;
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = path.find('/', start);
        // When no slash remains, substr with npos takes the rest of the path as the last step.
        std::string_view step = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if (step.empty() || step == "." || step == "..") return false;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    // Only well-formed UTF-8 names, so that the wide name the ZIP reader gives
    // for an entry maps back to exactly this path.
    try {
        Utf8ToWide(path);
    } catch (...) {
        return false;
    }
    return true;
}

bool ParsePackageManifest(std::string_view text, PackageManifest& manifest, std::string* why) {
    // Starts from an empty manifest so nothing of earlier content mixes in; after a failure it may
    // hold the lines read so far.
    manifest = PackageManifest();
    bool haveHeader = false, haveVersion = false;
    int lineNumber = 0;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        // Every line, the last one included, must end with '\n'; text after the last line end is
        // refused.
        if (end == std::string_view::npos) return Fail(why, "the manifest does not end with a line end");
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        ++lineNumber;
        auto bad = [&](const char* what) {
            return Fail(why, "manifest line " + std::to_string(lineNumber) + ": " + what);
        };
        if (!haveHeader) {
            if (line != kHeader) return bad("not a package manifest");
            haveHeader = true;
            continue;
        }
        std::string_view kind = NextField(line);
        if (kind == "version") {
            if (haveVersion || line.empty()) return bad("bad version line");
            for (char c : line)
                if (!((c >= '0' && c <= '9') || c == '.')) return bad("bad version");
            manifest.version = Utf8ToWide(line);
            haveVersion = true;
        } else if (kind == "file") {
            std::string_view digest = NextField(line);
            std::string_view size = NextField(line);
            std::string_view mode = NextField(line);
            ManifestFile file;
            std::uint64_t modeValue = 0;
            if (!IsHexDigest(digest)) return bad("bad digest");
            // The size is decimal and at most kPackageFileMaxBytes; the mode is octal and at most
            // 0777, so "755" gives 493 and "8" fails.
            if (!ParseNumber(size, 10, file.size) || file.size > kPackageFileMaxBytes) return bad("bad size");
            if (!ParseNumber(mode, 8, modeValue) || modeValue > 0777) return bad("bad mode");
            // The path is everything after the three fields, blanks included.
            if (!IsSafePackagePath(line)) return bad("path outside the package");
            if (line == kManifestName || line == kManifestSignatureName) return bad("reserved path");
            file.sha256 = std::string(digest);
            file.mode = static_cast<unsigned>(modeValue);
            // emplace leaves .second false when the path is already in the map, which makes a
            // repeated path an error.
            if (!manifest.files.emplace(std::string(line), file).second) return bad("path listed twice");
        } else {
            return bad("unknown line");
        }
    }
    // Empty text never reaches the header check, so it ends here.
    if (!haveHeader) return Fail(why, "the manifest is empty");
    if (!haveVersion) return Fail(why, "the manifest names no version");
    return true;
}

std::string FormatPackageManifest(const PackageManifest& manifest) {
    std::string text(kHeader);
    text += "\nversion " + WideToUtf8(manifest.version) + "\n";
    for (const auto& [path, file] : manifest.files) {
        // Modes the parser accepts fit in three octal digits and are written without a leading
        // zero, for example 420 becomes "644".
        char mode[8];
        auto [end, ec] = std::to_chars(mode, mode + sizeof mode, file.mode, 8);
        (void)ec;
        text += "file " + file.sha256 + " " + std::to_string(file.size) + " " + std::string(mode, end) + " " + path + "\n";
    }
    return text;
}
