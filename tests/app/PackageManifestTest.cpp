// The manifest's grammar and the detached publisher signature over it.
#include <gtest/gtest.h>

#include "app/PackageManifest.h"
#include "app/PublisherCertificate.h"
#include "common/FileIo.h"
#include "platform/PackageSignature.h"
#include "support/TestGatewaySite.h"
#include "support/UpdatePackageFixture.h"

using namespace testsupport;

namespace {

// Sixty-four lowercase hex characters make a digest the parser takes; the refusal cases use 63
// characters, and 64 uppercase 'A's, to show that both the length and the case are checked.
const std::string kDigest(64, 'a');

// The header names format 1 and is followed by a version line, each ending in a line end, so any
// file lines appended come after the version as the grammar expects.
std::string Manifest(const std::string& fileLines) {
    return "vantreo-update-manifest 1\nversion 1.2.0.0\n" + fileLines;
}

// With the defaults, FileLine("a") gives "file " + 64 'a' + " 3 644 a\n"; the mode is octal text,
// so "755" reads back as 0755.
std::string FileLine(const std::string& path, const std::string& mode = "644", const std::string& size = "3") {
    return "file " + kDigest + " " + size + " " + mode + " " + path + "\n";
}

}  // namespace

TEST(PackageManifest, ReadsVersionAndFiles) {
    PackageManifest m;
    std::string why;
    // The space in "skin/en us.zip" shows that a path runs to the end of its line rather than
    // stopping at a blank.
    ASSERT_TRUE(ParsePackageManifest(Manifest(FileLine("Vantreo", "755") + FileLine("skin/en us.zip")), m, &why)) << why;
    EXPECT_EQ(m.version, L"1.2.0.0");
    ASSERT_EQ(m.files.size(), 2u);
    EXPECT_EQ(m.files.at("Vantreo").mode, 0755u);
    EXPECT_EQ(m.files.at("skin/en us.zip").size, 3u);
    // What the format writes, it reads back the same.
    PackageManifest again;
    // The round trip compares formatted text rather than the structs, so a field the format drops
    // or reorders would show up as a difference.
    ASSERT_TRUE(ParsePackageManifest(FormatPackageManifest(m), again, &why)) << why;
    EXPECT_EQ(FormatPackageManifest(again), FormatPackageManifest(m));
}

TEST(PackageManifest, RefusesMalformedOrEscapingManifests) {
    // Each text must be refused with a reason; the cases cover the header, the version, the final
    // line end, paths that leave or hide in the folder, duplicates, a reserved name, the mode,
    // size and digest fields, an unknown line and invalid UTF-8.
    const std::string cases[] = {
        "",
        "vantreo-update-manifest 2\nversion 1\n",
        "vantreo-update-manifest 1\n" + FileLine("a"),                 // no version
        Manifest(FileLine("a")).substr(0, Manifest(FileLine("a")).size() - 1),  // no final line end
        Manifest(FileLine("../x")),
        Manifest(FileLine("/x")),
        Manifest(FileLine("a/../../x")),
        Manifest(FileLine("a/./b")),
        Manifest(FileLine("a//b")),
        Manifest(FileLine("a\\..\\x")),
        Manifest(FileLine("C:x")),
        Manifest(FileLine("a/")),
        Manifest(FileLine("a") + FileLine("a")),                        // listed twice
        Manifest(FileLine("update.manifest")),                          // reserved
        Manifest(FileLine("a", "4755")),                                // set-user-id
        Manifest(FileLine("a", "9")),
        Manifest(FileLine("a", "644", "-1")),
        Manifest("file " + std::string(63, 'a') + " 3 644 a\n"),
        Manifest("file " + std::string(64, 'A') + " 3 644 a\n"),
        Manifest("extra line\n"),
        "vantreo-update-manifest 1\nversion 1.2;rm\n",
        Manifest(FileLine("bad\xff" "utf8")),
    };
    for (const std::string& text : cases) {
        PackageManifest m;
        std::string why;
        EXPECT_FALSE(ParsePackageManifest(text, m, &why)) << text;
        // A refusal with no reason counts as a failure too.
        EXPECT_FALSE(why.empty()) << text;
    }
}

TEST(PublisherSignature, AcceptsOnlyThePinnedPublisherOverTheExactText) {
    GatewayTempDir dir;
    const std::string text = Manifest(FileLine("Vantreo", "755"));
    std::string pinned;
    ASSERT_TRUE(ReadFileBytes(TestPublisher().certFile, pinned));
    // The certificate built into the program must match the test publisher's file byte for byte,
    // or the checks below would test the wrong trust anchor.
    ASSERT_EQ(std::string(PublisherCertificatePem()), pinned) << "the build pins the test publisher";

    const std::string good = SignText(text, TestPublisher());
    std::string why;
    EXPECT_TRUE(platform::VerifyPublisherSignature(text, good, pinned, &why)) << why;

    // One byte of the manifest changed.
    std::string altered = text;
    // The last character is the line end, so this flips one bit of the final path character.
    altered[altered.size() - 2] ^= 1;
    EXPECT_FALSE(platform::VerifyPublisherSignature(altered, good, pinned, &why));
    // A key pair under the very same name is still another publisher.
    const std::string other = SignText(text, MakeOtherSigner(dir.Path()));
    // The other signer's certificate carries the same name, so only a comparison against the
    // pinned certificate itself can refuse it, and the reason must say "publisher".
    EXPECT_FALSE(platform::VerifyPublisherSignature(text, other, pinned, &why));
    EXPECT_NE(why.find("publisher"), std::string::npos) << why;
    // No signature, a cut one, or one that is no CMS at all.
    EXPECT_FALSE(platform::VerifyPublisherSignature(text, "", pinned, &why));
    EXPECT_FALSE(platform::VerifyPublisherSignature(text, good.substr(0, good.size() / 2), pinned, &why));
    // The manifest text given as the signature is not CMS at all.
    EXPECT_FALSE(platform::VerifyPublisherSignature(text, text, pinned, &why));
    // An unreadable pinned certificate accepts nothing.
    EXPECT_FALSE(platform::VerifyPublisherSignature(text, good, "not a certificate", &why));
}
