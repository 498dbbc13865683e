/*
 * Finds the ServerInfo.properties entry of a jar, extracts it into a bounded buffer, and takes the
 * server.number value out of its text. ReadTomcatVersion opens the archive and picks the entry,
 * ReadEntry extracts it, and ParseServerNumber parses it. The last two functions map a version
 * string to the Connector's protocol attribute name and to whether the certificate must go into
 * SSLHostConfig.
 */
#include "deploy/tomcat/TomcatVersion.h"

#include <regex>

#include "common/AnsiConv.h"
#include "common/CompareVersion.h"
#include "common/RunLog.h"
#include "common/Zip.h"
#include "common/ZipArchive.h"

namespace {

// ServerInfo.properties is a few hundred bytes; a larger entry is no such file.
constexpr std::size_t kMaxPropertiesBytes = 64 * 1024;

// The buffer is one byte larger than the limit, so a buffer that fills completely means the entry
// is over the limit. Extraction may arrive in pieces: kZipMoreData adds what was delivered and
// asks for more, and kZipOk trims to the total. For example, a 300-byte entry delivered at once is
// resized to 300.
bool ReadEntry(ZipArchive& zip, int index, std::string& bytes) {
    bytes.assign(kMaxPropertiesBytes + 1, '\0');
    std::size_t filled = 0;
    for (;;) {
        if (filled == bytes.size()) return false;
        std::size_t delivered = 0;
        const int rc = zip.ExtractEntry(index, bytes.data() + filled, bytes.size() - filled, kZipMemory, &delivered);
        if (rc == kZipMoreData) {
            filled += delivered;
        } else if (rc == kZipOk) {
            bytes.resize(filled + delivered);
            return true;
        } else {
            return false;
        }
    }
}

}  // namespace

bool ParseServerNumber(std::string_view properties, std::wstring& version) {
    // "^" at every line start, "." never a line break.
    static const std::regex kLine("(^|\n)[ \t\r\f\v]*server\\.number[^\r\n]*");
    std::match_results<std::string_view::const_iterator> m;
    // A text with no such line leaves version untouched and still answers true.
    if (!std::regex_search(properties.begin(), properties.end(), m, kLine)) return true;
    std::string line = m.str();
    if (!line.empty() && line.front() == '\n') line.erase(0, 1);
    const std::string::size_type eq = line.find('=');
    if (eq == std::string::npos) return false;
    std::string value = line.substr(eq + 1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
    version = AnsiToWide(value);
    return true;
}

bool ReadTomcatVersion(const std::wstring& jarPath, std::wstring& version) {
    ZipArchive zip;
    if (zip.Open(jarPath.c_str(), 0, kZipFileName) != kZipOk) return false;
    int taken = -1;
    // Only the first file entry whose name contains the properties name is tried; the loop breaks
    // after it whether or not it can be found again with content.
    for (int i = 0; i < zip.EntryCount(); ++i) {
        ZipEntry entry;
        if (zip.GetEntry(i, &entry) != kZipOk) continue;
        if (entry.attributes == 0x91 || (entry.attributes & kZipAttrDirectory) != 0) continue;
        if (entry.name.find(L"ServerInfo.properties") == std::wstring::npos) continue;
        ZipEntry found;
        if (zip.FindEntry(entry.name, true, &taken, &found) != kZipOk || found.uncompressedSize == 0) taken = -1;
        break;
    }
    std::string text;
    if (taken < 0 || !ReadEntry(zip, taken, text)) return false;
    return ParseServerNumber(text, version);
}

std::wstring ProtocolsAttrNameFor(const std::wstring& version) {
    return CompareVersion(version, L"6.0.38.0") > 0 ? L"sslEnabledProtocols" : L"sslProtocols";
}

// Because the test is >=, "10.1" itself counts.
bool NeedsSslHostConfig(const std::wstring& version) { return CompareVersion(version, L"10.1") >= 0; }
