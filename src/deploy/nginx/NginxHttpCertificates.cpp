/*
 * Gathers, in tree order, the ssl_certificate lines that stand at the http level of each file. It
 * scans each file's edited text, so changes made so far are seen. Files with a negative siteDepth
 * are skipped. A directive counts only at its file's siteDepth and, at depth 1, only when its
 * parent is the top-level http block.
 */
#include "deploy/nginx/NginxHttpCertificates.h"

#include "deploy/nginx/NginxConfScanner.h"

std::vector<NginxHttpCertificate> NginxHttpLevelCertificates(const std::vector<NginxConfFile>& files) {
    std::vector<NginxHttpCertificate> found;
    for (std::size_t f = 0; f < files.size(); ++f) {
        const NginxConfFile& file = files[f];
        if (file.siteDepth < 0) continue;
        const NginxConf conf = ScanNginxConf(file.text);
        for (const NginxDirective& d : conf.directives) {
            if (d.isBlock || d.depth != file.siteDepth || !NginxNameIs(file.text, d, "ssl_certificate")) continue;
            // At depth 1 only the http block's own lines count; a file
            // included into the http block stands at its level.
            if (file.siteDepth == 1) {
                const NginxDirective& parent = conf.directives[static_cast<std::size_t>(d.parent)];
                if (parent.depth != 0 || !NginxNameIs(file.text, parent, "http")) continue;
            }
            // A directive with no argument still counts, with an empty value.
            found.push_back({f, d.name.begin, NginxDirectiveText(file.text, d),
                             d.argCount > 0 ? NginxArg(file.text, conf, d, 0) : ByteText()});
        }
    }
    return found;
}

bool NginxCertificateIsVariable(const ByteText& value) { return value.Bytes().find('$') != std::string::npos; }
