#include "common/HostNameCompare.h"

#include <clocale>

#include <gtest/gtest.h>

namespace {

TEST(HostNameCompare, FoldsAsciiLettersOnly) {
    struct {
        const wchar_t* a;
        const wchar_t* b;
        bool equal;
    } cases[] = {
        {L"WWW.Example.TEST", L"www.example.test", true},
        {L"a.test", L"a.test.", false},
        {L"", L"", true},
        {L"\u00C9t\u00E9.test", L"\u00E9t\u00E9.test", false},  // no folding beyond ASCII, in any locale
        {L"\u0130.test", L"i.test", false},
        {L"K.test", L"\u212A.test", false},  // Kelvin sign is not K
    };
    // Each pair is compared both ways, so the comparison has to be symmetric.
    for (const auto& c : cases) {
        EXPECT_EQ(EqualsNoCase(c.a, c.b), c.equal) << std::wstring(c.a);
        EXPECT_EQ(EqualsNoCase(c.b, c.a), c.equal) << std::wstring(c.a);
    }
    EXPECT_TRUE(EqualsNoCase(std::string_view("DEFER"), std::string_view("defer")));
    EXPECT_FALSE(EqualsNoCase(std::string_view("defer"), std::string_view("defers")));
    // The non-ASCII capital is kept as it is while the ASCII letters around it are lowered.
    EXPECT_EQ(LowerAscii(L"Caf\u00C9.TEST"), L"caf\u00C9.test");
}

}  // namespace
