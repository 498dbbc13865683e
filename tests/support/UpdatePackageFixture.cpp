/*
 * Builds update packages and their signing inputs for tests: key pairs via the openssl command,
 * manifest text with per-entry SHA-256 digests, detached CMS signatures, ZIP files written entry
 * by entry with libzip, and whole packages through scripts/sign-package. External commands go
 * through RunOrThrow, so a failure surfaces as a std::runtime_error carrying the command's output
 * rather than as a return code.
 */
#include "support/UpdatePackageFixture.h"

#include <zip.h>

#include <chrono>
#include <stdexcept>

#include "common/FileIo.h"
#include "platform/DigestHex.h"
#include "platform/Spawn.h"
#include "support/TestGatewaySite.h"

namespace testsupport {

namespace {

std::string RunOrThrow(const std::vector<std::string>& argv) {
    platform::CommandResult r = platform::RunCommand(argv, std::chrono::seconds(60));
    // A command that did not start, did not exit normally within 60 seconds or exited non-zero
    // throws; the message names argv[0].
    if (!r.started || !r.exited || r.exitCode != 0)
        throw std::runtime_error(argv[0] + " failed: " + r.output);
    return r.output;
}

std::string ReadOrThrow(const std::string& path) {
    std::string bytes;
    if (!ReadFileBytes(path, bytes)) throw std::runtime_error("cannot read " + path);
    return bytes;
}

}  // namespace

Signer TestPublisher() {
    const std::string dir = VANTREO_BINARY_DIR "/test-publisher/";
    return {dir + "publisher.crt", dir + "publisher.key"};
}

Signer MakeOtherSigner(const std::string& folder) {
    Signer s{folder + "/other.crt", folder + "/other.key"};
    // A fresh P-256 key, unencrypted (-nodes), in a self-signed certificate valid for 30 days.
    RunOrThrow({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", s.keyFile, "-out", s.certFile, "-days", "30", "-subj",
                "/CN=Vantreo throwaway test publisher"});
    return s;
}

std::string ManifestText(const std::string& version, const std::vector<PackageEntry>& entries) {
    std::string text = "vantreo-update-manifest 1\nversion " + version + "\n";
    for (const PackageEntry& e : entries) {
        char mode[8];
        // The mode is written in octal without a leading zero: 0644 becomes "644", giving a line
        // such as "file <sha256 hex> 3 644 a.txt" for a 3-byte entry.
        snprintf(mode, sizeof mode, "%o", e.mode);
        text += "file " + platform::Sha256Hex(e.bytes.data(), e.bytes.size()) + " " + std::to_string(e.bytes.size()) + " " + mode + " " + e.name + "\n";
    }
    return text;
}

std::string SignText(const std::string& text, const Signer& signer) {
    GatewayTempDir dir;
    WriteTextFile(ByteText::FromBytes(text), dir.Path() + "/m");
    // -binary signs the bytes as they are, without MIME line-ending conversion, so the signature
    // covers exactly the manifest text.
    RunOrThrow({"/usr/bin/openssl", "cms", "-sign", "-binary", "-md", "sha256", "-nosmimecap", "-outform", "DER",
                "-signer", signer.certFile, "-inkey", signer.keyFile, "-in", dir.Path() + "/m", "-out",
                dir.Path() + "/s"});
    return ReadOrThrow(dir.Path() + "/s");
}

void WriteZip(const std::string& path, const std::vector<PackageEntry>& entries) {
    int error = 0;
    zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!zip) throw std::runtime_error("cannot create " + path);
    for (const PackageEntry& e : entries) {
        // With freep 0 libzip does not own the bytes and reads them at zip_close, so the entries
        // must outlive that call.
        zip_source_t* source = zip_source_buffer(zip, e.bytes.data(), e.bytes.size(), 0);
        zip_int64_t index = source ? zip_file_add(zip, e.name.c_str(), source, ZIP_FL_ENC_UTF_8) : -1;
        if (index < 0) {
            // A source that zip_file_add refused still belongs to the caller and is freed here.
            if (source) zip_source_free(source);
            zip_discard(zip);
            throw std::runtime_error("cannot add " + e.name + " to " + path);
        }
        zip_file_set_external_attributes(zip, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                         (0100000u | e.mode) << 16);
    }
    if (zip_close(zip) != 0) {
        zip_discard(zip);
        throw std::runtime_error("cannot write " + path);
    }
}

void SignPackageFolder(const std::string& folder, const std::string& version, const std::string& out,
                       const Signer& signer) {
    RunOrThrow({VANTREO_SOURCE_DIR "/scripts/sign-package", "--key", signer.keyFile, "--cert", signer.certFile,
                "--version", version, "--out", out, folder});
}

}  // namespace testsupport
