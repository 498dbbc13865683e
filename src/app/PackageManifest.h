#pragma once
// The manifest of an update package: the package's version and every file it
// holds with its size, SHA-256 and mode. The publisher signs the manifest
// (scripts/sign-package), so a file that matches its line is the publisher's.
//
//   vantreo-update-manifest 1
//   version 1.2.0.0
//   file <sha256 hex> <size> <mode, octal> <path>
//
// Paths are UTF-8, relative, "/"-separated, and stay inside the package: no
// empty, "." or ".." step, no backslash, no control character.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

// Names of the manifest and its detached signature inside the package.
inline constexpr const char* kManifestName = "update.manifest";
inline constexpr const char* kManifestSignatureName = "update.manifest.p7s";

// Upper bounds for what a package may hold; larger packages are refused.
inline constexpr std::uint64_t kManifestMaxBytes = 1 << 20;
inline constexpr std::uint64_t kSignatureMaxBytes = 64 << 10;
inline constexpr std::uint64_t kPackageFileMaxBytes = 512ull << 20;

struct ManifestFile {
    std::string sha256;  // lower-case hex
    std::uint64_t size = 0;
    unsigned mode = 0644;  // permission bits only
};

struct PackageManifest {
    std::wstring version;
    std::map<std::string, ManifestFile> files;  // by path
};

// Parses the manifest text; false with why set when it is malformed, names a
// path twice, or a path that could leave the package folder.
bool ParsePackageManifest(std::string_view text, PackageManifest& manifest, std::string* why = nullptr);

// The manifest text of the given content (the signing tool's counterpart).
std::string FormatPackageManifest(const PackageManifest& manifest);

// Whether a package path stays inside the folder it is unpacked into.
bool IsSafePackagePath(std::string_view path);
