#pragma once
// Checking and unpacking a downloaded update package. Nothing of the package
// is written before its manifest's signature has been checked against the
// pinned publisher certificate; then every entry must be a file the manifest
// lists, with the listed size and SHA-256, inside the package folder; every
// listed file must be there; and the package must be newer than the running
// program. Only a package that passes all of this becomes the update folder.
#include <string>
#include <string_view>

#include "app/PackageManifest.h"

struct UnpackRequest {
    std::string packagePath{};      // the downloaded ZIP
    std::string updateDir{};        // where the files end up, e.g. <program folder>Vantreo_tmp
    std::string publisherCertPem{}; // the pinned publisher certificate
    std::wstring runningVersion{};  // the package must be newer than this (empty: any)
    std::string programName{};      // when set, the package must hold this executable file
};

// True when the package was verified and unpacked; the update folder then
// holds exactly the listed files plus the manifest and its signature. On
// false, why says what was refused and the update folder is left as it was.
bool UnpackUpdatePackage(const UnpackRequest& request, PackageManifest& manifest, std::string* why);

// Reads the manifest and its signature from a folder or from loose bytes,
// checks the signature and parses the manifest.
bool VerifyManifest(std::string_view manifestText, std::string_view signature, std::string_view publisherCertPem,
                    PackageManifest& manifest, std::string* why);
