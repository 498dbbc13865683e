// Fuzzes the nginx configuration reader and the TLS edits with arbitrary text:
// none may crash, hang or read out of bounds, and the block ranges must lie
// inside the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "deploy/nginx/NginxConfScanner.h"
#include "deploy/nginx/NginxSiteBlocks.h"
#include "deploy/nginx/NginxSslEdit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::wstring text;
    text.reserve(size);
    for (size_t i = 0; i < size; ++i) text.push_back(static_cast<wchar_t>(data[i]));

    const NginxConf conf = ScanNginxConf(text);
    for (const NginxDirective& d : conf.directives) {
        if (d.end > text.size() || d.name.end > text.size()) std::abort();
    }
    const auto blocks = ReadNginxServerBlocks(text, conf, 80, 443);
    NginxSslParams p;
    p.crtFilePath = L"/r/conf/sslcert/a.crt";
    p.keyFilePath = L"/r/conf/sslcert/a.key";
    for (const NginxServerBlock& b : blocks) {
        if (b.begin > b.end || b.end > text.size()) std::abort();
        (void)NginxSiteFolder(L"/r/", b);
        const std::wstring block = text.substr(b.begin, b.end - b.begin);
        try {
            std::wstring edited = CreateHttpsSiteNodeText(block, p);
            edited = AddServerNameAliasText(edited, L"www.a.test");
            (void)ReplaceLocalListenAddress(edited, L"10.0.0.1");
        } catch (const std::exception&) {
            // An unclosed block is refused with an error; that is fine.
        }
    }
    (void)EnsureHashBucketSizeText(text);
    try {
        (void)InsertInputSiteBlock(text, L"\n\tserver{ }\n");
    } catch (const std::exception&) {
    }
    return 0;
}
