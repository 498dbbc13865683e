// Fuzzes the nginx configuration reader and the TLS edits with arbitrary text:
// none may crash, hang or read out of bounds, and the block ranges must lie
// inside the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "deploy/nginx/NginxConfScanner.h"
#include "deploy/nginx/NginxHttpCertificates.h"
#include "deploy/nginx/NginxSiteBlocks.h"
#include "deploy/nginx/NginxSslEdit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const ByteText text = ByteText::FromBytes(std::string_view(reinterpret_cast<const char*>(data), size));

    const NginxConf conf = ScanNginxConf(text);
    for (const NginxDirective& d : conf.directives) {
        if (d.end > text.size() || d.name.end > text.size()) std::abort();
    }
    const auto blocks = ReadNginxServerBlocks(text, conf, 80, 443);
    NginxSslParams p;
    p.crtFilePath = ByteText::FromBytes("/r/conf/sslcert/a.crt");
    p.keyFilePath = ByteText::FromBytes("/r/conf/sslcert/a.key");
    for (const NginxServerBlock& b : blocks) {
        if (b.begin > b.end || b.end > text.size()) std::abort();
        (void)NginxSiteFolder(L"/r/", b);
        const ByteText block = text.Substr(b.begin, b.end - b.begin);
        try {
            ByteText edited = CreateHttpsSiteNodeText(block, p);
            edited = AddServerNameAliasText(edited, L"www.a.test");
            (void)ReplaceLocalListenAddress(edited, L"10.0.0.1");
        } catch (const std::exception&) {
            // An unclosed block is refused with an error; that is fine.
        }
    }
    // The same text as a main file and as one included into the http block.
    for (const int depth : {1, 0}) {
        const std::vector<NginxConfFile> tree{NginxConfFile{L"/r/conf/nginx.conf", text, text, depth, {}}};
        for (const NginxHttpCertificate& c : NginxHttpLevelCertificates(tree)) {
            if (c.at >= text.size()) std::abort();
        }
    }
    (void)EnsureHashBucketSizeText(text);
    try {
        (void)InsertInputSiteBlock(text, ByteText::FromBytes("\n\tserver{ }\n"));
    } catch (const std::exception&) {
    }
    return 0;
}
