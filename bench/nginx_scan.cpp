// Times the nginx site listing and the TLS edit of one site for configurations
// of 100, 1,000 and 10,000 server blocks, and reads a 10 MB configuration and
// one with a 1 MB line. Prints one line per figure.
//
//   bench_nginx_scan [repeats]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "BenchTiming.h"
#include "common/Utf8Conv.h"
#include "deploy/nginx/KeltoNginx.h"
#include "deploy/nginx/NginxConfScanner.h"
#include "deploy/nginx/NginxSiteBlocks.h"
#include "deploy/nginx/NginxSslEdit.h"
#include "support/KeltoTestAccess.h"

namespace {

using bench::Best;

// A configurator on a prepared root, as discovery would leave it.
class BenchNginx : public KeltoNginx {
public:
    explicit BenchNginx(const std::wstring& root) { StateOf(*this).webRoot = root; }
};

std::string MakeConf(int blocks) {
    std::string s = "worker_processes 1;\nevents { worker_connections 1024; }\nhttp {\n"
                    "    include mime.types;\n    upstream app { server 127.0.0.1:9000; }\n";
    for (int i = 0; i < blocks; ++i) {
        const std::string n = std::to_string(i);
        s += "\n    # site " + n + " { with a brace in a comment\n"
             "    server {\n        listen       80;\n"
             "        server_name  s" + n + ".test www.s" + n + ".test;\n"
             "        location / {\n            root   html/s" + n + ";\n"
             "            index  index.html index.htm;\n        }\n"
             "        location /api { proxy_pass http://app; return 200 '}'; }\n    }\n";
    }
    return s + "}\n";
}

// Best time of listing the sites of root's conf/nginx.conf; sites receives
// the number of site names.
double TimeListing(const std::wstring& webRoot, int repeats, std::size_t& sites) {
    return Best(repeats, [&] {
        BenchNginx k(webRoot);
        SiteAddrList addrs;
        k.GetSitesInfo(addrs);
        sites = addrs.size();
    });
}

}  // namespace

int main(int argc, char** argv) {
    const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    char tmpl[] = "/tmp/bench-nginx-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    const std::filesystem::path root(tmpl);
    std::filesystem::create_directories(root / "conf");
    const std::wstring webRoot = Utf8ToWide(root.string() + "/");

    std::printf("%-8s %10s %12s %12s %14s\n", "blocks", "bytes", "list ms", "ssl edit ms", "list us/block");
    for (int blocks : {100, 1000, 10000}) {
        const std::string conf = MakeConf(blocks);
        std::ofstream(root / "conf/nginx.conf", std::ios::binary) << conf;
        std::size_t sites = 0;
        const double list = TimeListing(webRoot, repeats, sites);
        if (sites != static_cast<std::size_t>(2 * blocks)) {
            std::fprintf(stderr, "expected %d site names, got %zu\n", 2 * blocks, sites);
            return 1;
        }
        // The in-memory work of the TLS step for a site in the middle: read
        // the blocks, make the TLS copy, put it after the block, make sure of
        // the hash bucket size.
        const ByteText text = ByteText::FromBytes(conf);
        const std::wstring wanted = L"s" + std::to_wstring(blocks / 2) + L".test";
        NginxSslParams p;
        p.crtFilePath = ByteText::FromReal(webRoot + L"conf/sslcert/" + wanted + L".crt");
        p.keyFilePath = ByteText::FromReal(webRoot + L"conf/sslcert/" + wanted + L".key");
        const double edit = Best(repeats, [&] {
            ByteText t = text;
            auto found = ReadNginxServerBlocks(t, ScanNginxConf(t), 80, 443);
            std::vector<const NginxServerBlock*> all;
            for (const auto& b : found) all.push_back(&b);
            const int chosen = ChooseNginxBlockFor(all, wanted);
            if (chosen >= 0) {
                const NginxServerBlock& b = found[static_cast<std::size_t>(chosen)];
                t.Insert(b.end, CreateHttpsSiteNodeText(t.Substr(b.begin, b.end - b.begin), p));
            }
            t = EnsureHashBucketSizeText(t);
            if (t.size() <= text.size()) std::abort();
        });
        std::printf("%-8d %10zu %12.2f %12.2f %14.2f\n", blocks, conf.size(), list, edit,
                    list * 1000.0 / blocks);
    }

    // Outsized inputs: a 10 MB configuration of comments around one site, and
    // one whose only site carries a 1 MB line.
    std::string big = "http {\n  server { listen 80; server_name big.test; }\n";
    while (big.size() < 10u * 1024 * 1024) big += "  # " + std::string(120, '-') + " {\n";
    big += "}\n";
    std::string longLine = "http {\n  server { listen 80; server_name long.test;\n    add_header X '" +
                           std::string(1024 * 1024, 'x') + "';\n  }\n}\n";
    for (auto [name, conf] : {std::pair{"10 MB", &big}, std::pair{"1 MB line", &longLine}}) {
        std::ofstream(root / "conf/nginx.conf", std::ios::binary | std::ios::trunc) << *conf;
        std::size_t sites = 0;
        const double list = TimeListing(webRoot, repeats, sites);
        std::printf("%-10s %10zu bytes  list %.2f ms, %zu site(s)\n", name, conf->size(), list, sites);
    }
    std::filesystem::remove_all(root);
    return 0;
}
