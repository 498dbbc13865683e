// The ZIP reader against archives made by real tools, checked against an
// independent reader (libzip), and its handle interface.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <thread>

#include "ZipTestUtil.h"
#include "common/Utf8Conv.h"

using namespace ziptest;

namespace {

// zip_discard closes the read-only reference archive without writing anything back.
struct ZipDeleter {
    void operator()(zip_t* z) const { zip_discard(z); }
};

// Pairs a trace label with the ZipOpen source kind, so each fixture is read through all three
// kinds.
struct OpenedBy {
    const char* how;
    int kind;
};

// A name counts as UTF-8 when Utf8ToWide does not throw and the text holds no NUL byte. Only such
// raw names are compared as text with the reader's wide names.
bool IsUtf8(const std::string& s) {
    try {
        Utf8ToWide(s);
        return s.find('\0') == std::string::npos;
    } catch (const std::exception&) {
        return false;
    }
}

// zlib's crc32 seeded with 0 gives the CRC-32 of the whole string, the same value libzip reports
// in st.crc.
std::uint32_t Crc(const std::string& s) {
    return static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

ZipHandlePtr OpenMemory(const std::string& bytes) {
    return ZipHandlePtr(ZipOpen(bytes.data(), bytes.size(), kZipMemory));
}

// Adds 11644473600 to the seconds and scales by 10,000,000, giving 100 ns ticks. For example,
// 1700000000 becomes 13344473600 * 10^7 = 133444736000000000.
ZipFileTime FromUnix(std::int64_t t) { return static_cast<ZipFileTime>(t + 11644473600LL) * 10000000ULL; }

// Writes v little-endian at s[at]. For example, 65514 (0xFFEA) becomes the bytes 0xEA then 0xFF.
void PutLe16(std::string& s, std::size_t at, unsigned v) {
    s[at] = static_cast<char>(v & 0xff);
    s[at + 1] = static_cast<char>((v >> 8) & 0xff);
}

}  // namespace

// Every fixture, opened from a name, a descriptor and memory, lists the same
// entries with the same sizes, bytes and CRCs as libzip reads.
TEST(ZipReader, AgreesWithLibzipOnArchivesFromRealTools) {
    for (const char* name : {"infozip.zip", "infozip-stream.zip", "python.zip", "python-stream.zip",
                             "attributes.zip", "escape.zip"}) {
        SCOPED_TRACE(name);
        std::string path = Fixture(name).string();
        std::string bytes = ReadBytes(path);
        int err = 0;
        // libzip opens the fixture read-only as the reference, and its entry count is the count
        // every reader kind must match.
        std::unique_ptr<zip_t, ZipDeleter> ref(zip_open(path.c_str(), ZIP_RDONLY, &err));
        ASSERT_TRUE(ref) << "libzip error " << err;
        zip_int64_t count = zip_get_num_entries(ref.get(), 0);

        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        std::wstring widePath = Utf8ToWide(path);
        for (OpenedBy by : {OpenedBy{"file", kZipFileName}, OpenedBy{"fd", kZipHandle}, OpenedBy{"memory", kZipMemory}}) {
            SCOPED_TRACE(by.how);
            // Picks the pointer ZipOpen expects for the kind: the wide path, the address of the
            // descriptor, or the bytes in memory. The byte count is passed for every kind.
            const void* source = by.kind == kZipFileName ? static_cast<const void*>(widePath.c_str())
                                 : by.kind == kZipHandle ? static_cast<const void*>(&fd)
                                                         : static_cast<const void*>(bytes.data());
            ZipHandlePtr h(ZipOpen(source, bytes.size(), by.kind));
            ASSERT_TRUE(h) << "code " << g_zipLastError;
            ZipEntry info;
            ASSERT_EQ(ZipGetEntry(h.get(), -1, &info), kZipOk);
            ASSERT_EQ(info.index, count);
            for (int i = 0; i < count; ++i) {
                zip_stat_t st;
                // ZIP_FL_ENC_RAW returns the stored name bytes without conversion. That is why
                // non-UTF-8 names, such as the GBK one, are left out of the text comparison.
                ASSERT_EQ(zip_stat_index(ref.get(), i, ZIP_FL_ENC_RAW, &st), 0);
                std::string raw = st.name;
                SCOPED_TRACE(raw);
                ASSERT_EQ(ZipGetEntry(h.get(), i, &info), kZipOk);
                EXPECT_EQ(info.index, i);
                if (IsUtf8(raw)) {
                    EXPECT_EQ(WideToUtf8(info.name), raw);
                }
                EXPECT_EQ(info.compressedSize, st.comp_size);
                EXPECT_EQ(info.uncompressedSize, st.size);
                // The reader's directory attribute must be set exactly when the raw name ends in
                // '/'.
                EXPECT_EQ((info.attributes & kZipAttrDirectory) != 0, raw.back() == '/');

                std::string expected(st.size, '\0');
                zip_file_t* f = zip_fopen_index(ref.get(), i, 0);
                ASSERT_TRUE(f);
                EXPECT_EQ(zip_fread(f, expected.data(), expected.size()), static_cast<zip_int64_t>(st.size));
                zip_fclose(f);
                int rc;
                // Chunks of 777 bytes make the buffer boundaries fall at many points inside each
                // entry's stream.
                std::string ours = ExtractToString(h.get(), i, 777, &rc);
                EXPECT_EQ(rc, kZipOk);
                EXPECT_EQ(ours, expected);
                EXPECT_EQ(Crc(ours), st.crc);
            }
        }
        close(fd);
    }
}

TEST(ZipReader, EntryCountIndexRangeAndFinding) {
    ZipHandlePtr h(ZipOpen(Utf8ToWide(Fixture("infozip.zip").string()).c_str(), 0, kZipFileName));
    ASSERT_TRUE(h);
    ZipEntry e;
    ASSERT_EQ(ZipGetEntry(h.get(), -1, &e), kZipOk);
    const int count = e.index;
    // The summary from index -1 reports 9 entries and carries an empty name.
    EXPECT_EQ(count, 9);
    EXPECT_TRUE(e.name.empty());
    // Both the count itself and -2 lie outside the valid range 0..count-1 plus the summary index
    // -1.
    EXPECT_EQ(ZipGetEntry(h.get(), count, &e), kZipBadArgs);
    EXPECT_EQ(g_zipLastError, kZipBadArgs);
    EXPECT_EQ(ZipGetEntry(h.get(), -2, &e), kZipBadArgs);

    struct Case {
        std::wstring name;
        bool ignoreCase;
        std::wstring found;  // empty: not found
    } cases[] = {
        {L"dir/a.txt", false, L"dir/a.txt"},
        {L"dir\\sub\\rand.bin", false, L"dir/sub/rand.bin"},
        {L"DIR/A.TXT", true, L"dir/a.txt"},
        {L"DIR/A.TXT", false, L""},
        {L"dir/sub/", false, L"dir/sub/"},
        {L"\u4e2d\u6587.txt", false, L"\u4e2d\u6587.txt"},
        // Stored as GBK bytes without the UTF-8 flag.
        {L"\u4e2d\u6587-gbk.txt", false, L"\u4e2d\u6587-gbk.txt"},
        {L"a.txt", false, L""},
        {std::wstring(300, L'a'), true, L""},
    };
    for (const auto& c : cases) {
        // index starts at 42 so the test can show that a miss overwrites it with -1 and also
        // clears e.
        int index = 42;
        int rc = ZipFindEntry(h.get(), c.name.c_str(), c.ignoreCase, &index, &e);
        if (c.found.empty()) {
            EXPECT_EQ(rc, kZipNotFound);
            EXPECT_EQ(index, -1);
            EXPECT_EQ(e.index, -1);
            EXPECT_TRUE(e.name.empty());
            EXPECT_EQ(e.uncompressedSize, 0u);
        } else {
            ASSERT_EQ(rc, kZipOk) << WideToUtf8(c.name);
            EXPECT_EQ(e.name, c.found);
            EXPECT_EQ(e.index, index);
        }
    }
}

TEST(ZipReader, MemoryExtractionInOneBufferAndInChunks) {
    std::string bytes = ReadBytes(Fixture("python.zip"));
    ZipHandlePtr h = OpenMemory(bytes);
    ASSERT_TRUE(h);
    int stored, deflated;
    ZipEntry e;
    ASSERT_EQ(ZipFindEntry(h.get(), L"same/stored.txt", false, &stored, &e), kZipOk);
    ASSERT_EQ(ZipFindEntry(h.get(), L"same/deflated.txt", false, &deflated, &e), kZipOk);
    const std::size_t size = e.uncompressedSize;

    std::string whole[2];
    for (int k = 0; k < 2; ++k) {
        int index = k == 0 ? stored : deflated;
        whole[k].assign(size, '\0');
        // A buffer exactly the entry's size is filled but reports kZipMoreData. The following
        // call, with a spare buffer, reports kZipOk, the clean end of the entry.
        EXPECT_EQ(ZipExtractEntry(h.get(), index, whole[k].data(), size, kZipMemory), kZipMoreData);
        char spare[16];
        EXPECT_EQ(ZipExtractEntry(h.get(), index, spare, sizeof spare, kZipMemory), kZipOk);
        for (std::size_t chunk : {1, 100, 16384, 70000}) {
            int rc;
            EXPECT_EQ(ExtractToString(h.get(), index, chunk, &rc), whole[k]) << chunk;
            EXPECT_EQ(rc, kZipOk);
        }
    }
    // The stored and deflated entries hold the same text, so their outputs must be identical.
    EXPECT_EQ(whole[0], whole[1]);
    EXPECT_EQ(whole[0].substr(0, 14), "python line 0\n");

    // Switching entries mid-way starts the new one from its beginning.
    char part[10];
    // The stored entry is left partly read. The deflated entry, extracted next, must still come
    // out whole, and index 99 is out of range.
    EXPECT_EQ(ZipExtractEntry(h.get(), stored, part, sizeof part, kZipMemory), kZipMoreData);
    int rc;
    EXPECT_EQ(ExtractToString(h.get(), deflated, 4096, &rc), whole[1]);
    EXPECT_EQ(ZipExtractEntry(h.get(), 99, part, sizeof part, kZipMemory), kZipBadArgs);
}

TEST(ZipReader, AttributesAndTimes) {
    ZipHandlePtr h(ZipOpen(Utf8ToWide(Fixture("attributes.zip").string()).c_str(), 0, kZipFileName));
    ASSERT_TRUE(h);
    struct Case {
        const wchar_t* name;
        std::uint32_t attributes;
    } cases[] = {
        {L"dos-archive", 0xA1},  // no Unix owner-write bit: read-only
        {L"dos-hidden-system", 0xA7},
        {L"dos-readonly", 0xA1},
        {L"dos-folder/", 0x91},
        {L"unix-0644", 0x80},
        {L"unix-0444", 0x81},
        {L"unix-folder/", 0x90},
    };
    for (const auto& c : cases) {
        int index;
        ZipEntry e;
        ASSERT_EQ(ZipFindEntry(h.get(), c.name, false, &index, &e), kZipOk);
        // Each entry's attributes must equal the expected value listed in the table.
        EXPECT_EQ(e.attributes, c.attributes) << WideToUtf8(c.name);
        // DOS stamp 2021-01-02 03:04:06, taken without a zone conversion.
        EXPECT_EQ(e.modificationTime, FromUnix(1609556646));
        // An entry with only the DOS stamp reports the same value for all three times.
        EXPECT_EQ(e.accessTime, e.modificationTime);
        EXPECT_EQ(e.creationTime, e.modificationTime);
    }

    // Info-ZIP adds extended timestamps, which win over the DOS stamp.
    ZipHandlePtr iz(ZipOpen(Utf8ToWide(Fixture("infozip.zip").string()).c_str(), 0, kZipFileName));
    ASSERT_TRUE(iz);
    int index;
    ZipEntry e;
    ASSERT_EQ(ZipFindEntry(iz.get(), L"dir/a.txt", false, &index, &e), kZipOk);
    EXPECT_EQ(e.modificationTime, FromUnix(1700000000));
    EXPECT_EQ(e.accessTime, FromUnix(1700000000));
    ASSERT_EQ(ZipFindEntry(iz.get(), L"readonly.txt", false, &index, &e), kZipOk);
    EXPECT_EQ(e.attributes, 0x81u);
}

TEST(ZipReader, OpeningFindsTheEndRecordOnlyWhereItMayBe) {
    const std::string python = ReadBytes(Fixture("python.zip"));
    const std::string small = ReadBytes(Fixture("attributes.zip"));
    // python.zip carries a comment of 65513 bytes: record and comment fill the
    // last 65535 bytes exactly.
    ASSERT_EQ(static_cast<unsigned char>(python[python.size() - 65513 - 2]) |
                  (static_cast<unsigned char>(python[python.size() - 65513 - 1]) << 8),
              65513);
    EXPECT_TRUE(OpenMemory(python));

    std::string longer = python + "c";
    // One more byte and a comment length of 65514 move the record 65536 bytes from the end, beyond
    // the searched range, so opening fails with kZipBadArchive.
    PutLe16(longer, longer.size() - 65514 - 2, 65514);
    EXPECT_FALSE(OpenMemory(longer));
    EXPECT_EQ(g_zipLastError, kZipBadArchive);

    // An archive after other bytes (a self-extractor's stub) opens, with its
    // offsets corrected.
    std::string prefixed = std::string(3000, 'S') + small;
    // The 3000 'S' bytes shift every offset in the directory, yet the entry still reads back as
    // "unix-0644".
    ZipHandlePtr h = OpenMemory(prefixed);
    ASSERT_TRUE(h);
    int index, rc;
    ZipEntry e;
    ASSERT_EQ(ZipFindEntry(h.get(), L"unix-0644", false, &index, &e), kZipOk);
    EXPECT_EQ(ExtractToString(h.get(), index, 100, &rc), "unix-0644");

    std::string badCount = small;
    // The end record is the last 22 bytes of small; its field at offset 8 is set to 3.
    PutLe16(badCount, badCount.size() - 22 + 8, 3);  // entries on this disk != total
    std::string cdTooLong = small;
    cdTooLong[cdTooLong.size() - 22 + 12] = '\x7f';  // directory would end past the record
    struct Case {
        const char* what;
        std::string bytes;
        int code;
    } cases[] = {
        {"not a zip", std::string(5000, 'x'), kZipBadArchive},
        {"empty", "", kZipBadArchive},
        {"only an end record, at offset 0", std::string("PK\x05\x06", 4) + std::string(18, '\0'), kZipBadArchive},
        {"entry counts differ", badCount, kZipBadEndRecord},
        {"directory outside the data", cdTooLong, kZipBadEndRecord},
        {"truncated at the front", small.substr(200), kZipBadEndRecord},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(OpenMemory(c.bytes)) << c.what;
        EXPECT_EQ(g_zipLastError, c.code) << c.what;
    }
}

TEST(ZipReader, SourcesAndHandleChecks) {
    std::string path = Fixture("attributes.zip").string();
    // Missing file, a descriptor that is no disk file, an unknown kind.
    EXPECT_FALSE(ZipOpen(L"/nonexistent/archive.zip", 0, kZipFileName));
    EXPECT_EQ(g_zipLastError, kZipNoFile);
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    EXPECT_FALSE(ZipOpen(&pipeFds[0], 0, kZipHandle));
    EXPECT_EQ(g_zipLastError, kZipNotDiskFile);
    close(pipeFds[0]);
    close(pipeFds[1]);
    EXPECT_FALSE(ZipOpen("x", 1, 7));
    EXPECT_EQ(g_zipLastError, kZipBadArgs);

    // The archive starts at the descriptor's offset; the caller's offset and
    // descriptor stay its own.
    std::string tmp = (std::filesystem::temp_directory_path() / "vantreo-zip-XXXXXX").string();
    int fd = mkstemp(tmp.data());
    ASSERT_GE(fd, 0);
    // The file starts with the 12 bytes "header-bytes", and the offset is then set to 12, where
    // the archive begins.
    std::string bytes = "header-bytes" + ReadBytes(path);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    lseek(fd, 12, SEEK_SET);
    {
        ZipHandlePtr h(ZipOpen(&fd, 0, kZipHandle));
        ASSERT_TRUE(h);
        ZipEntry e;
        // Index 6 is the seventh entry of attributes.zip, unix-folder/.
        EXPECT_EQ(ZipGetEntry(h.get(), 6, &e), kZipOk);
        EXPECT_EQ(e.name, L"unix-folder/");
    }
    // After the handle is closed, the descriptor's offset is still 12.
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 12);
    close(fd);
    unlink(tmp.c_str());

    ZipEntry e;
    int index;
    char buffer[4];
    // Every call given a null handle returns kZipBadArgs.
    EXPECT_EQ(ZipGetEntry(nullptr, 0, &e), kZipBadArgs);
    EXPECT_EQ(ZipFindEntry(nullptr, L"a", false, &index, &e), kZipBadArgs);
    EXPECT_EQ(ZipExtractEntry(nullptr, 0, buffer, 4, kZipMemory), kZipBadArgs);
    EXPECT_EQ(ZipClose(nullptr), kZipBadArgs);
    ZipHandlePtr h(ZipOpen(Utf8ToWide(path).c_str(), 0, kZipFileName));
    ASSERT_TRUE(h);
    // Calling Open again on an archive that is already open returns kZipAlreadyOpen.
    EXPECT_EQ(h->archive->Open(Utf8ToWide(path).c_str(), 0, kZipFileName), kZipAlreadyOpen);
    h->kind = 2;
    // With kind set to 2, reading entries gives kZipNotReadable; kind is set back to 1 for the
    // next check.
    EXPECT_EQ(ZipGetEntry(h.get(), 0, &e), kZipNotReadable);
    h->kind = 1;
    // Output kind 9 is refused with kZipBadArgs.
    EXPECT_EQ(ZipExtractEntry(h.get(), 0, buffer, 4, 9), kZipBadArgs);
    // release() hands the handle over, so ZipClose runs once, through the test, and not again
    // through ZipHandlePtr.
    EXPECT_EQ(ZipClose(h.release()), kZipOk);
}

TEST(ZipReader, LastErrorBelongsToTheCallingThread) {
    EXPECT_FALSE(ZipOpen(L"/nonexistent/archive.zip", 0, kZipFileName));
    ASSERT_EQ(g_zipLastError, kZipNoFile);
    // A new thread starts with kZipOk and its own error. The main thread's kZipNoFile is unchanged
    // after the join.
    std::thread([] {
        EXPECT_EQ(g_zipLastError, kZipOk);
        EXPECT_FALSE(ZipOpen("x", 1, 7));
        EXPECT_EQ(g_zipLastError, kZipBadArgs);
    }).join();
    EXPECT_EQ(g_zipLastError, kZipNoFile);
}

// Corrupt data is an error, never a short or wrong entry.
TEST(ZipReader, CorruptEntriesFailInsteadOfEndingEarly) {
    const std::string python = ReadBytes(Fixture("python.zip"));
    // Data starts after the 30-byte local header plus the name length (at offset 26) and the extra
    // length (at offset 28). For example, a header at 0 with a 15-byte name and no extra gives 45.
    auto dataStart = [](const std::string& zip, std::size_t header) {
        auto le16 = [&](std::size_t at) {
            return static_cast<unsigned char>(zip[at]) | (static_cast<unsigned char>(zip[at + 1]) << 8);
        };
        return header + 30 + le16(header + 26) + le16(header + 28);
    };
    const std::size_t storedData = dataStart(python, 0);
    // The stored entry's 4690 data bytes are followed directly by the deflated entry's local
    // header, which the signature check confirms.
    const std::size_t deflatedHeader = storedData + 4690;
    ASSERT_EQ(python.compare(deflatedHeader, 4, "PK\x03\x04"), 0);
    const std::size_t deflatedData = dataStart(python, deflatedHeader);

    std::string storedFlip = python;
    storedFlip[storedData + 1000] ^= 0x01;
    std::string deflatedGarbage = python;
    // Sixteen 0xff bytes overwrite the deflated stream from 200 bytes into its data.
    for (int i = 0; i < 16; ++i) deflatedGarbage[deflatedData + 200 + i] = '\xff';
    std::string deflatedFlip = python;
    deflatedFlip[deflatedData + 300] ^= 0x10;
    std::string badLocal = python;
    badLocal[deflatedHeader + 1] = 'X';
    std::string methodMismatch = python;
    // Offset 8 of the local header holds the compression method, so this local header now
    // disagrees with the directory.
    methodMismatch[deflatedHeader + 8] = 0;

    struct Case {
        const char* what;
        // bytes is a reference to the named copies above, which outlive the loop.
        const std::string& bytes;
        int index;
        int memoryCode;
    } cases[] = {
        {"stored byte changed (CRC)", storedFlip, 0, kZipMemoryReadFailed},
        {"deflate stream broken", deflatedGarbage, 1, kZipMemoryReadFailed},
        {"deflated bit changed", deflatedFlip, 1, kZipMemoryReadFailed},
        {"local signature", badLocal, 1, kZipLocalHeaderMismatch},
        {"local method differs", methodMismatch, 1, kZipLocalHeaderMismatch},
    };
    for (const auto& c : cases) {
        ZipHandlePtr h = OpenMemory(c.bytes);
        ASSERT_TRUE(h) << c.what;
        int rc;
        ExtractToString(h.get(), c.index, 1024, &rc);
        EXPECT_EQ(rc, c.memoryCode) << c.what;
        // The other entry is unaffected.
        ExtractToString(h.get(), 1 - c.index, 1024, &rc);
        EXPECT_EQ(rc, kZipOk) << c.what;
    }

    // With data descriptors only the directory gives the sizes: a deflated
    // entry recorded shorter or longer than its stream is an error.
    const std::string stream = ReadBytes(Fixture("python-stream.zip"));
    // The first central directory header belongs to streamed/deflated.txt, whose name starts 46
    // bytes in; it is entry 0.
    const std::size_t cd = stream.find("PK\x01\x02");
    ASSERT_NE(cd, std::string::npos);
    ASSERT_EQ(stream.compare(cd + 46, 21, "streamed/deflated.txt"), 0);
    // Offsets 20 and 24 of the header hold the compressed and the uncompressed size. Each is set
    // to a 32-bit value of 100 or 9000, and its upper two bytes are cleared.
    for (auto [field, value] : {std::pair{20, 100u}, std::pair{24, 9000u}}) {
        std::string patched = stream;
        PutLe16(patched, cd + field, value);
        patched[cd + field + 2] = patched[cd + field + 3] = 0;
        ZipHandlePtr h = OpenMemory(patched);
        ASSERT_TRUE(h);
        for (std::size_t chunk : {1, 512, 65536}) {
            int rc;
            // Every chunk size must end in kZipMemoryReadFailed, whether the recorded size is
            // shorter or longer than the stream.
            ExtractToString(h.get(), 0, chunk, &rc);
            EXPECT_EQ(rc, kZipMemoryReadFailed) << field << " " << chunk;
        }
    }
}
