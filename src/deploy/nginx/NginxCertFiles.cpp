/*
 * Picks a certificate base name that no line in use already mentions, and joins a certificate's
 * PEM text with its chain into the one text that a full-chain file holds.
 */
#include "deploy/nginx/NginxCertFiles.h"

std::wstring MakeUniqueCertNameFrom(const std::wstring& base,
                                    const std::vector<std::wstring>& certLinesInUse) {
    for (unsigned n = 0;; ++n) {
        std::wstring candidate = n == 0 ? base : base + L"(" + std::to_wstring(n) + L")";
        bool used = false;
        for (const std::wstring& line : certLinesInUse) {
            if (line.find(candidate + L".crt") != std::wstring::npos ||
                line.find(candidate + L".key") != std::wstring::npos) {
                used = true;
                break;
            }
        }
        if (!used) return candidate;
    }
}

std::string JoinCertAndChain(std::string_view certPem, std::string_view chainPem) {
    std::string out(certPem);
    // For example, a certificate ending in "-----" with a non-empty chain gets one "\n" between
    // them; an empty chain adds nothing.
    if (!out.empty() && out.back() != '\n' && !chainPem.empty()) out += '\n';
    out += chainPem;
    return out;
}
