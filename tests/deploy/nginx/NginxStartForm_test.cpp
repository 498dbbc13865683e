// nginx's -g read as nginx reads it, through our configuration reader: the
// files its directives make nginx read or load, and the texts nginx would
// refuse (refused here too).
#include "deploy/nginx/NginxStartForm.h"

#include <gtest/gtest.h>

#include "support/StartFormSeen.h"
#include "support/TempRoot.h"

namespace {

using Words = std::vector<std::string>;

TEST(NginxStartForm, DirectivesAsNginxReadsThem) {
    const StartFormRow rows[] = {
        {"quotes, escapes and comments", {"-g", "daemon on; load_module \"/m/a b.so\" ;# c;\n pid '/r/\\'x';"},
         {"/m/a b.so"}},
        {"grouped with other options", {"-tqgload_module '/m/e\\\\v\\'il.so';"}, {"/m/e\\v'il.so"}},
        {"a quoted name is the name", {"-g", "\"load_module\" /m/x.so;"}, {"/m/x.so"}},
        // "${" keeps "{" in the word, but a blank still ends it: the load
        // is a directive of its own and what follows "#" a comment.
        {"a variable's brace does not swallow the next directive", {"-g", "env A=${x ;load_module /m/y.so; #};"},
         {"/m/y.so"}},
        {"\"}\" inside a word", {"-g", "load_module /m/a}b.so;"}, {"/m/a}b.so"}},
        {"relative to -p", {"-p", "/pre", "-g", "load_module m/x.so;"}, {"/pre/m/x.so"}},
        {"relative prefix from the working folder", {"-p", "pre/", "-g", "load_module x.so;"}, {"/work/pre/x.so"}},
        {"relative without -p", {"-g", "load_module m/x.so;"}, {}, "does not name"},
        {"ssl_engine by path", {"-g", "ssl_engine /e/x.so;"}, {"/e/x.so"}},
        {"ssl_engine by id, from OPENSSL_ENGINES", {"-g", "ssl_engine pkcs11;"}, {"/eng/pkcs11.so"}, nullptr,
         {{"OPENSSL_ENGINES", "/eng"}}},
        {"ssl_engine relative to the working folder", {"-g", "ssl_engine ./x.so;"}, {"/work/./x.so"}},
        {"the last -g is not the only one judged", {"-g", "load_module /m/1.so;", "-g", "load_module /m/2.so;"},
         {"/m/1.so", "/m/2.so"}},
        {"no -g", {"-p", "/pre", "-t"}, {}},
        {"without its ;", {"-g", "load_module /m/x.so"}, {}, "cannot be read as directives"},
        {"quoted word running on", {"-g", "load_module \"/m/x\"y.so;"}, {}, "cannot be read as directives"},
        {"a block", {"-g", "events { }"}, {}, "opens a block"},
        {"a stray close", {"-g", "};"}, {}, "cannot be read as directives"},
        {"an open quote", {"-g", "a 'b;"}, {}, "cannot be read as directives"},
        {"two words", {"-g", "load_module /m/a.so /m/b.so;"}, {}, "2 words"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        ExpectSeen(ReadStartForm(NginxStartForm(), "nginx", r.args, r.env, "/work"), r.refused, r.reads);
    }
}

TEST(NginxStartForm, EnvSetsTheVariable) {
    const StartFormSeen seen = ReadStartForm(NginxStartForm(), "nginx", {"-g", "env LD_PRELOAD=/x.so; env KEEP;"});
    EXPECT_EQ(seen.sets, (std::vector<std::pair<std::string, std::string>>{{"LD_PRELOAD", "/x.so"}}));
}

// An include's files are read as nginx reads an included file, from the
// configuration's folder, at any depth; the folder a pattern lists counts.
TEST(NginxStartForm, IncludesAreReadForWhatTheyName) {
    TempRoot dir;
    const std::string d = dir.path();  // ends with "/"
    dir.Write("conf/nginx.conf", "events {}\n");
    dir.Write("conf/extra/a.conf", "load_module /m/a.so;\ninclude inner.conf;\ninclude extra/a.conf;\n");
    dir.Write("conf/extra/.hidden.conf", "load_module /m/hidden.so;\n");
    dir.Write("conf/inner.conf", "http {\n  \"ssl_engine\" /e/b.so;\n}\n");
    dir.Write("conf/bad.conf", "load_module /m/c.so\n");
    const NginxStartForm form;
    StartFormSeen seen = ReadStartForm(form, "nginx", {"-p", d, "-c", "conf/nginx.conf", "-g", "include extra/*.conf;"});
    EXPECT_EQ(seen.refusal, "");
    EXPECT_EQ(seen.reads, (Words{d + "conf/extra", d + "conf/extra/a.conf", "/m/a.so", d + "conf/inner.conf",
                                 "/e/b.so", d + "conf/extra/a.conf"}));

    seen = ReadStartForm(form, "nginx", {"-p", d, "-c", "conf/nginx.conf", "-g", "include none.conf;"});
    EXPECT_NE(seen.refusal.find(d + "conf/none.conf"), std::string::npos) << seen.refusal;
    seen = ReadStartForm(form, "nginx", {"-p", d, "-c", "conf/nginx.conf", "-g", "include bad.conf;"});
    EXPECT_NE(seen.refusal.find("cannot be read as nginx configuration"), std::string::npos) << seen.refusal;
    // Without -c the file built in counts; unknown, a relative include cannot be resolved.
    seen = ReadStartForm(NginxStartForm(d, d + "conf/nginx.conf"), "nginx", {"-g", "include inner.conf;"});
    EXPECT_EQ(seen.reads, (Words{d + "conf/inner.conf", "/e/b.so"}));
    seen = ReadStartForm(form, "nginx", {"-g", "include inner.conf;"});
    EXPECT_NE(seen.refusal.find("does not name"), std::string::npos) << seen.refusal;
}

}  // namespace
