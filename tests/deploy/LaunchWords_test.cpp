// The words of a start form, split exactly as the JVM splits them: a word the
// check reads otherwise than the program is a path it judges wrongly.
#include "deploy/LaunchWords.h"

#include <gtest/gtest.h>

namespace {

using Words = std::vector<std::string>;

TEST(LaunchWords, JvmOptionVariables) {
    EXPECT_EQ(JvmOptionWords("  -Xmx1g\t-agentpath:\"/a b/x.so\"=o 'q'\"r\" "),
              (Words{"-Xmx1g", "-agentpath:/a b/x.so=o", "qr"}));
    EXPECT_EQ(JvmOptionWords(""), Words{});
    EXPECT_FALSE(JvmOptionWords("-Dx=\"open"));
    EXPECT_FALSE(JvmOptionWords("-Dx='a\" b"));
}

TEST(LaunchWords, JvmArgFiles) {
    const struct {
        const char* text;
        Words words;
    } rows[] = {
        {"-cp a.jar # comment -agentpath:/x.so\n-Xss1m", {"-cp", "a.jar", "-Xss1m"}},
        {"\"-Dname=a b\" '-Dq=\"x\"'", {"-Dname=a b", "-Dq=\"x\""}},
        {"\"a\\tb\\\\c\\\"d\"", {"a\tb\\c\"d"}},
        {"\"-agentpath:/lib/\\\n    x.so\"", {"-agentpath:/lib/x.so"}},
        {"back\\slash \"open", {"back\\slash", "open"}},
        {"'#not a comment' x", {"#not a comment", "x"}},
    };
    for (const auto& r : rows) EXPECT_EQ(JvmArgFileWords(r.text), r.words) << r.text;
}

TEST(LaunchWords, JvmFlagsFiles) {
    EXPECT_EQ(JvmFlagsFileWords("# settings\n+UseSerialGC\n  ErrorFile='/a b/e.log' x\nY"),
              (Words{"+UseSerialGC", "ErrorFile=/a b/e.log", "x", "Y"}));
}

}  // namespace
