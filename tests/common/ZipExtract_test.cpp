// Extraction of ZIP entries to files and descriptors, and names that try to
// leave the folder they are extracted into.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include "ZipTestUtil.h"
#include "common/Utf8Conv.h"

using namespace ziptest;
namespace fs = std::filesystem;

namespace {

// Runs each test in a fresh folder "<tmp>/base" (the archive's base folder),
// so anything written beside it is an escape.
class ZipExtract : public ::testing::Test {
protected:
    // mkdtemp fills in the XXXXXX with a unique suffix. The working folder then becomes base_, so
    // entry names used as relative targets resolve inside it. old_ keeps the previous folder so
    // TearDown can return to it.
    void SetUp() override {
        std::string t = (fs::temp_directory_path() / "vantreo-zipx-XXXXXX").string();
        root_ = mkdtemp(t.data());
        base_ = root_ / "base";
        fs::create_directory(base_);
        old_ = fs::current_path();
        fs::current_path(base_);
    }
    void TearDown() override {
        fs::current_path(old_);
        // Owner rights are added back to root_ before remove_all, so the cleanup can list and
        // delete what the tests left there.
        fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add);
        fs::remove_all(root_);
    }
    ZipHandlePtr Open(const std::string& fixture) {
        // ZipOpen with kZipFileName takes a wide path, so the UTF-8 fixture path is converted
        // first; the size argument is 0 for this kind.
        return ZipHandlePtr(ZipOpen(Utf8ToWide(Fixture(fixture).string()).c_str(), 0, kZipFileName));
    }
    std::vector<std::string> Tree(const fs::path& dir) {
        std::vector<std::string> all;
        // Paths are made relative to dir and sorted, so comparisons with an expected list do not
        // depend on walk order. Symbolic links to folders are listed but not entered, because the
        // iterator's default options do not follow them.
        for (const auto& e : fs::recursive_directory_iterator(dir)) all.push_back(fs::relative(e.path(), dir).string());
        std::sort(all.begin(), all.end());
        return all;
    }

    fs::path root_, base_, old_;
};

// Returns the index ZipFindEntry stores, matching case exactly. If the lookup fails, it returns
// whatever index then holds (-1 before the call) and records a test failure that names the entry.
int Find(ZipHandle* h, const wchar_t* name, ZipEntry* e) {
    int index = -1;
    EXPECT_EQ(ZipFindEntry(h, name, false, &index, e), kZipOk) << WideToUtf8(name);
    return index;
}

}  // namespace

TEST_F(ZipExtract, EveryEntryToAFileBelowTheBaseFolder) {
    ZipHandlePtr h = Open("infozip.zip");
    ASSERT_TRUE(h);
    ZipEntry e;
    // Index -1 asks for the archive summary, whose index field holds the entry count; that count
    // bounds the loop.
    ASSERT_EQ(ZipGetEntry(h.get(), -1, &e), kZipOk);
    for (int i = 0; i < e.index; ++i) {
        ZipEntry entry;
        ASSERT_EQ(ZipGetEntry(h.get(), i, &entry), kZipOk);
        // Relative targets and absolute ones inside the base folder both work.
        std::wstring target = i % 2 ? entry.name : Utf8ToWide(base_.string()) + L"/" + entry.name;
        EXPECT_EQ(ZipExtractEntry(h.get(), i, target.data(), 0, kZipFileName), kZipOk) << WideToUtf8(entry.name);
    }
    // The expected tree includes folders created for nested names as well as the files. The two
    // non-ASCII names are UTF-8 bytes.
    EXPECT_EQ(Tree(base_), (std::vector<std::string>{"dir", "dir/a.txt", "dir/empty", "dir/sub", "dir/sub/rand.bin",
                                                     "empty.txt", "readonly.txt", "\xe4\xb8\xad\xe6\x96\x87-gbk.txt",
                                                     "\xe4\xb8\xad\xe6\x96\x87.txt"}));
    EXPECT_EQ(ReadBytes(base_ / "dir/a.txt").substr(0, 10), "line 0 of ");
    EXPECT_EQ(fs::file_size(base_ / "dir/sub/rand.bin"), 5000u);
    EXPECT_EQ(ReadBytes(base_ / "\xe4\xb8\xad\xe6\x96\x87-gbk.txt"), "gbk name\n");
    struct stat st{};
    ASSERT_EQ(stat((base_ / "dir/a.txt").c_str(), &st), 0);
    // The modification time and permission bits come from the archive entry: a.txt gets mtime
    // 1700000000 and mode 0644, and readonly.txt keeps 0444.
    EXPECT_EQ(st.st_mtime, 1700000000);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_EQ(stat((base_ / "readonly.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0444u);
}

TEST_F(ZipExtract, ToAnOpenDescriptor) {
    ZipHandlePtr h = Open("python-stream.zip");
    ASSERT_TRUE(h);
    ZipEntry e;
    int index = Find(h.get(), L"streamed/deflated.txt", &e);
    // The descriptor already holds five bytes and its offset sits after them. The expected size of
    // 5 plus the entry size, and the "keep:" prefix, show that the entry is written at that offset
    // with no truncation.
    int fd = open((base_ / "out").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "keep:", 5), 5);
    EXPECT_EQ(ZipExtractEntry(h.get(), index, &fd, 0, kZipHandle), kZipOk);
    close(fd);
    std::string out = ReadBytes(base_ / "out");
    EXPECT_EQ(out.size(), 5 + e.uncompressedSize);
    EXPECT_EQ(out.substr(0, 19), "keep:python line 0\n");

    int readOnly = open((base_ / "out").c_str(), O_RDONLY | O_CLOEXEC);
    // The same file opened read-only makes the write fail with kZipWriteFailed.
    EXPECT_EQ(ZipExtractEntry(h.get(), index, &readOnly, 0, kZipHandle), kZipWriteFailed);
    close(readOnly);
}

// Entries named to climb out of the folder are refused and write nothing,
// neither outside nor inside; a harmless name beside them still extracts.
TEST_F(ZipExtract, NamesThatLeaveTheFolderWriteNothing) {
    ZipHandlePtr h = Open("escape.zip");
    ASSERT_TRUE(h);
    ZipEntry all;
    ASSERT_EQ(ZipGetEntry(h.get(), -1, &all), kZipOk);
    int extracted = 0;
    for (int i = 0; i < all.index; ++i) {
        ZipEntry e;
        ASSERT_EQ(ZipGetEntry(h.get(), i, &e), kZipOk);
        // Each entry is extracted under its own stored name, relative to base_. kZipNoFile is the
        // code for every refused name.
        int rc = ZipExtractEntry(h.get(), i, e.name.data(), 0, kZipFileName);
        if (e.name == L"safe/inner.txt") {
            EXPECT_EQ(rc, kZipOk);
            ++extracted;
        } else {
            EXPECT_EQ(rc, kZipNoFile) << WideToUtf8(e.name);
        }
    }
    EXPECT_EQ(extracted, 1);
    EXPECT_EQ(Tree(root_), (std::vector<std::string>{"base", "base/safe", "base/safe/inner.txt"}));
    // A refused absolute name must not have created "/x" at the filesystem root either.
    EXPECT_FALSE(fs::exists("/x"));
    // Targets given by the caller follow the same rule.
    ZipEntry e;
    int safe = Find(h.get(), L"safe/inner.txt", &e);
    // The targets are, in order: a parent climb, a climb written with backslashes, a
    // drive-relative form, an absolute path beside base, and an empty name. Each must be refused
    // with kZipNoFile.
    for (std::wstring target : std::vector<std::wstring>{L"../out.txt", L"sub\\..\\..\\out.txt", L"C:out.txt",
                                Utf8ToWide((root_ / "out.txt").string()), std::wstring(L"")}) {
        EXPECT_EQ(ZipExtractEntry(h.get(), safe, target.data(), 0, kZipFileName), kZipNoFile) << WideToUtf8(target);
    }
    EXPECT_EQ(Tree(root_), (std::vector<std::string>{"base", "base/safe", "base/safe/inner.txt"}));
}

TEST_F(ZipExtract, FolderEntriesCreateTheirFolders) {
    ZipHandlePtr h = Open("attributes.zip");
    ASSERT_TRUE(h);
    ZipEntry e;
    int folder = Find(h.get(), L"unix-folder/", &e);
    std::wstring ignored = L"anything";
    // For a folder entry the target text is not used; the folder is created under its entry name
    // inside base_.
    EXPECT_EQ(ZipExtractEntry(h.get(), folder, ignored.data(), 0, kZipFileName), kZipOk);
    EXPECT_TRUE(fs::is_directory(base_ / "unix-folder"));
    int fd = open((base_ / "f").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    // Extracting a folder entry to a descriptor succeeds and writes no bytes, so the file stays
    // empty.
    EXPECT_EQ(ZipExtractEntry(h.get(), folder, &fd, 0, kZipHandle), kZipOk);
    close(fd);
    EXPECT_EQ(fs::file_size(base_ / "f"), 0u);
}

// A corrupt entry is reported and leaves no file that looks complete.
TEST_F(ZipExtract, CorruptEntryLeavesNoFile) {
    std::string bytes = ReadBytes(Fixture("python.zip"));
    bytes[80] ^= 0x20;  // inside the first (stored) entry's data
    ZipHandlePtr h(ZipOpen(bytes.data(), bytes.size(), kZipMemory));
    ASSERT_TRUE(h);
    std::wstring target = L"stored.txt";
    // The stored entry fails with kZipWriteFailed and no stored.txt remains. Entry 1 in the same
    // handle still extracts fully, to 4690 bytes.
    EXPECT_EQ(ZipExtractEntry(h.get(), 0, target.data(), 0, kZipFileName), kZipWriteFailed);
    EXPECT_FALSE(fs::exists(base_ / "stored.txt"));
    target = L"deflated.txt";
    EXPECT_EQ(ZipExtractEntry(h.get(), 1, target.data(), 0, kZipFileName), kZipOk);
    EXPECT_EQ(fs::file_size(base_ / "deflated.txt"), 4690u);
}

namespace {

// Writes an archive of the given entries (a name ending in "/" is a folder)
// with libzip, the independent writer.
bool WriteArchive(const fs::path& path, const std::vector<std::string>& names) {
    int error = 0;
    // ZIP_TRUNCATE replaces any older file at path. Entries are only written to disk by zip_close.
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!archive) return false;
    static const char content[] = "payload";
    for (const std::string& name : names) {
        // Names ending in '/' become folder entries through zip_dir_add. On failure the archive is
        // discarded, so no partial file is written.
        if (name.back() == '/') {
            if (zip_dir_add(archive, name.c_str(), ZIP_FL_ENC_UTF_8) < 0) return zip_discard(archive), false;
            continue;
        }
        // sizeof content - 1 leaves out the terminating NUL, so each file holds the 7 bytes
        // "payload". The final 0 tells libzip not to free this static buffer.
        zip_source_t* source = zip_source_buffer(archive, content, sizeof content - 1, 0);
        if (!source || zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8) < 0) {
            zip_source_free(source);
            zip_discard(archive);
            return false;
        }
    }
    // zip_close writes the archive; a nonzero result means the file could not be produced.
    return zip_close(archive) == 0;
}

}  // namespace

// A symbolic link inside the base folder (planted, or part of the tree) never
// carries an extracted file or folder out of it.
TEST_F(ZipExtract, LinksInTheTreeAreNotFollowedOut) {
    const fs::path outside = root_ / "outside";
    fs::create_directory(outside);
    // One link to outside sits directly in base_ and one sits a level deeper, so both a first and
    // a later path component are tested.
    fs::create_directory_symlink(outside, base_ / "link");
    fs::create_directories(base_ / "deep");
    fs::create_directory_symlink(outside, base_ / "deep" / "link");
    struct {
        std::string name;
        int rc;
    } cases[] = {
        {"link/x", kZipNoFile},
        {"link/sub/", kZipNoFile},
        {"link/sub/y", kZipNoFile},
        {"deep/link/x", kZipNoFile},
        {"./link/x", kZipNoFile},
        {"real/x", kZipOk},
        {"./dot/x", kZipOk},
        {"new/folder/", kZipOk},
    };
    std::vector<std::string> names;
    for (const auto& c : cases) names.push_back(c.name);
    ASSERT_TRUE(WriteArchive(root_ / "links.zip", names));
    // The archive built by libzip is opened by name, the same way as the fixtures.
    ZipHandlePtr h(ZipOpen(Utf8ToWide((root_ / "links.zip").string()).c_str(), 0, kZipFileName));
    ASSERT_TRUE(h);
    for (const auto& c : cases) {
        ZipEntry e;
        const int index = Find(h.get(), Utf8ToWide(c.name).c_str(), &e);
        ASSERT_GE(index, 0) << c.name;
        EXPECT_EQ(ZipExtractEntry(h.get(), index, e.name.data(), 0, kZipFileName), c.rc) << c.name;
    }
    // Targets the caller names, relative or absolute, follow the same rule.
    ZipEntry e;
    const int real = Find(h.get(), L"real/x", &e);
    // Caller targets that pass through a link are refused, whether relative to base_, absolute
    // through base_/link, or through the nested link.
    for (const fs::path& target : {fs::path("link/by-caller"), base_ / "link" / "absolute", base_ / "deep/link/z"}) {
        std::wstring name = Utf8ToWide(target.string());
        EXPECT_EQ(ZipExtractEntry(h.get(), real, name.data(), 0, kZipFileName), kZipNoFile) << target;
    }
    // Besides outside staying empty, the files read back as "payload" show that the allowed
    // entries really were written.
    EXPECT_TRUE(fs::is_empty(outside)) << "written outside the base folder";
    EXPECT_EQ(ReadBytes(base_ / "real/x"), "payload");
    EXPECT_EQ(ReadBytes(base_ / "dot/x"), "payload");
    EXPECT_TRUE(fs::is_directory(base_ / "new/folder"));
    EXPECT_TRUE(fs::is_symlink(base_ / "link")) << "the link itself is left as it was";
}
