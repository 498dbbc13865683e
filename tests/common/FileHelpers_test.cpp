/*
 * Exercises the file helpers on files built inside a TempDir: byte and text reads and writes,
 * shell-style copy and delete, and recursive folder copy and removal. ByteText holds file content
 * as the bytes read. FromReal and ToReal convert wide text to and from UTF-8 only where program
 * text is joined in, so the surrounding bytes are written back unchanged. Cases that depend on
 * permissions run in a child after BecomeUnprivileged, because root bypasses permission checks.
 * Links that point out of a tree check that nothing outside it is touched.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstring>

#include "FoundationTestUtil.h"
#include "common/DirTree.h"
#include "common/ExceptionEx.h"
#include "common/FileIo.h"
#include "common/ShellFile.h"

namespace {

using namespace foundation_test;

// A folder path well past 260 characters, created level by level.
std::string MakeDeepFolder(const std::string& base) {
    // Eight levels of 40-letter names add 8 × 41 = 328 characters to base, which puts the path
    // past the 300 asserted in LongPathsAreNotCut. The mkdir results are not checked.
    std::string path = base;
    for (int i = 0; i < 8; ++i) {
        path += "/" + std::string(40, static_cast<char>('a' + i));
        mkdir(path.c_str(), 0755);
    }
    return path;
}

// Each byte value from 0 to 255 once, including NUL and bytes that are not valid UTF-8.
std::string AllBytes() {
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
    return bytes;
}

TEST(FileIoTest, ReadFileBytes) {
    TempDir dir;
    WriteFile(dir / "bin", AllBytes());
    // Starting from "stale" shows that a successful read replaces the buffer and that a failed
    // read leaves it empty.
    std::string bytes = "stale";
    EXPECT_TRUE(ReadFileBytes(dir / "bin", bytes));
    EXPECT_EQ(bytes, AllBytes());
    // Files under /proc report size 0 yet yield content when read, so the read cannot rely on the
    // size reported by the file system.
    EXPECT_TRUE(ReadFileBytes(std::wstring(L"/proc/self/stat"), bytes));  // size 0 on disk, content when read
    EXPECT_FALSE(bytes.empty());
    // A FIFO would block for a writer, a device never end: neither is read.
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    for (const std::string& bad : {dir / "missing", dir.Path(), dir / "fifo", std::string("/dev/zero")}) {
        EXPECT_FALSE(ReadFileBytes(bad, bytes)) << bad;
        EXPECT_TRUE(bytes.empty());
    }
    // The third argument caps the size: the 256-byte file is refused at 255 and read at 256.
    EXPECT_FALSE(ReadFileBytes(dir / "bin", bytes, 255));
    EXPECT_TRUE(ReadFileBytes(dir / "bin", bytes, 256));
}

TEST(FileIoTest, TextRoundTripKeepsEveryByte) {
    TempDir dir;
    const std::string cases[] = {
        AllBytes(),
        "server {\n    listen 80;\n}\n",        // line feeds only stay line feeds
        "Listen 80\r\nServerName x\r\n",          // and CR LF stays CR LF
        "root /srv/\xE7\xBD\x91\xE7\xAB\x99;\n",  // UTF-8 passes through untouched
        "",
    };
    for (const std::string& bytes : cases) {
        WriteFile(dir / "in", bytes);
        ByteText text = ByteText::FromBytes("stale");
        ASSERT_TRUE(ReadTextFile(dir / "in", text));
        // Equal sizes show that no line endings were converted on the way in.
        ASSERT_EQ(text.size(), bytes.size());
        WriteTextFile(text, dir / "out");
        EXPECT_EQ(ReadFile(dir / "out"), bytes);
    }
    ByteText text = ByteText::FromBytes("stale");
    EXPECT_FALSE(ReadTextFile(std::wstring(L"/nonexistent/x.conf"), text));
    EXPECT_TRUE(text.empty());
}

// A path the program puts into a configuration file reaches it as UTF-8,
// whatever its characters, and the bytes around it stay exactly as read (here
// a Latin-1 comment that is not UTF-8).
TEST(FileIoTest, RealTextJoinsByteTextAsUtf8) {
    TempDir dir;
    const std::string before = "# r\xE9glages\nserver {\n";
    const std::string after = "}\n";
    struct {
        std::wstring path;
        std::string bytes;
    } cases[] = {
        {L"/srv/www", "/srv/www"},
        {L"/srv/caf\u00E9", "/srv/caf\xC3\xA9"},          // U+00E9 fits one byte, yet goes out as UTF-8
        {L"/srv/\u00FF\u0080", "/srv/\xC3\xBF\xC2\x80"},
        {L"/srv/\u4E2D\u6587", "/srv/\xE4\xB8\xAD\xE6\x96\x87"},
        {L"/srv/\U0001F600", "/srv/\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) {
        WriteFile(dir / "site.conf", before + after);
        ByteText text;
        ASSERT_TRUE(ReadTextFile(dir / "site.conf", text));
        // The new line goes in front of the first '}', between the untouched Latin-1 header and
        // the closing brace.
        const std::size_t at = text.Bytes().find('}');
        ASSERT_NE(at, std::string::npos);
        text.Insert(at, ByteText::FromReal(L"    root ") + ByteText::FromReal(c.path) + ByteText::FromReal(L";\n"));
        WriteTextFile(text, Wide(dir.Path()) + L"/site.conf");
        EXPECT_EQ(ReadFile(dir / "site.conf"), before + "    root " + c.bytes + ";\n" + after);
        // Read back, the value is the path again.
        ByteText back;
        ASSERT_TRUE(ReadTextFile(dir / "site.conf", back));
        // Adding 5 skips the "root " prefix, so the substring runs from the value to the ';'.
        const std::size_t root = back.Bytes().find("root ") + 5;
        EXPECT_EQ(back.Substr(root, back.Bytes().find(';', root) - root).ToReal(), c.path);
    }
    EXPECT_EQ(ByteText::FromBytes(AllBytes()).Bytes(), AllBytes());
    ByteText text = ByteText::FromBytes("stale");
    EXPECT_FALSE(ReadTextFile(std::string("/nonexistent/x.conf"), text));
    EXPECT_TRUE(text.empty());
}

TEST(FileIoTest, WriteTextFileReportsFailureAndKeepsTheMode) {
    TempDir dir;
    EXPECT_THROW(WriteTextFile(ByteText::FromBytes("x"), dir / "missing/folder/f.conf"), ExceptionEx);
    WriteFile(dir / "kept.conf", "old");
    chmod((dir / "kept.conf").c_str(), 0600);
    // Writing over an existing 0600 file keeps that mode.
    WriteTextFile(ByteText::FromBytes("new"), dir / "kept.conf");
    EXPECT_EQ(ReadFile(dir / "kept.conf"), "new");
    EXPECT_EQ(ModeOf(dir / "kept.conf"), 0600u);
}

TEST(FileIoTest, LongPathsAreNotCut) {
    TempDir dir;
    const std::string deep = MakeDeepFolder(dir.Path());
    ASSERT_GT(deep.size(), 300u);
    WriteTextFile(ByteText::FromBytes("deep"), deep + "/f.conf");
    ByteText text;
    EXPECT_TRUE(ReadTextFile(deep + "/f.conf", text));
    EXPECT_EQ(text, "deep");
    EXPECT_TRUE(ShellCopyFile(deep + "/f.conf", deep + "/g.conf"));
    EXPECT_EQ(ReadFile(deep + "/g.conf"), "deep");
    EXPECT_TRUE(ShellDeleteFile(deep + "/g.conf"));
    // Removing the first 40-letter level removes the whole deep chain beneath it.
    EXPECT_TRUE(RemoveDirRecursive(dir / std::string(40, 'a')));
    EXPECT_FALSE(Exists(deep));
}

TEST(ShellFileTest, CopyFile) {
    TempDir dir;
    WriteFile(dir / "prog", "#!/bin/sh\n");
    chmod((dir / "prog").c_str(), 0755);
    WriteFile(dir / "target", "old and longer");
    // The read-only target is replaced, and the result takes the source's 0755 mode.
    chmod((dir / "target").c_str(), 0444);  // a read-only target is replaced as well
    mkdir((dir / "into").c_str(), 0755);
    EXPECT_TRUE(ShellCopyFile(dir / "prog", dir / "target"));
    EXPECT_EQ(ReadFile(dir / "target"), "#!/bin/sh\n");
    EXPECT_EQ(ModeOf(dir / "target"), 0755u);
    // When the destination is a folder, the file is copied into it under its own name.
    EXPECT_TRUE(ShellCopyFile(Wide(dir.Path()) + L"/prog",
                              Wide(dir.Path()) + L"/into"));
    EXPECT_EQ(ReadFile(dir / "into/prog"), "#!/bin/sh\n");
    // Failures are reported, never taken for success.
    EXPECT_FALSE(ShellCopyFile(dir / "missing", dir / "x"));
    EXPECT_FALSE(ShellCopyFile(dir / "prog", dir / "no/such/folder/prog"));
    EXPECT_FALSE(ShellCopyFile("", dir / "x"));
}

TEST(ShellFileTest, CopyIntoAFolderWithoutWritePermissionFails) {
    TempDir dir;
    WriteFile(dir / "src", "data");
    chmod((dir / "src").c_str(), 0644);
    mkdir((dir / "ro").c_str(), 0755);
    WriteFile(dir / "ro/src", "before");
    chmod((dir / "ro/src").c_str(), 0666);
    chmod((dir / "ro").c_str(), 0555);
    // The child returns 0 when the copy reports failure and 1 when it claims success. The parent
    // also checks that the target's content is unchanged.
    int code = RunInChild([&] {
        if (!foundation_test::BecomeUnprivileged()) return 10;
        return ShellCopyFile(dir / "src", dir / "ro/src") ? 1 : 0;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(ReadFile(dir / "ro/src"), "before");
    chmod((dir / "ro").c_str(), 0755);
}

TEST(ShellFileTest, DeleteFile) {
    TempDir dir;
    WriteFile(dir / "outside", "keep me");
    WriteFile(dir / "plain", "x");
    chmod((dir / "plain").c_str(), 0444);
    ASSERT_EQ(symlink((dir / "outside").c_str(), (dir / "link").c_str()), 0);
    mkdir((dir / "tree").c_str(), 0755);
    WriteFile(dir / "tree/f", "x");
    struct Case {
        std::string path;
        bool ok;
    } cases[] = {
        {dir / "plain", true},
        {dir / "link", true},  // the link goes, not what it points to
        {dir / "tree", true},
        {dir / "missing", false},
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ShellDeleteFile(c.path), c.ok) << c.path;
        // The empty path has nothing to check for existence afterwards.
        if (!c.path.empty()) {
            EXPECT_FALSE(Exists(c.path)) << c.path;
        }
    }
    EXPECT_EQ(ReadFile(dir / "outside"), "keep me");
}

TEST(DirTreeTest, IsDotEntry) {
    struct Case {
        const char* name;
        bool dot;
    } cases[] = {{".", true}, {"..", true}, {"...", false}, {".conf", false}, {"", false}, {"a.", false}};
    for (const Case& c : cases) {
        EXPECT_EQ(IsDotEntry(std::string_view(c.name)), c.dot) << c.name;
        std::wstring wide(c.name, c.name + std::strlen(c.name));
        EXPECT_EQ(IsDotEntry(std::wstring_view(wide)), c.dot) << c.name;
    }
}

// A tree with a read-only file, a folder without write permission, and links
// that point out of the tree.
void MakeTree(const std::string& root, const std::string& outside) {
    // The locked folder is made read-only last, because after the chmod no entry can be created in
    // it.
    mkdir(root.c_str(), 0755);
    mkdir((root + "/sub").c_str(), 0755);
    mkdir((root + "/sub/deeper").c_str(), 0750);
    WriteFile(root + "/top.txt", "top");
    WriteFile(root + "/sub/ro.txt", "read-only");
    chmod((root + "/sub/ro.txt").c_str(), 0444);
    WriteFile(root + "/sub/deeper/run.sh", "#!/bin/sh\n");
    chmod((root + "/sub/deeper/run.sh").c_str(), 0700);
    symlink(outside.c_str(), (root + "/sub/out-dir").c_str());
    symlink((outside + "/precious").c_str(), (root + "/out-file").c_str());
    mkdir((root + "/locked").c_str(), 0755);
    WriteFile(root + "/locked/inner", "x");
    chmod((root + "/locked").c_str(), 0555);
}

void MakeOutside(const std::string& outside) {
    mkdir(outside.c_str(), 0755);
    WriteFile(outside + "/precious", "do not touch");
}

TEST(DirTreeTest, RemoveDirRecursiveStaysInsideTheTree) {
    TempDir dir;
    MakeOutside(dir / "outside");
    MakeTree(dir / "tree", dir / "outside");
    EXPECT_TRUE(RemoveDirRecursive(dir / "tree"));
    EXPECT_FALSE(Exists(dir / "tree"));
    EXPECT_EQ(ReadFile(dir / "outside/precious"), "do not touch");
}

TEST(DirTreeTest, RemoveDirRecursiveAsOrdinaryUser) {
    TempDir dir;
    // Run unprivileged, so the 0444 file and the 0555 locked folder are not bypassed by root. The
    // removal must still succeed and leave the outside file intact.
    int code = RunInChild([&] {
        if (!foundation_test::BecomeUnprivileged()) return 10;
        MakeOutside(dir / "outside");
        MakeTree(dir / "tree", dir / "outside");
        if (!RemoveDirRecursive(dir / "tree")) return 1;
        if (Exists(dir / "tree")) return 2;
        return ReadFile(dir / "outside/precious") == "do not touch" ? 0 : 3;
    });
    EXPECT_EQ(code, 0);
}

TEST(DirTreeTest, RemoveDirRecursiveRefusals) {
    TempDir dir;
    MakeOutside(dir / "outside");
    ASSERT_EQ(symlink((dir / "outside").c_str(), (dir / "link").c_str()), 0);
    WriteFile(dir / "file", "x");
    // A link (with or without a trailing slash), a missing path, a plain file and an empty path
    // are all refused. The link and what it points to remain.
    for (const std::string& path : {dir / "link", dir / "link/", dir / "missing", dir / "file", std::string()})
        EXPECT_FALSE(RemoveDirRecursive(path)) << path;
    EXPECT_EQ(ReadFile(dir / "outside/precious"), "do not touch");
    EXPECT_TRUE(Exists(dir / "link"));
    // A real folder given as a wide path with a trailing slash is accepted.
    EXPECT_TRUE(RemoveDirRecursive(Wide(dir.Path()) + L"/outside/"));
}

TEST(DirTreeTest, CopyDirRecursiveCopiesTheTreeAndKeepsLinksAsLinks) {
    TempDir dir;
    MakeOutside(dir / "outside");
    MakeTree(dir / "tree", dir / "outside");
    mkdir((dir / "copy").c_str(), 0755);
    WriteFile(dir / "copy/top.txt", "replaced");
    WriteFile(dir / "copy/extra", "kept");
    // Copying into an existing folder overwrites same-named files and keeps extra ones. Modes are
    // carried over, and links are copied as links rather than followed.
    EXPECT_TRUE(CopyDirRecursive(dir / "tree", dir / "copy"));
    EXPECT_EQ(ReadFile(dir / "copy/top.txt"), "top");
    EXPECT_EQ(ReadFile(dir / "copy/extra"), "kept");
    EXPECT_EQ(ReadFile(dir / "copy/sub/ro.txt"), "read-only");
    EXPECT_EQ(ModeOf(dir / "copy/sub/ro.txt"), 0444u);
    EXPECT_EQ(ModeOf(dir / "copy/sub/deeper/run.sh"), 0700u);
    EXPECT_EQ(ReadFile(dir / "copy/locked/inner"), "x");
    struct stat st {};
    ASSERT_EQ(lstat((dir / "copy/sub/out-dir").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(lstat((dir / "copy/out-file").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    // Write permission goes back to both locked folders, because deleting an entry needs write
    // permission on the folder that holds it.
    chmod((dir / "tree/locked").c_str(), 0755);
    chmod((dir / "copy/locked").c_str(), 0755);
}

TEST(DirTreeTest, CopyDirRecursiveIntoItselfEnds) {
    TempDir dir;
    mkdir((dir / "src").c_str(), 0755);
    WriteFile(dir / "src/a", "a");
    // The destination lies inside the source, yet the copy stops after one level instead of
    // copying the new nested folder into itself.
    EXPECT_TRUE(CopyDirRecursive(dir / "src", dir / "src/nested"));
    EXPECT_EQ(ReadFile(dir / "src/nested/a"), "a");
    EXPECT_FALSE(Exists(dir / "src/nested/nested"));
}

TEST(DirTreeTest, CopyDirRecursiveReportsFailedCopies) {
    TempDir dir;
    EXPECT_FALSE(CopyDirRecursive(dir / "missing", dir / "t1"));
    EXPECT_FALSE(CopyDirRecursive(std::string(), dir / "t1"));
    EXPECT_FALSE(CopyDirRecursive(dir.Path(), std::string()));
    EXPECT_FALSE(CopyDirRecursive(std::wstring(L"/nonexistent"), std::wstring(L"/tmp/x")));
    // One unreadable file: the rest is copied, and the copy reports failure.
    int code = RunInChild([&] {
        if (!foundation_test::BecomeUnprivileged()) return 10;
        const std::string src = dir / "src";
        mkdir(src.c_str(), 0755);
        WriteFile(src + "/ok", "ok");
        WriteFile(src + "/secret", "s");
        // Mode 0 makes the file unreadable to the unprivileged child. The copy goes on with the
        // other files and still returns false; code 3 would mean the unreadable file appeared in
        // the copy anyway.
        chmod((src + "/secret").c_str(), 0);
        if (CopyDirRecursive(src, dir / "dst")) return 1;
        if (ReadFile(dir / "dst/ok") != "ok") return 2;
        return Exists(dir / "dst/secret") ? 3 : 0;
    });
    EXPECT_EQ(code, 0);
}

}  // namespace
