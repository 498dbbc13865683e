/*
 * Gives the XML tests a private temporary folder that is deleted with all its contents when the
 * XmlTempDir is destroyed. It also provides whole-file binary reads, truncating binary writes and
 * paths to fixtures under the source tree's tests/common/xml_fixtures folder.
 */
#pragma once
// Temporary folders and byte-exact file access for the XML document tests.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

class XmlTempDir {
public:
    XmlTempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "xmltest.XXXXXX").string();
        // If mkdtemp fails, path_ stays empty: the destructor then removes nothing, and File
        // returns paths that start with "/".
        if (mkdtemp(pattern.data())) path_ = pattern;
    }
    ~XmlTempDir() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    // Copying is deleted so that two objects never both remove the same folder.
    XmlTempDir(const XmlTempDir&) = delete;
    XmlTempDir& operator=(const XmlTempDir&) = delete;
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string XmlFixture(const std::string& name) {
    return std::string(VANTREO_SOURCE_DIR) + "/tests/common/xml_fixtures/" + name;
}
