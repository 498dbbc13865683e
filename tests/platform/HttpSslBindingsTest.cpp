// The HTTP server's SSL binding table: add and delete as the tool does,
// validated input, a damaged table refused, concurrent changes kept.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/FileRead.h"
#include "platform/HResult.h"
#include "platform/HttpSslBindings.h"
#include "support/TempRoot.h"

namespace {

using namespace platform;

constexpr const char* kHash = "0123456789ABCDEF0123456789abcdef01234567";
constexpr const char* kAppId = "{4dc3e181-e14b-4a21-b022-59fc669b0914}";

// Fails the current test if listing does not succeed, so callers can rely on the returned vector.
std::vector<SslCertBinding> List() {
    std::vector<SslCertBinding> bindings;
    SslCertResult result = ListSslCertBindings(&bindings);
    EXPECT_TRUE(result.ok()) << result.message;
    return bindings;
}

std::string TableText() {
    std::string bytes;
    ReadWholeFile(SslBindingTablePath(), bytes);
    return bytes;
}

TEST(HttpSslBindings, AddAndDeleteAsTheToolDoes) {
    TempRoot root;
    EXPECT_TRUE(List().empty()) << "no table yet is an empty table";

    SslCertResult added = AddSslCertBinding({"0.0.0.0:443", kHash, kAppId});
    ASSERT_TRUE(added.ok()) << added.message;
    // The optional fourth field is the certificate store; left out, it becomes "MY".
    ASSERT_TRUE(AddSslCertBinding({"10.0.0.5:443", kHash, kAppId, "WebHosting"}).ok());

    SslCertResult twice = AddSslCertBinding({"0.0.0.0:443", std::string(40, 'f'), kAppId});
    EXPECT_EQ(twice.error, win32::ERROR_ALREADY_EXISTS);
    EXPECT_NE(twice.message.find("SSL Certificate add failed, Error: 183"), std::string::npos) << twice.message;

    // Listing here returns bindings in the order they were added.
    auto bindings = List();
    ASSERT_EQ(bindings.size(), 2u);
    EXPECT_EQ(bindings[0].ipPort, "0.0.0.0:443");
    EXPECT_EQ(bindings[0].certHash, "0123456789abcdef0123456789abcdef01234567") << "the first add is kept";
    EXPECT_EQ(bindings[0].appId, "{4DC3E181-E14B-4A21-B022-59FC669B0914}");
    EXPECT_EQ(bindings[0].certStoreName, "MY");
    EXPECT_EQ(bindings[1].certStoreName, "WebHosting");

    ASSERT_TRUE(DeleteSslCertBinding("0.0.0.0:443").ok());
    SslCertResult missing = DeleteSslCertBinding("0.0.0.0:443");
    EXPECT_EQ(missing.error, win32::ERROR_FILE_NOT_FOUND);
    EXPECT_NE(missing.message.find("SSL Certificate deletion failed, Error: 2"), std::string::npos) << missing.message;
    // The address matches but the port does not, so nothing is found.
    EXPECT_EQ(DeleteSslCertBinding("10.0.0.5:8443").error, win32::ERROR_FILE_NOT_FOUND) << "ports are part of the key";
    bindings = List();
    ASSERT_EQ(bindings.size(), 1u);
    EXPECT_EQ(bindings[0].ipPort, "10.0.0.5:443");
}

// Every bad case must fail with ERROR_INVALID_PARAMETER and leave the table file byte for byte as
// it was, so validation happens before anything is written.
TEST(HttpSslBindings, RefusesBadInputAndLeavesTheTable) {
    TempRoot root;
    ASSERT_TRUE(AddSslCertBinding({"127.0.0.1:443", kHash, kAppId}).ok());
    const std::string before = TableText();

    struct {
        const char* what;
        SslCertBinding binding;
    } cases[] = {
        {"octet out of range", {"10.0.0.256:443", kHash, kAppId}},
        {"no port", {"10.0.0.1", kHash, kAppId}},
        {"port 0", {"10.0.0.1:0", kHash, kAppId}},
        {"port too large", {"10.0.0.1:65536", kHash, kAppId}},
        {"host name", {"www.a.test:443", kHash, kAppId}},
        {"leading blank", {" 10.0.0.1:443", kHash, kAppId}},
        {"trailing text", {"10.0.0.1:443 x", kHash, kAppId}},
        {"line break", {"10.0.0.1:443\n10.0.0.2:443", kHash, kAppId}},
        {"short form", {"10.1:443", kHash, kAppId}},
        {"unbracketed v6", {"::1:443", kHash, kAppId}},
        {"hash too short", {"10.0.0.1:443", std::string(39, 'a'), kAppId}},
        {"hash too long", {"10.0.0.1:443", std::string(41, 'a'), kAppId}},
        {"hash not hex", {"10.0.0.1:443", std::string(39, 'a') + "g", kAppId}},
        {"hash with blank", {"10.0.0.1:443", std::string(39, 'a') + " ", kAppId}},
        {"app id without braces", {"10.0.0.1:443", kHash, "4dc3e181-e14b-4a21-b022-59fc669b0914"}},
        {"app id misplaced dash", {"10.0.0.1:443", kHash, "{4dc3e181e-14b-4a21-b022-59fc669b0914}"}},
        {"store path", {"10.0.0.1:443", kHash, kAppId, "../MY"}},
        {"empty store", {"10.0.0.1:443", kHash, kAppId, ""}},
    };
    for (const auto& c : cases) {
        SslCertResult result = AddSslCertBinding(c.binding);
        EXPECT_EQ(result.error, win32::ERROR_INVALID_PARAMETER) << c.what << ": " << result.message;
    }
    // A delete key needs a port as well.
    EXPECT_EQ(DeleteSslCertBinding("127.0.0.1").error, win32::ERROR_INVALID_PARAMETER);
    EXPECT_EQ(TableText(), before);

    // "[0:0::1]" is stored as "[::1]", so a delete written differently still finds the binding.
    ASSERT_TRUE(AddSslCertBinding({"[0:0::1]:8443", kHash, kAppId}).ok()) << "IPv6 in brackets";
    EXPECT_TRUE(DeleteSslCertBinding("[::1]:8443").ok()) << "addresses compare in canonical form";
}

// A line that does not parse makes the whole table unusable: listing fails with
// ERROR_INVALID_DATA, and the message gives the table's path and the failing line number.
TEST(HttpSslBindings, RefusesADamagedTableNamingIt) {
    TempRoot root;
    const std::string damaged = std::string("0.0.0.0:443 ") + kHash + " " + kAppId + " MY\n"
                                "10.0.0.5:443 not-a-hash " + kAppId + " MY\n";
    root.Write("etc/httpsys/sslbindings", damaged);
    std::vector<SslCertBinding> bindings;
    SslCertResult listed = ListSslCertBindings(&bindings);
    EXPECT_EQ(listed.error, win32::ERROR_INVALID_DATA);
    EXPECT_NE(listed.message.find(SslBindingTablePath()), std::string::npos) << listed.message;
    EXPECT_NE(listed.message.find("line 2"), std::string::npos) << listed.message;

    // Add and delete also refuse, since rewriting the file would drop the line that cannot be
    // read; the file is left untouched.
    EXPECT_EQ(AddSslCertBinding({"10.0.0.6:443", kHash, kAppId}).error, win32::ERROR_INVALID_DATA);
    EXPECT_EQ(DeleteSslCertBinding("0.0.0.0:443").error, win32::ERROR_INVALID_DATA)
        << "a delete would drop the unreadable line";
    EXPECT_EQ(TableText(), damaged);
}

// Blank lines, '#' comments, CRLF endings, runs of spaces and tabs are all accepted, and the
// address is returned in canonical form.
TEST(HttpSslBindings, ReadsAHandEditedTableInCanonicalForm) {
    TempRoot root;
    root.Write("etc/httpsys/sslbindings", std::string("\n# comment\r\n[0:0::1]:8443  ") + kHash + "\t" + kAppId +
                                              " MY\r\n");
    auto bindings = List();
    ASSERT_EQ(bindings.size(), 1u);
    EXPECT_EQ(bindings[0].ipPort, "[::1]:8443");
    // The duplicate check and the delete compare canonical forms, so they match the hand-written
    // "[0:0::1]".
    EXPECT_EQ(AddSslCertBinding({"[::1]:8443", kHash, kAppId}).error, win32::ERROR_ALREADY_EXISTS);
    EXPECT_TRUE(DeleteSslCertBinding("[::1]:8443").ok());
    EXPECT_TRUE(List().empty());
}

// Each thread adds its own port, 1000 to 1007. All eight must survive, so one add's
// read-modify-write of the table cannot overwrite another's.
TEST(HttpSslBindings, ConcurrentChangesAreAllKept) {
    TempRoot root;
    constexpr int kWriters = 8;
    std::vector<std::thread> writers;
    for (int i = 0; i < kWriters; ++i)
        writers.emplace_back([i] {
            SslCertResult result = AddSslCertBinding({"0.0.0.0:" + std::to_string(1000 + i), kHash, kAppId});
            EXPECT_TRUE(result.ok()) << result.message;
        });
    for (auto& writer : writers) writer.join();
    EXPECT_EQ(List().size(), static_cast<std::size_t>(kWriters));
}

}  // namespace
