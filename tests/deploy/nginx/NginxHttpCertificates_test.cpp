// Which certificate lines a server block without its own presents: those of
// the http level, wherever the file that holds them is included.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "deploy/nginx/NginxHttpCertificates.h"

namespace {

NginxConfFile File(const std::string& text, int siteDepth) {
    const ByteText bytes = ByteText::FromBytes(text);
    return NginxConfFile{L"/etc/nginx/f.conf", bytes, bytes, siteDepth, {}};
}

std::vector<std::string> Values(const std::vector<NginxConfFile>& files) {
    std::vector<std::string> out;
    for (const NginxHttpCertificate& c : NginxHttpLevelCertificates(files)) {
        out.push_back(std::to_string(c.file) + " " + c.value.Bytes());
    }
    return out;
}

TEST(NginxHttpCertificates, OnlyTheHttpLevelCounts) {
    const std::string server = "server { listen 443 ssl; ssl_certificate in-server.crt; }\n";
    const std::vector<NginxConfFile> files{
        // The main file: the http block's own lines, not a server's, nor
        // those of another block at the top.
        File("events { }\nhttp {\n  ssl_certificate \"main http.crt\";\n  " + server +
                 "}\nstream { ssl_certificate stream.crt; }\n",
             1),
        // conf.d, included into the http block: its top level.
        File("ssl_certificate conf-d.crt;\nssl_certificate_key conf-d.key;\n" + server, 0),
        // A snippet included inside a server block or elsewhere.
        File("ssl_certificate snippet.crt;\n", -1),
    };
    EXPECT_EQ(Values(files), (std::vector<std::string>{"0 main http.crt", "1 conf-d.crt"}));
    const auto found = NginxHttpLevelCertificates(files);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[1].line, "ssl_certificate conf-d.crt;");
    EXPECT_EQ(found[1].at, 0u);
}

TEST(NginxHttpCertificates, VariablesAreToldApart) {
    for (const char* v : {"/etc/ssl/$ssl_server_name.crt", "${name}.pem", "data:$cert"}) {
        EXPECT_TRUE(NginxCertificateIsVariable(ByteText::FromBytes(v))) << v;
    }
    EXPECT_FALSE(NginxCertificateIsVariable(ByteText::FromBytes("/etc/ssl/certs/site.pem")));
}

}  // namespace
