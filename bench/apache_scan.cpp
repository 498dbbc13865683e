// Times the Apache httpd site listing and the SSL edit of one site for
// configurations of 100, 1,000 and 10,000 VirtualHost sections (in
// conf/extra/httpd-vhosts.conf, after a few hundred blank lines and a Define),
// and reads a 10 MB configuration. Prints one line per figure.
//
//   bench_apache_scan [repeats]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "BenchTiming.h"
#include "common/Utf8Conv.h"
#include "deploy/apache/ApacheSslEdit.h"
#include "deploy/apache/KeltoApache.h"
#include "support/KeltoTestAccess.h"

namespace {

using bench::Best;

// A configurator on a prepared root, as discovery would leave it.
class BenchApache : public KeltoApache {
public:
    // Sets only the web root, so the listing finds conf/httpd.conf under it and follows its
    // Include from there.
    explicit BenchApache(const std::wstring& root) { StateOf(*this).webRoot = root; }
};

std::string MakeVhosts(int sections) {
    std::string s;
    for (int i = 0; i < sections; ++i) {
        const std::string n = std::to_string(i);
        s += "\n# site " + n + " <VirtualHost *:80> in a comment\n"
             "<VirtualHost *:80>\n    ServerName s" + n + ".test\n    ServerAlias www.s" + n + ".test\n"
             "    DocumentRoot \"htdocs/s" + n + "\"\n    <Directory \"htdocs/s" + n + "\">\n"
             "        Require all granted\n    </Directory>\n</VirtualHost>\n";
    }
    return s;
}

// A fresh configurator on each run keeps earlier results from carrying over; sites holds the count
// from the last run.
double TimeListing(const std::wstring& webRoot, int repeats, std::size_t& sites) {
    return Best(repeats, [&] {
        BenchApache k(webRoot);
        SiteAddrList addrs;
        k.GetSitesInfo(addrs);
        sites = addrs.size();
    });
}

}  // namespace

int main(int argc, char** argv) {
    // A non-numeric or non-positive argument gives 1 run.
    const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    char tmpl[] = "/tmp/bench-apache-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    const std::filesystem::path root(tmpl);
    std::filesystem::create_directories(root / "conf/extra");
    const std::wstring webRoot = Utf8ToWide(root.string() + "/");
    // The Include sits inside IfDefine SSL, which the Define above satisfies, so the listing must
    // honour defines to reach the sections; main.test adds one name.
    std::ofstream(root / "conf/httpd.conf", std::ios::binary)
        << std::string(500, '\n') << "Define SSL\nListen 80\nServerName main.test\nDocumentRoot htdocs\n"
        << "<IfDefine SSL>\nInclude conf/extra/httpd-vhosts.conf\n</IfDefine>\n";

    std::printf("%-8s %10s %12s %12s %16s\n", "sections", "bytes", "list ms", "ssl edit ms", "list us/section");
    for (int sections : {100, 1000, 10000}) {
        const std::string conf = MakeVhosts(sections);
        std::ofstream(root / "conf/extra/httpd-vhosts.conf", std::ios::binary | std::ios::trunc) << conf;
        std::size_t sites = 0;
        const double list = TimeListing(webRoot, repeats, sites);
        // For 100 sections this is 201 names: 100 ServerName, 100 ServerAlias and main.test.
        if (sites != static_cast<std::size_t>(2 * sections + 1)) {
            std::fprintf(stderr, "expected %d site names, got %zu\n", 2 * sections + 1, sites);
            return 1;
        }
        // The in-memory work of the SSL step for a site in the middle.
        const ByteText text = ByteText::FromBytes(conf);
        // For 1,000 sections the site edited is s500.test.
        const std::string wanted = "s" + std::to_string(sections / 2) + ".test";
        const ApacheSslParams p{443, ByteText::FromReal(webRoot + L"conf/sslcert/a.crt"),
                                ByteText::FromReal(webRoot + L"conf/sslcert/a.key"),
                                ByteText::FromReal(webRoot + L"conf/sslcert/a.chain.crt")};
        const double edit = Best(repeats, [&] {
            ApacheConfFile f;
            f.text = text;
            // Rescanning a fresh copy on every run puts the parse inside the timing.
            RescanApacheConfFile(f, ApacheConfTree{});
            for (const ApacheVirtualHost& h : ReadApacheVirtualHosts(f, 80)) {
                if (h.serverName != wanted) continue;
                f.text.Insert(h.end, CreateHttpsSiteNodeText(f.text.Substr(h.begin, h.end - h.begin), p));
                break;
            }
            // Aborts when nothing was inserted, so a missed site cannot pass as a fast edit.
            if (f.text.size() <= text.size()) std::abort();
        });
        // The last column is microseconds per section, e.g. 50 ms over 1,000 sections gives 50.
        std::printf("%-8d %10zu %12.2f %12.2f %16.2f\n", sections, conf.size(), list, edit, list * 1000.0 / sections);
    }

    // Each added comment line is 142 bytes and contains a VirtualHost tag, so only big.test is a
    // real site; the count is printed, not checked.
    std::string big = "<VirtualHost *:80>\nServerName big.test\n</VirtualHost>\n";
    while (big.size() < 10u * 1024 * 1024) big += "# " + std::string(120, '-') + " <VirtualHost *:80>\n";
    std::ofstream(root / "conf/extra/httpd-vhosts.conf", std::ios::binary | std::ios::trunc) << big;
    std::size_t sites = 0;
    const double list = TimeListing(webRoot, repeats, sites);
    std::printf("%-10s %10zu bytes  list %.2f ms, %zu site(s)\n", "10 MB", big.size(), list, sites);
    std::filesystem::remove_all(root);
    return 0;
}
