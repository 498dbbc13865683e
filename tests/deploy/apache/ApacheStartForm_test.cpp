// httpd's -C and -c read as httpd reads them, through our configuration
// reader: variables replaced in the whole line before it is split, Defines
// feeding later lines, <IfDefine> judged, and what cannot be settled from
// the start form alone refused.
#include "deploy/apache/ApacheStartForm.h"

#include <gtest/gtest.h>

#include "support/StartFormSeen.h"
#include "support/TempRoot.h"

namespace {

using Words = std::vector<std::string>;

// Each row holds a case name, the arguments given to httpd, the paths expected to be read in order
// and, in some rows, text for the refusal; ExpectSeen checks both for every row.
TEST(ApacheStartForm, LinesAsHttpdReadsThem) {
    const StartFormRow rows[] = {
        {"quotes and an escaped quote", {"-C", "LoadModule  x_module \"${DIR}/a \\\"b\\\".so\""}, {"/opt/m/a \"b\".so"}},
        {"unknown names stay, relative to -d", {"-d", "/r", "-C", "LoadFile ${NONE}/a.so 'c d'e"},
         {"/r/${NONE}/a.so", "/r/c d", "/r/e"}},
        {"a backslash escapes a backslash", {"-C", "LoadFile /a\\\\b.so"}, {"/a\\b.so"}},
        {"a Define feeds a later line", {"-C", "Define L /x", "-C", "LoadFile ${L}/a.so"}, {"/x/a.so"}},
        {"a Define's value is split with its line", {"-C", "Define L \"/x/a.so /y/b.so\"", "-C", "LoadFile ${L}"},
         {"/x/a.so", "/y/b.so"}},
        {"a Define shadows the environment", {"-C", "Define DIR /own", "-C", "LoadFile ${DIR}/a.so"}, {"/own/a.so"}},
        {"UnDefine", {"-d", "/r", "-C", "Define L /x", "-C", "UnDefine L", "-C", "LoadFile ${L}/a.so"},
         {"/r/${L}/a.so"}},
        {"IfDefine with -D", {"-D", "ON", "-C", "<IfDefine ON>", "-C", "LoadFile /on.so", "-C", "</IfDefine>", "-C",
                              "<IfDefine !ON>", "-C", "<IfModule x>", "-C", "LoadFile /off.so", "-C", "</IfModule>",
                              "-C", "</IfDefine>"},
         {"/on.so"}},
        {"IfDefine of a Define", {"-C", "Define ON", "-C", "<IfDefine !ON>", "-C", "LoadFile /off.so", "-C",
                                  "</IfDefine>"},
         {}},
        {"a module's section is read as if it held", {"-C", "<IfModule x>", "-C", "LoadFile /in.so", "-C", "</IfModule>"},
         {"/in.so"}},
        {"a Define in doubt leaves its name unsettled",
         {"-C", "<IfModule x>", "-C", "Define L /x", "-C", "</IfModule>", "-C", "LoadFile ${L}/a.so"}, {},
         "does not settle"},
        {"ServerRoot moves what follows", {"-d", "/r", "-C", "ServerRoot /s", "-C", "LoadFile a.so"}, {"/s/a.so"}},
        {"a continued line joins the next word", {"-C", "LoadFile /a\\\n", "-C", "b.so"}, {"/ab.so"}},
        {"a line end inside a word", {"-C", "LoadFile /a.so\nLoadFile /b.so"}, {}, "holds a line end"},
        {"relative without -d", {"-C", "LoadFile lib/x.so"}, {}, "does not settle"},
        {"-c after the configuration, absolute", {"-c", "LoadFile /abs.so"}, {"/abs.so"}},
        {"-c relative: the configuration may move the root", {"-d", "/r", "-c", "LoadFile x.so"}, {},
         "does not settle"},
        {"-c with a variable: the configuration may define it", {"-c", "LoadFile ${DIR}/x.so"}, {},
         "does not settle"},
        {"SSLCryptoDevice", {"-c", "SSLCryptoDevice /e/x.so", "-c", "SSLCryptoDevice builtin"}, {"/e/x.so"}},
        {"LoadModule of one word", {"-C", "LoadModule /m/x.so"}, {}, "not a LoadModule"},
        {"no -C or -c", {"-d", "/r", "-k", "start"}, {}},
    };
    // Only DIR is set, so ${DIR}/a.so becomes /opt/m/a.so unless a Define of DIR comes first, as
    // in the shadowing row.
    const std::map<std::string, std::string> env{{"DIR", "/opt/m"}};
    for (const auto& r : rows) {
        // SCOPED_TRACE attaches the row's name to any failure reported inside ExpectSeen, so a
        // failing case can be found in the table.
        SCOPED_TRACE(r.name);
        // A default-built form has no root of its own, so a relative path settles only through -d
        // or ServerRoot; the "relative without -d" row is refused for that reason.
        ExpectSeen(ReadStartForm(ApacheStartForm(), "httpd", r.args, env), r.refused, r.reads);
    }
    // Without -d, the root built into httpd.
    EXPECT_EQ(ReadStartForm(ApacheStartForm("/built"), "httpd", {"-C", "LoadFile x.so"}).reads, Words{"/built/x.so"});
}

// An included file is read as httpd reads it, with the state met so far,
// and what it defines counts for the lines after its Include.
TEST(ApacheStartForm, IncludesAreReadForWhatTheyName) {
    TempRoot dir;
    // Paths below are built by plain concatenation, e.g. d + "conf/load.conf", which depends on
    // that trailing slash.
    const std::string d = dir.path();  // ends with "/"
    // The trailing backslash continues the LoadFile line, so ${MODS}/b.so belongs to the same
    // directive and both expand with the MODS just defined.
    dir.Write("conf/load.conf", "# modules\nDefine MODS /m\nLoadFile ${MODS}/a.so \\\n  ${MODS}/b.so\n");
    dir.Write("conf/sites/one.conf", "<IfDefine !SKIP>\nLoadFile /m/one.so\n</IfDefine>\n");
    // two.conf includes load.conf a second time, so reading the sites folder reaches load.conf
    // through a nested Include.
    dir.Write("conf/sites/two.conf", "Include conf/load.conf\n");
    const ApacheStartForm form;
    // The Include is resolved against -d, and the MODS it defines settles ${MODS} on the later -C
    // line, giving /m/c.so.
    StartFormSeen seen = ReadStartForm(form, "httpd", {"-d", d, "-C", "Include conf/load.conf", "-C",
                                                       "LoadFile ${MODS}/c.so"});
    EXPECT_EQ(seen.refusal, "");
    // The included file itself counts as a read, ahead of the paths its lines name.
    EXPECT_EQ(seen.reads, (Words{d + "conf/load.conf", "/m/a.so", "/m/b.so", "/m/c.so"}));

    seen = ReadStartForm(form, "httpd", {"-d", d, "-C", "Include conf/sites/"});
    // Including a folder reads the folder, then each file in name order: one.conf, then two.conf
    // followed by what its nested Include brings in.
    EXPECT_EQ(seen.reads, (Words{d + "conf/sites", d + "conf/sites/one.conf", "/m/one.so", d + "conf/sites/two.conf",
                                 d + "conf/load.conf", "/m/a.so", "/m/b.so"}));
    // With -D SKIP, <IfDefine !SKIP> does not hold, so /m/one.so is left out, and the glob o*.conf
    // matches only one.conf.
    seen = ReadStartForm(form, "httpd", {"-d", d, "-D", "SKIP", "-C", "IncludeOptional conf/sites/o*.conf"});
    EXPECT_EQ(seen.reads, (Words{d + "conf/sites", d + "conf/sites/one.conf"}));

    // A missing optional file is judged by who could make it; a missing
    // Include cannot be judged.
    seen = ReadStartForm(form, "httpd", {"-d", d, "-C", "IncludeOptional conf/none.conf"});
    // A missing IncludeOptional file is not refused, yet its path is still listed as read.
    EXPECT_EQ(seen.refusal, "");
    EXPECT_EQ(seen.reads, Words{d + "conf/none.conf"});
    seen = ReadStartForm(form, "httpd", {"-d", d, "-C", "Include conf/none.conf"});
    // A plain Include of a missing file is refused, and the refusal names the file's full path.
    EXPECT_NE(seen.refusal.find(d + "conf/none.conf"), std::string::npos) << seen.refusal;
}

}  // namespace
