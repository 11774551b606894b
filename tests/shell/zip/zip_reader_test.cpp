/*
 * Opens archives made by the project's writer, by Python, by the zip tool or byte by byte, and
 * checks listing, lookup, extraction, raw copies, decryption and the refusal of damaged files. A
 * reader handle remembers how far the current entry has been extracted, so the order of the
 * UnzipItem calls matters: kZipMore means that the next call for the same entry and mode goes on,
 * and kZipOk that the entry is complete and its check passed. Archives written here must be closed
 * with ZipClose before they are read back. Tests that need Python or zip skip themselves where it
 * is not installed.
 */
#include "shell/zip/zip_reader.h"

#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "runtime/base/system_clock.h"
#include "runtime/files/little_endian.h"
#include "runtime/files/path.h"
#include "shell/zip/zip_writer.h"
#include "support/python_reference.h"
#include "support/temp_folder.h"

using namespace runtime;
using namespace shell;

namespace {

// 2021-06-15 12:34:56 UTC.
constexpr uint64_t kTime = 132682340960000000ull;

// Repeatable text that packs well. Whatever the seed, it starts with "entry ", which the test with
// the flipped byte searches for.
std::string Text(size_t size, int seed = 0) {
    std::string s;
    uint32_t x = 99u + static_cast<uint32_t>(seed);
    while (s.size() < size) {
        x = x * 1664525u + 1013904223u;
        s += "entry " + std::to_string(x % 1000) + (x & 0x100 ? " of the archive\n" : " -- ");
    }
    s.resize(size);
    return s;
}

// Extracts a whole entry through a buffer of the entry's size.
uint32_t Extract(ZipHandle* zip, int index, std::string* out, int mode = kUnzipToMemory) {
    ZipEntryInfo info = {};
    const uint32_t got = UnzipGetItem(zip, index, &info);
    if (got != kZipOk) return got;
    // A raw read delivers the packed bytes, so its buffer takes the compressed size. With room for
    // the whole entry a single call must finish it, so callers expect kZipOk here and never
    // kZipMore.
    const uint32_t size = mode == kUnzipRaw ? info.compressedSize : info.uncompressedSize;
    out->assign(size, '\0');
    return UnzipItem(zip, index, out->data(), size, mode);
}

// Keeps the archives in a temporary folder. At and Name lead to the same file in two notations: At
// builds the Path with a drive letter that the writer takes, Name the plain host path that
// UnzipOpenFile takes.
class ZipReaderTest : public ::testing::Test {
protected:
    Path At(const std::string& relative) const {
        return Path::CombineCStr(Path(("C:" + folder_.path()).c_str()), relative.c_str());
    }
    std::string Name(const std::string& relative) const { return folder_ / relative; }
    TempFolder folder_;
};

}  // namespace

TEST_F(ZipReaderTest, ReadsWhatTheWriterMadeAndCopiesRawEntries) {
    const std::string big = Text(100000);
    ZipHandle* zip = ZipCreate(At("made.zip"), nullptr);
    ASSERT_NE(zip, nullptr);
    // The backslash is stored as a forward slash: the lookup below finds this entry as
    // "dir/README.TXT".
    ASSERT_EQ(ZipAddBuffer(zip, Path("dir\\README.TXT"), big.data(), 100000, kTime), kZipOk);
    ASSERT_EQ(ZipAddBuffer(zip, Path("kept.gz"), "stored!", 7, kTime), kZipOk);
    ASSERT_EQ(ZipAddFolder(zip, Path("folder"), kTime), kZipOk);
    ASSERT_EQ(ZipClose(zip), kZipOk);

    zip = UnzipOpenFile(Name("made.zip").c_str(), nullptr);
    ASSERT_NE(zip, nullptr);
    EXPECT_TRUE(IsUnzipHandle(zip));
    ZipEntryInfo info = {};
    // Index -1 asks about the archive itself and returns the number of entries in info.index. With
    // 3 entries the valid indexes are 0 to 2, so both 3 and -2 are refused.
    EXPECT_EQ(UnzipGetItem(zip, -1, &info), kZipOk);
    EXPECT_EQ(info.index, 3);
    EXPECT_EQ(UnzipGetItem(zip, 3, &info), kZipArguments);
    EXPECT_EQ(UnzipGetItem(zip, -2, &info), kZipArguments);

    // The 7 shows that a failed lookup really writes -1 instead of leaving the variable alone.
    int index = 7;
    EXPECT_EQ(UnzipFindItem(zip, "dir/readme.txt", false, &index, &info), kZipNotFound);
    EXPECT_EQ(index, -1);
    EXPECT_EQ(info.index, -1);
    EXPECT_EQ(UnzipFindItem(zip, "dir/readme.txt", true, &index, &info), kZipOk);
    EXPECT_EQ(index, 0);
    EXPECT_STREQ(info.name, "dir/README.TXT");
    EXPECT_EQ(info.method, 8u);
    EXPECT_EQ(info.uncompressedSize, 100000u);
    EXPECT_EQ(info.modificationTime, kTime);
    EXPECT_EQ(info.accessTime, kTime);
    EXPECT_EQ(info.creationTime, kTime);
    EXPECT_EQ(info.attributes, 0u);  // made on host 11: the DOS byte of 0x80000000
    // An overlong name is simply not found, and the caller may pass null when it does not want the
    // entry's information.
    EXPECT_EQ(UnzipFindItem(zip, std::string(256, 'x').c_str(), false, &index, nullptr),
              kZipNotFound);

    // 100 KB through a 64 KB buffer: more, then the rest. A buffer with no
    // room is full too, and the next call goes on where the entry stands.
    std::vector<char> part(65536);
    EXPECT_EQ(UnzipItemToMemory(zip, 0, part.data(), 0), kZipMore);
    EXPECT_EQ(UnzipItemToMemory(zip, 0, part.data(), 1000), kZipMore);
    EXPECT_EQ(UnzipItemToMemory(zip, 0, part.data() + 1000, 0), kZipMore);
    EXPECT_EQ(UnzipItemToMemory(zip, 0, part.data() + 1000, 65536 - 1000), kZipMore);
    std::string joined(part.data(), 65536);
    // The calls above delivered 1000 + 64536 = 65536 bytes, so 34464 are left. They fit, which
    // makes this call the last one: it returns kZipOk although the buffer is not filled.
    EXPECT_EQ(UnzipItemToMemory(zip, 0, part.data(), 65536), kZipOk);
    joined.append(part.data(), 100000 - 65536);
    EXPECT_TRUE(joined == big);

    std::string out;
    // The entry was finished above, so this extraction starts again at its first byte.
    EXPECT_EQ(Extract(zip, 0, &out), kZipOk);
    EXPECT_TRUE(out == big);
    EXPECT_EQ(Extract(zip, 1, &out), kZipOk);
    EXPECT_EQ(out, "stored!");
    EXPECT_EQ(UnzipGetItem(zip, 2, &info), kZipOk);
    EXPECT_STREQ(info.name, "folder/");
    // A folder is stored with a slash at the end of its name, and 0x10 is the DOS directory
    // attribute.
    EXPECT_EQ(info.attributes, 0x10u);
    char none[4] = "abc";
    // A memory buffer cannot be combined with the file and handle modes; the call must refuse
    // before it writes, so "abc" survives.
    EXPECT_EQ(UnzipItem(zip, 0, none, 3, kUnzipToFile), kZipArguments);
    EXPECT_EQ(UnzipItem(zip, 0, none, 3, kUnzipToHandle), kZipArguments);
    EXPECT_STREQ(none, "abc");

    // A raw copy into a new archive needs no recompression.
    std::string raw;
    EXPECT_EQ(Extract(zip, 0, &raw, kUnzipRaw), kZipOk);
    EXPECT_EQ(UnzipGetItem(zip, 0, &info), kZipOk);
    // The packed bytes do not tell their method, sizes or CRC-32, so these must come from the
    // entry they were read from. The record points into raw, which has to live until the entry is
    // added.
    const ZipRawEntry record = {info.compressedSize, info.uncompressedSize, info.dosTime,
                                info.crc32,          info.method,           raw.data()};
    ZipHandle* copy = ZipCreate(At("copy.zip"), nullptr);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(ZipAddRawEntry(copy, Path("copied.txt"), &record, kTime), kZipOk);
    EXPECT_EQ(ZipClose(copy), kZipOk);
    EXPECT_EQ(UnzipClose(zip), kZipOk);

    zip = UnzipOpenFile(Name("copy.zip").c_str(), nullptr);
    ASSERT_NE(zip, nullptr);
    EXPECT_EQ(Extract(zip, 0, &out), kZipOk);
    EXPECT_TRUE(out == big);
    EXPECT_EQ(UnzipClose(zip), kZipOk);

    // A handle of the writer's kind with nothing behind it: the kind has to be tested before the
    // pointer is used.
    ZipHandle writerKind = {kZipKindWriter, {nullptr}};
    EXPECT_EQ(UnzipGetItem(&writerKind, 0, &info), kZipMixed);
    EXPECT_EQ(UnzipGetItem(nullptr, 0, &info), kZipArguments);
    EXPECT_EQ(UnzipOpenFile(Name("missing.zip").c_str(), nullptr), nullptr);
    // Opening returns only a null handle on failure; the reason is left in UnzipLastResult.
    EXPECT_EQ(UnzipLastResult, kZipNoFile);
}

TEST_F(ZipReaderTest, OpensArchivesPythonMade) {
    if (!PythonAvailable()) GTEST_SKIP();
    bool ok = false;
    // Each archive varies one thing: the method, a 2000-byte archive comment, 7 * 300 = 2100 bytes
    // in front of the first header, output that cannot seek, or comments on the entries. Without
    // seeking, zipfile cannot go back to fill in the local header, so the sizes and the CRC-32
    // follow the data and the reader has to take them from the central directory. Entry comments
    // can be set after writing because zipfile writes that directory on closing; they make its
    // records differ in length.
    RunPython(
        "import sys, zipfile, io\n"
        "big = ''.join('row %d of the table\\n' % (i * 7919 % 1000) for i in "
        "range(9000)).encode()\n"
        "class Unseekable(io.RawIOBase):\n"
        "    def __init__(self, f): self.f = f\n"
        "    def writable(self): return True\n"
        "    def write(self, b): return self.f.write(b)\n"
        "    def flush(self): self.f.flush()\n"
        "for name, method, comment, prefix, stream, notes in [\n"
        "        ('stored', zipfile.ZIP_STORED, b'', b'', False, False),\n"
        "        ('deflated', zipfile.ZIP_DEFLATED, b'', b'', False, False),\n"
        "        ('comment', zipfile.ZIP_DEFLATED, b'c' * 2000, b'', False, False),\n"
        "        ('prefix', zipfile.ZIP_DEFLATED, b'', b'#!stub\\n' * 300, False, False),\n"
        "        ('descriptor', zipfile.ZIP_DEFLATED, b'', b'', True, False),\n"
        "        ('stored_descriptor', zipfile.ZIP_STORED, b'', b'', True, False),\n"
        "        ('entry_comments', zipfile.ZIP_DEFLATED, b'', b'', False, True)]:\n"
        "    with open(sys.argv[1] + '/' + name + '.zip', 'wb') as f:\n"
        "        f.write(prefix)\n"
        "        target = Unseekable(f) if stream else f\n"
        "        with zipfile.ZipFile(target, 'w', method) as z:\n"
        "            z.comment = comment\n"
        "            z.writestr('big.txt', big)\n"
        "            z.writestr('Small.bin', bytes(range(256)))\n"
        "            z.writestr('empty', b'')\n"
        "            for i in z.infolist():\n"
        "                if notes: i.comment = b'about ' * 40 + i.filename.encode()\n"
        "open(sys.argv[1] + '/big.txt', 'wb').write(big)\n",
        {folder_.path()}, &ok);
    ASSERT_TRUE(ok);
    const std::string big = folder_.Read("big.txt");
    std::string bytes256;
    // Built byte by byte because the content includes a zero byte, which would end a C string.
    for (int i = 0; i < 256; ++i) bytes256 += static_cast<char>(i);
    for (const char* name : {"stored", "deflated", "comment", "prefix", "descriptor",
                             "stored_descriptor", "entry_comments"}) {
        SCOPED_TRACE(name);
        ZipHandle* zip = UnzipOpenFile(Name(std::string(name) + ".zip").c_str(), nullptr);
        ASSERT_NE(zip, nullptr);
        ZipEntryInfo info = {};
        EXPECT_EQ(UnzipGetItem(zip, -1, &info), kZipOk);
        EXPECT_EQ(info.index, 3);
        std::string out;
        EXPECT_EQ(Extract(zip, 0, &out), kZipOk);
        EXPECT_TRUE(out == big);
        int index = -1;
        // The entry is called "Small.bin", so it is found only because case is ignored.
        EXPECT_EQ(UnzipFindItem(zip, "small.bin", true, &index, &info), kZipOk);
        EXPECT_EQ(Extract(zip, index, &out), kZipOk);
        EXPECT_EQ(out, bytes256);
        EXPECT_EQ(UnzipFindItem(zip, "empty", false, &index, &info), kZipOk);
        EXPECT_EQ(info.uncompressedSize, 0u);
        EXPECT_EQ(UnzipClose(zip), kZipOk);
    }
    // The same archive from memory.
    const std::string held = folder_.Read("prefix.zip");
    ZipHandle* zip = UnzipOpenMemory(held.data(), static_cast<uint32_t>(held.size()), nullptr);
    ASSERT_NE(zip, nullptr);
    std::string out;
    EXPECT_EQ(Extract(zip, 0, &out), kZipOk);
    EXPECT_TRUE(out == big);
    EXPECT_EQ(UnzipClose(zip), kZipOk);
}

TEST_F(ZipReaderTest, DecryptsWhatDebianZipEncrypted) {
    if (access("/usr/bin/zip", X_OK) != 0) GTEST_SKIP();
    const std::string big = Text(30000, 3);
    ASSERT_TRUE(folder_.Write("in/data.txt", big));
    ASSERT_TRUE(folder_.Write("in/tiny.txt", "tiny"));
    // zip runs inside the folder so that the entry names carry no directory.
    const std::string command = "cd " + folder_.path() + "/in && zip -q -P secret ../enc.zip " +
                                "data.txt tiny.txt && zip -q ../plain.zip data.txt";
    ASSERT_EQ(std::system(command.c_str()), 0);
    ZipHandle* zip = UnzipOpenFile(Name("enc.zip").c_str(), "secret");
    ASSERT_NE(zip, nullptr);
    std::string out;
    EXPECT_EQ(Extract(zip, 0, &out), kZipOk);
    EXPECT_TRUE(out == big);
    // The entry's four bytes are fewer than the 12 bytes of encryption header in front of them, so
    // the header must not be counted as content.
    EXPECT_EQ(Extract(zip, 1, &out), kZipOk);
    EXPECT_EQ(out, "tiny");
    ZipEntryInfo info = {};
    EXPECT_EQ(UnzipGetItem(zip, 0, &info), kZipOk);
    EXPECT_EQ(info.attributes & 0x10u, 0u);
    EXPECT_EQ(UnzipClose(zip), kZipOk);

    // A wrong password passes the one check byte of the entry's header one
    // time in 256 (zip picks the header's bytes at random), and then fails
    // on the data instead: never extracted, and refused by the check byte
    // for at least one of four.
    int refusedByCheck = 0;
    for (const char* wrong : {"wrong", "wrong2", "wrong3", "wrong4"}) {
        zip = UnzipOpenFile(Name("enc.zip").c_str(), wrong);
        ASSERT_NE(zip, nullptr);
        const uint32_t result = Extract(zip, 0, &out);
        // The exact error is left open, because it depends on whether the password fails at the
        // check byte or only at the data.
        EXPECT_NE(result, kZipOk) << wrong;
        if (result == kZipPassword) ++refusedByCheck;
        EXPECT_EQ(UnzipClose(zip), kZipOk);
    }
    // All four passing the check byte has a chance of 1 in 256 to the fourth power, about one in
    // four billion.
    EXPECT_GT(refusedByCheck, 0);

    // A flipped byte of stored data is caught by the CRC-32.
    std::string plain = folder_.Read("plain.zip");
    zip = UnzipOpenMemory(plain.data(), static_cast<uint32_t>(plain.size()), nullptr);
    ASSERT_NE(zip, nullptr);
    ASSERT_EQ(UnzipGetItem(zip, 0, &info), kZipOk);
    EXPECT_EQ(UnzipClose(zip), kZipOk);
    // With -0 the text lies in the archive as it is, so it can be found and changed there. The
    // length stays the same and there is no packed stream to break, which leaves the checksum as
    // the only thing that can notice.
    const std::string store = "cd " + folder_.path() + "/in && zip -q -0 ../stored.zip data.txt";
    ASSERT_EQ(std::system(store.c_str()), 0);
    std::string stored = folder_.Read("stored.zip");
    const size_t at = stored.find("entry ");
    ASSERT_NE(at, std::string::npos);
    stored[at] = 'E';
    zip = UnzipOpenMemory(stored.data(), static_cast<uint32_t>(stored.size()), nullptr);
    ASSERT_NE(zip, nullptr);
    EXPECT_EQ(Extract(zip, 0, &out), kZipCorrupt);
    EXPECT_EQ(UnzipClose(zip), kZipOk);
}

TEST_F(ZipReaderTest, RejectsDamagedArchives) {
    const std::string big = Text(5000);
    ZipHandle* zip = ZipCreate(At("good.zip"), nullptr);
    ASSERT_NE(zip, nullptr);
    ASSERT_EQ(ZipAddBuffer(zip, Path("a.txt"), big.data(), 5000, kTime), kZipOk);
    ASSERT_EQ(ZipClose(zip), kZipOk);
    const std::string good = folder_.Read("good.zip");
    // An end record without a comment is 22 bytes long, so this is where it starts.
    const size_t end = good.size() - 22;
    struct Damage {
        const char* what;
        size_t offset;
        uint8_t value;
        bool opens;
    };
    // The first five cases damage what opening reads, the end record and the central directory, so
    // no handle may come back. The last three damage what is used only on extraction: the archive
    // opens, and reading the entry must fail. Offsets 45 and 23 are the top bytes of little-endian
    // 32-bit fields, so 0x7F there gives a position or size of about 2 GB, far past the end of the
    // file.
    const Damage cases[] = {
        {"end record entry count", end + 8, 5, false},
        {"central directory offset", end + 16, 0xFF, false},
        {"central directory size", end + 12, 0xFF, false},
        {"central signature", good.find("PK\x01\x02"), 'X', false},
        {"central name length", good.find("PK\x01\x02") + 28, 0xFF, false},
        {"local header offset", good.find("PK\x01\x02") + 45, 0x7F, true},
        {"compressed size", good.find("PK\x01\x02") + 23, 0x7F, true},
        {"local signature", 0, 'X', true},
    };
    for (const Damage& d : cases) {
        SCOPED_TRACE(d.what);
        // A fresh copy for each case, so only one byte is wrong at a time.
        std::string bad = good;
        bad[d.offset] = static_cast<char>(d.value);
        zip = UnzipOpenMemory(bad.data(), static_cast<uint32_t>(bad.size()), nullptr);
        ASSERT_EQ(zip != nullptr, d.opens);
        if (zip == nullptr) continue;
        std::string out;
        EXPECT_NE(Extract(zip, 0, &out), kZipOk);
        EXPECT_EQ(UnzipClose(zip), kZipOk);
    }
    // Nothing at all, one byte less than an end record, and an archive whose end record lacks its
    // last byte.
    for (size_t cut : {size_t{0}, size_t{21}, good.size() - 1}) {
        EXPECT_EQ(UnzipOpenMemory(good.data(), static_cast<uint32_t>(cut), nullptr), nullptr);
    }
}

// An archive past 4 GiB whose end record gives the central directory all
// ones (the ZIP64 mark) as its size: one more byte for the copy wrapped to
// none, and the whole directory was read into it. The file is sparse.
TEST_F(ZipReaderTest, RefusesTheZip64MarkAsTheDirectorySize) {
    const uint64_t recordPosition = (uint64_t{1} << 32) + 64;
    uint8_t record[22] = {'P', 'K', 5, 6};
    // Directory size and offset are chosen to agree with the file: 65 + 0xFFFFFFFF = 4 GiB + 64,
    // exactly where the end record stands. A check that the directory ends at the record would
    // therefore pass, and only the size itself gives a reason to refuse.
    for (int i = 12; i < 16; ++i) record[i] = 0xFF;  // directory size
    record[16] = 65;                                 // directory offset
    const std::string name = Name("huge.zip");
    FILE* f = std::fopen(name.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // Seeking past the end and writing there leaves a hole, so the file takes hardly any disk
    // space.
    ASSERT_EQ(fseeko(f, static_cast<off_t>(recordPosition), SEEK_SET), 0);
    ASSERT_EQ(std::fwrite(record, 1, sizeof(record), f), sizeof(record));
    ASSERT_EQ(std::fclose(f), 0);
    EXPECT_EQ(UnzipOpenFile(name.c_str(), nullptr), nullptr);
}

TEST_F(ZipReaderTest, TakesInfoZipTimestampsBefore1970AndAfter2038) {
    if (access("/usr/bin/zip", X_OK) != 0) GTEST_SKIP();
    // Info-ZIP stores the file's time as a signed 32-bit Unix time; its DOS
    // time stops at 1980.
    struct Case {
        const char* name;
        int64_t time;
    } const cases[] = {
        {"moon", -14182940},       // 1969-07-20 20:17:40
        {"sixties", -315619200},   // 1960-01-01
        {"epoch", 0},              // 1970-01-01
        {"late2038", 2158963200},  // 2038-06-01, past the signed range
        {"y2040", 2208988800},     // 2040-01-01
    };
    std::string names;
    for (const Case& c : cases) {
        ASSERT_TRUE(folder_.Write(std::string("in/") + c.name, c.name));
        // The first value is the access time, the second the modification time; both are compared
        // below.
        const timeval times[2] = {{static_cast<time_t>(c.time), 0},
                                  {static_cast<time_t>(c.time), 0}};
        ASSERT_EQ(utimes((folder_.path() + "/in/" + c.name).c_str(), times), 0);
        names += std::string(" ") + c.name;
    }
    const std::string command = "cd " + folder_.path() + "/in && zip -q ../times.zip" + names;
    ASSERT_EQ(std::system(command.c_str()), 0);
    ZipHandle* zip = UnzipOpenFile(Name("times.zip").c_str(), nullptr);
    ASSERT_NE(zip, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int index = -1;
        ZipEntryInfo info = {};
        ASSERT_EQ(UnzipFindItem(zip, c.name, false, &index, &info), kZipOk);
        // In 32 bits 2158963200 turns into 2158963200 - 4294967296 = -2136004096, which by itself
        // reads as a date long before 1970. The DOS time beside it separates the cases: it stands
        // at 1980 for the early files and gives the real year for the late ones.
        EXPECT_EQ(info.modificationTime, static_cast<uint64_t>(UnixToFileTime(c.time)));
        EXPECT_EQ(info.accessTime, static_cast<uint64_t>(UnixToFileTime(c.time)));
    }
    EXPECT_EQ(UnzipClose(zip), kZipOk);
}

TEST_F(ZipReaderTest, ListsEveryHeaderOfTheCentralDirectory) {
    // Stored one-byte entries "e0", "e1", ... as writers without ZIP64
    // records make them: past 65535 the end record's count wraps around.
    const auto build = [](uint32_t entries, uint16_t counted) {
        std::string data;
        std::string central;
        for (uint32_t i = 0; i < entries; ++i) {
            const std::string name = "e" + std::to_string(i);
            const auto byte = static_cast<uint8_t>('a' + i % 26);
            const uint32_t crc = ZipCrc32(0, &byte, 1);
            uint8_t local[kZipLocalHeaderSize] = {};
            uint8_t* p = PutU32LE(local, kZipLocalSignature);
            // The Put functions return the position behind what they wrote, so nested calls write
            // their fields from the innermost outwards: here version, flags and method.
            p = PutU16LE(PutU16LE(PutU16LE(p, 10), 0), 0);
            p = PutU32LE(PutU32LE(PutU32LE(PutU32LE(p, 0x00210000), crc), 1), 1);
            PutU16LE(PutU16LE(p, static_cast<uint32_t>(name.size())), 0);
            uint8_t head[kZipCentralHeaderSize] = {};
            p = PutU32LE(head, kZipCentralSignature);
            // The central header repeats the local fields but has two versions in front, the one
            // that made the entry and the one needed to extract it.
            p = PutU16LE(PutU16LE(PutU16LE(PutU16LE(p, 10), 10), 0), 0);
            p = PutU32LE(PutU32LE(PutU32LE(PutU32LE(p, 0x00210000), crc), 1), 1);
            p = PutU16LE(PutU16LE(PutU16LE(p, static_cast<uint32_t>(name.size())), 0), 0);
            p = PutU32LE(PutU16LE(PutU16LE(p, 0), 0), 0);
            // The offset of the local header is the size of the data so far, so it must be taken
            // before this entry is appended below.
            PutU32LE(p, static_cast<uint32_t>(data.size()));
            data.append(reinterpret_cast<const char*>(local), sizeof local);
            data += name;
            data += static_cast<char>(byte);
            central.append(reinterpret_cast<const char*>(head), sizeof head);
            central += name;
        }
        uint8_t end[kZipEndRecordSize] = {};
        uint8_t* p = PutU16LE(PutU16LE(PutU32LE(end, kZipEndSignature), 0), 0);
        // The count appears twice, for this disk and for the whole archive; the directory's size
        // and its offset follow.
        p = PutU32LE(PutU16LE(PutU16LE(p, counted), counted),
                     static_cast<uint32_t>(central.size()));
        PutU16LE(PutU32LE(p, static_cast<uint32_t>(data.size())), 0);
        return data + central + std::string(reinterpret_cast<const char*>(end), sizeof end);
    };
    // The count has only 16 bits, so it must agree with the headers modulo 65536: 65538 entries
    // leave 2, which is accepted, while 1 or 4 for three entries is refused.
    struct Case {
        const char* what;
        uint32_t entries;
        uint16_t counted;
        bool opens;
    } const cases[] = {
        {"counted", 3, 3, true},
        {"counted past 65535", 65538, 2, true},
        {"fewer counted", 3, 1, false},
        {"more counted", 3, 4, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string archive = build(c.entries, c.counted);
        ZipHandle* zip =
            UnzipOpenMemory(archive.data(), static_cast<uint32_t>(archive.size()), nullptr);
        ASSERT_EQ(zip != nullptr, c.opens);
        if (zip == nullptr) {
            EXPECT_EQ(UnzipLastResult, kZipNoFile);
            continue;
        }
        ZipEntryInfo info = {};
        EXPECT_EQ(UnzipGetItem(zip, -1, &info), kZipOk);
        // The number reported is that of the headers found, 65538 in the large case, and not the 2
        // of the end record.
        EXPECT_EQ(info.index, static_cast<int>(c.entries));
        const int last = static_cast<int>(c.entries) - 1;
        int index = -1;
        const std::string name = "e" + std::to_string(last);
        EXPECT_EQ(UnzipFindItem(zip, name.c_str(), false, &index, &info), kZipOk);
        EXPECT_EQ(index, last);
        std::string out;
        EXPECT_EQ(Extract(zip, last, &out), kZipOk);
        // Index 65537 has the remainder 17 when divided by 26, so the last entry of the large
        // archive holds 'r'.
        EXPECT_EQ(out, std::string(1, static_cast<char>('a' + last % 26)));
        EXPECT_EQ(UnzipClose(zip), kZipOk);
    }
}

TEST_F(ZipReaderTest, FindsTheEndRecordWhoseCommentHoldsItsSignature) {
    if (!PythonAvailable()) GTEST_SKIP();
    // Comments that hold an end record's signature, or a whole empty end
    // record, after the real one: they are part of its comment.
    bool ok = false;
    // fake is the signature and 18 zero bytes, together a complete 22-byte end record of an
    // archive without entries. In the first archive it also ends exactly at the end of the file,
    // so a search from the back meets a record that looks right in itself. The others put more
    // bytes behind it, repeat it, or end in a cut-off signature. Archive n also starts with n stub
    // lines of 7 bytes.
    RunPython(
        "import sys, zipfile\n"
        "fake = b'PK\\x05\\x06' + bytes(18)\n"
        "for n, comment in enumerate([fake, fake + b'tail', b'x' * 3000 + fake * 2 + b'PK\\x05',\n"
        "                             fake + b'\\x01' + bytes(40)]):\n"
        "    with open('%s/c%d.zip' % (sys.argv[1], n), 'wb') as f:\n"
        "        f.write(b'#!stub\\n' * n)\n"
        "        with zipfile.ZipFile(f, 'w', zipfile.ZIP_DEFLATED) as z:\n"
        "            z.comment = comment\n"
        "            z.writestr('a.txt', b'the entry ' * 100)\n"
        "            z.writestr('b.txt', b'second')\n",
        {folder_.path()}, &ok);
    ASSERT_TRUE(ok);
    std::string repeated;
    for (int i = 0; i < 100; ++i) repeated += "the entry ";
    for (int n = 0; n < 4; ++n) {
        SCOPED_TRACE(n);
        const std::string archive = folder_.Read("c" + std::to_string(n) + ".zip");
        ZipHandle* zip =
            UnzipOpenMemory(archive.data(), static_cast<uint32_t>(archive.size()), nullptr);
        ASSERT_NE(zip, nullptr);
        ZipEntryInfo info = {};
        EXPECT_EQ(UnzipGetItem(zip, -1, &info), kZipOk);
        // Two entries show that the real record was used; the one inside the comment would give
        // none.
        EXPECT_EQ(info.index, 2);
        std::string out;
        EXPECT_EQ(Extract(zip, 0, &out), kZipOk);
        EXPECT_EQ(out, repeated);
        EXPECT_EQ(Extract(zip, 1, &out), kZipOk);
        EXPECT_EQ(out, "second");
        EXPECT_EQ(UnzipClose(zip), kZipOk);
    }
}

TEST_F(ZipReaderTest, EncryptedEntriesHaveNoRawCopy) {
    // Decrypted, the raw bytes of an encrypted entry fell 12 short of the
    // compressed size its record gives, and the rest of the buffer was left
    // as it was: a copy made from them was broken.
    const std::string big = Text(20000, 5);
    ZipHandle* zip = ZipCreate(At("secret.zip"), "pass");
    ASSERT_NE(zip, nullptr);
    ASSERT_EQ(ZipAddBuffer(zip, Path("deflated.txt"), big.data(), 20000, kTime), kZipOk);
    ASSERT_EQ(ZipAddBuffer(zip, Path("stored.gz"), big.data(), 20000, kTime), kZipOk);
    ASSERT_EQ(ZipClose(zip), kZipOk);
    zip = UnzipOpenFile(Name("secret.zip").c_str(), "pass");
    ASSERT_NE(zip, nullptr);
    for (int index : {0, 1}) {
        SCOPED_TRACE(index);
        std::string out;
        // The lookup inside Extract succeeds, so the refusal comes from UnzipItem. The normal
        // extraction after it shows that the handle is still usable.
        EXPECT_EQ(Extract(zip, index, &out, kUnzipRaw), kZipArguments);
        EXPECT_EQ(Extract(zip, index, &out), kZipOk);
        EXPECT_TRUE(out == big);
    }
    EXPECT_EQ(UnzipClose(zip), kZipOk);
}

TEST_F(ZipReaderTest, ANullBufferWithNoRoomKeepsTheEntrysCheck) {
    // A call with no buffer and no room delivers nothing and leaves the
    // entry where it stands; the check of the data read so far goes on.
    const std::string big = Text(100000, 3);
    ZipHandle* zip = ZipCreate(At("pieces.zip"), nullptr);
    ASSERT_NE(zip, nullptr);
    ASSERT_EQ(ZipAddBuffer(zip, Path("deflated.txt"), big.data(), 100000, kTime), kZipOk);
    ASSERT_EQ(ZipAddBuffer(zip, Path("stored.gz"), big.data(), 100000, kTime), kZipOk);
    ASSERT_EQ(ZipClose(zip), kZipOk);
    zip = UnzipOpenFile(Name("pieces.zip").c_str(), nullptr);
    ASSERT_NE(zip, nullptr);
    for (int index : {0, 1}) {
        SCOPED_TRACE(index);
        std::string out(100000, '\0');
        EXPECT_EQ(UnzipItemToMemory(zip, index, out.data(), 1000), kZipMore);
        EXPECT_EQ(UnzipItemToMemory(zip, index, nullptr, 0), kZipMore);
        // 1000 + 99000 is the whole entry. Had the empty call started the entry again, this one
        // would stop 1000 bytes short and return kZipMore.
        EXPECT_EQ(UnzipItemToMemory(zip, index, out.data() + 1000, 99000), kZipOk);
        EXPECT_TRUE(out == big);
    }
    EXPECT_EQ(UnzipClose(zip), kZipOk);
    // A CRC-32 over no data must hand back the running value. zlib's crc32 returns its starting
    // value of 0 for a null buffer, which would lose the check of everything read so far.
    EXPECT_EQ(ZipCrc32(0x12345678u, nullptr, 0), 0x12345678u);
}

// Extraction in pieces against a model of its rules: a call goes on where
// the entry stands only when the call before it was for the same entry in
// the same mode and left more to come; any other call starts the entry
// again. A piece takes what fits, the last one is checked and ends the
// entry. Lookups in between change nothing. Plain and encrypted archives of
// deflated, stored, empty and tiny entries; raw pieces against the raw
// entry read whole.
TEST_F(ZipReaderTest, PiecesOfInterleavedEntriesAgreeWithAModel) {
    const char* names[] = {"a.txt", "b.gz", "c", "d.zip", "e.txt", "f.txt"};
    const size_t sizes[] = {70000, 30000, 0, 1, 5, 150000};
    constexpr int kEntries = 6;
    std::vector<std::string> contents;
    // The index as seed gives the entries different texts, so bytes taken from the wrong entry are
    // noticed.
    for (int i = 0; i < kEntries; ++i) contents.push_back(Text(sizes[i], i));
    // A fixed seed, so a failing step can be repeated.
    std::mt19937 random(7);
    for (const char* password : {static_cast<const char*>(nullptr), "secret"}) {
        SCOPED_TRACE(password != nullptr ? "encrypted" : "plain");
        ZipHandle* zip = ZipCreate(At("pieces.zip"), password);
        ASSERT_NE(zip, nullptr);
        for (int i = 0; i < kEntries; ++i) {
            // The entry of size 0 is added as a folder, which has no content.
            ASSERT_EQ(sizes[i] == 0 ? ZipAddFolder(zip, Path(names[i]), kTime)
                                    : ZipAddBuffer(zip, Path(names[i]), contents[i].data(),
                                                   uint32_t(sizes[i]), kTime),
                      kZipOk);
        }
        ASSERT_EQ(ZipClose(zip), kZipOk);
        zip = UnzipOpenFile(Name("pieces.zip").c_str(), password);
        ASSERT_NE(zip, nullptr);
        // Encrypted entries have no raw form.
        const bool raw = password == nullptr;
        std::vector<std::string> raws(kEntries);
        // Each of these reads ends its entry, so the handle has nothing under way when the model
        // starts with openIndex at -1.
        for (int i = 0; raw && i < kEntries; ++i)
            ASSERT_EQ(Extract(zip, i, &raws[i], kUnzipRaw), kZipOk);
        int openIndex = -1;
        int openMode = 0;
        size_t offset = 0;
        for (int step = 0; step < 3000; ++step) {
            // Three times in four the entry under way is kept; without that the long entries would
            // hardly ever reach their last piece.
            const int index =
                openIndex < 0 || random() % 4 == 0 ? int(random() % kEntries) : openIndex;
            const int mode = raw && random() % 3 == 0 ? kUnzipRaw : kUnzipToMemory;
            const std::string& expected = mode == kUnzipRaw ? raws[index] : contents[index];
            // The model's rule for starting again: another entry or another mode forgets the
            // position. Coming back to the first entry later does not restore it.
            if (index != openIndex || mode != openMode) offset = 0;
            // A quarter of the calls have no room, and these pass a null buffer below.
            const uint32_t n = random() % 4 == 0 ? 0 : random() % 20000;
            std::string piece(n, '\0');
            if (random() % 8 == 0) {
                ZipEntryInfo info = {};
                ASSERT_EQ(UnzipGetItem(zip, int(random() % kEntries), &info), kZipOk);
            }
            const uint32_t result = UnzipItem(zip, index, n != 0 ? piece.data() : nullptr, n, mode);
            // A piece that exactly uses up the entry is already the last one: 5 bytes of room for
            // the 5-byte entry give kZipOk, not kZipMore. The empty entry is complete at once,
            // even with no room, while no room in front of remaining data gives kZipMore.
            const size_t taken = std::min<size_t>(n, expected.size() - offset);
            const bool last = offset + taken == expected.size();
            ASSERT_EQ(result, last ? kZipOk : kZipMore)
                << "step " << step << ", entry " << index << ", mode " << mode;
            ASSERT_TRUE(piece.compare(0, taken, expected, offset, taken) == 0) << "step " << step;
            // After the last piece no entry is open, so the next call starts at the beginning even
            // when it names the same entry and mode.
            offset = last ? 0 : offset + taken;
            openIndex = last ? -1 : index;
            openMode = mode;
        }
        EXPECT_EQ(UnzipClose(zip), kZipOk);
    }
}
