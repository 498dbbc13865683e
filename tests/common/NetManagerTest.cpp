#include "common/NetManager.h"

#include <gtest/gtest.h>

namespace {

TEST(NetManager, IsValidDomainName) {
    struct {
        std::wstring in;
        bool valid;
        std::wstring after;
    } cases[] = {
        {L"  a.b  ", true, L"a.b"},
        {L"www.ex ample.com", true, L"www.example.com"},  // blanks are removed, not kept
        {L"xn--fsq.example-site.com", true, L"xn--fsq.example-site.com"},
        {L"localhost", false, L"localhost"},
        {L"*.example.com", false, L"*.example.com"},
        {L"a~b.com", false, L"a~b.com"},
        {L"a.", false, L"a."},
        {L" \t ", false, L"\"\""},
        {L"", false, L"\"\""},
        // Text that would reach a server configuration or a path.
        {L"a/b.com", false, L"a/b.com"},
        {L"../x.com", false, L"../x.com"},
        {L"a;b.com", false, L"a;b.com"},
        {L"a\"b.com", false, L"a\"b.com"},
        {L"a'b.com", false, L"a'b.com"},
        {L"{a}.com", false, L"{a}.com"},
        {L"a\\b.com", false, L"a\\b.com"},
        {L"-a.com", false, L"-a.com"},
        {L"a-.com", false, L"a-.com"},
        {L"a..com", false, L"a..com"},
        {std::wstring(64, L'a') + L".com", false, std::wstring(64, L'a') + L".com"},
        {std::wstring(63, L'a') + L".com", true, std::wstring(63, L'a') + L".com"},
    };
    for (auto& c : cases) {
        std::wstring name = c.in;
        EXPECT_EQ(CNetManager::IsValidDomainName(name), c.valid) << std::string(c.in.begin(), c.in.end());
        EXPECT_EQ(name, c.after);
    }
}

}  // namespace
