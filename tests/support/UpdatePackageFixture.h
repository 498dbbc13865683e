#pragma once
// Update packages for the self-update tests: good ones made by the real
// signing tool (scripts/sign-package) with the build's throwaway test
// publisher, and broken ones put together entry by entry.
#include <string>
#include <vector>

namespace testsupport {

struct PackageEntry {
    std::string name;   // as stored in the ZIP, "/"-separated
    std::string bytes;
    unsigned mode = 0644;
};

struct Signer {
    std::string certFile, keyFile;
};

// The publisher pinned in this build (configure made it).
Signer TestPublisher();
// Another self-signed key pair in folder (same subject as the test publisher).
Signer MakeOtherSigner(const std::string& folder);

// The manifest text listing these entries with their digests, sizes and modes.
std::string ManifestText(const std::string& version, const std::vector<PackageEntry>& entries);
// A detached CMS signature (DER) over text, made by the openssl command.
std::string SignText(const std::string& text, const Signer& signer);
// Writes a ZIP holding exactly these entries in this order (names unchecked).
void WriteZip(const std::string& path, const std::vector<PackageEntry>& entries);

// Runs scripts/sign-package over folder; throws with its output on failure.
void SignPackageFolder(const std::string& folder, const std::string& version, const std::string& out,
                       const Signer& signer);

}  // namespace testsupport
