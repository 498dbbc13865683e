// The words of a start form, split exactly as the JVM, nginx and httpd split
// them: a word the check reads otherwise than the program is a path it judges
// wrongly.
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

TEST(LaunchWords, NginxParams) {
    using D = std::vector<Words>;
    EXPECT_EQ(NginxParamDirectives("daemon on; load_module \"/m/a b.so\" ;# c;\n pid '/r/\\'x';"),
              (D{{"daemon", "on"}, {"load_module", "/m/a b.so"}, {"pid", "/r/'x"}}));
    EXPECT_EQ(NginxParamDirectives("env A=${x}y;"), (D{{"env", "A=${x}y"}}));
    for (const char* bad : {"daemon on", "load_module \"x\"y;", "events { }", "};", ";", "a 'b;"}) {
        EXPECT_FALSE(NginxParamDirectives(bad)) << bad;
    }
}

TEST(LaunchWords, HttpdDirectives) {
    const std::map<std::string, std::string> env{{"DIR", "/opt/m"}};
    EXPECT_EQ(HttpdDirectiveWords("LoadModule  x_module \"${DIR}/a \\\"b\\\".so\"", env),
              (Words{"LoadModule", "x_module", "/opt/m/a \"b\".so"}));
    EXPECT_EQ(HttpdDirectiveWords("LoadFile ${NONE}/a.so 'c d'e", env),
              (Words{"LoadFile", "${NONE}/a.so", "c d", "e"}));
}

}  // namespace
