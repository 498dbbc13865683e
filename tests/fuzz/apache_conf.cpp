// Fuzzes the Apache httpd configuration reader and the SSL edits with
// arbitrary text: none may crash, hang or read out of bounds, and the section
// ranges must lie inside the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "deploy/apache/ApacheConfScanner.h"
#include "deploy/apache/ApacheConfTree.h"
#include "deploy/apache/ApacheSites.h"
#include "deploy/apache/ApacheSslEdit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ApacheConfFile file;
    file.text = ByteText::FromBytes(std::string_view(reinterpret_cast<const char*>(data), size));
    RescanApacheConfFile(file, ApacheConfTree{});
    for (const ApacheDirective& d : file.scan.directives) {
        if (d.lineBegin > d.nameBegin || d.nameEnd > d.end || d.end > file.text.size()) std::abort();
        for (const ApacheToken& t : d.args) {
            if (t.begin > t.end || t.end > file.text.size()) std::abort();
            (void)ApacheArg(file.text, t);
        }
    }
    std::vector<std::wstring> addrs;
    (void)FindApacheListenAddrs(file, 443, addrs);
    (void)ReadApacheMainServer(file);
    const ApacheSslParams p{443, ByteText::FromBytes("/r/a.crt"), ByteText::FromBytes("/r/a.key"),
                            ByteText::FromBytes("/r/a.chain.crt")};
    for (const ApacheVirtualHost& h : ReadApacheVirtualHosts(file, 80)) {
        if (h.begin > h.end || h.end > file.text.size()) std::abort();
        const ByteText block = file.text.Substr(h.begin, h.end - h.begin);
        (void)AddServerAliasText(CreateHttpsSiteNodeText(block, p), L"www.a.test");
    }
    (void)ConfigMainServerSslText(file.text, p);
    return 0;
}
