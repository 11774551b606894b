/*
 * Builds zip archives through the writer's calls and checks them mostly with independent readers:
 * Python's zipfile and, where installed, unzip and zipinfo. A typical test creates an archive in
 * its temporary folder, adds entries while checking the result codes, closes the handle, and only
 * then reads the archive back. Tests that fake disk faults set a limit in the platform layer,
 * outside the fixture, so they have to clear it with -1 before going on. The entry count test
 * reads back through the project's own unzip calls instead.
 */
#include "shell/zip/zip_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/files/files.h"
#include "runtime/files/data_stream.h"
#include "runtime/files/memory_stream.h"
#include "runtime/files/path.h"
#include "shell/zip/zip_reader.h"
#include "support/python_reference.h"
#include "support/temp_folder.h"

using namespace runtime;
using namespace shell;

namespace {

// 2021-06-15 12:34:56 UTC.
constexpr uint64_t kTime = 132682340960000000ull;

// Collects only standard output, so callers append 2>&1 to see errors too. The status is the raw
// value from pclose, where 0 means the command exited with success, or -1 when no pipe could be
// opened.
std::string Shell(const std::string& command, int* status) {
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char chunk[4096];
        size_t n;
        while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, n);
        *status = pclose(pipe);
    } else {
        *status = -1;
    }
    return out;
}

// Repeats 97 different lines, so the text deflates well yet is not a single run of one byte. The
// final resize cuts the last line wherever the size falls, which makes the length exact.
std::string Text(size_t size) {
    std::string s;
    for (size_t i = 0; s.size() < size; ++i)
        s += "line " + std::to_string(i % 97) + " of the log\n";
    s.resize(size);
    return s;
}

class ZipWriterTest : public ::testing::Test {
protected:
    // Gives the zip calls a path with a drive prefix. Python, unzip and truncate take the host
    // path instead, which is written as folder_ / name.
    Path At(const std::string& relative) const {
        return Path::CombineCStr(Path(("C:" + folder_.path()).c_str()), relative.c_str());
    }
    TempFolder folder_;
};

}  // namespace

// With no entries the end record is its 4-byte signature followed by 18 zero bytes: all counts,
// sizes and offsets are 0, as is the comment length, 22 bytes in total.
TEST_F(ZipWriterTest, EmptyArchiveIsTheEndRecordOnly) {
    ZipHandle* zip = ZipCreate(At("empty.zip"), nullptr);
    ASSERT_NE(zip, nullptr);
    EXPECT_EQ(ZipClose(zip), kZipOk);
    const std::string bytes = folder_.Read("empty.zip");
    EXPECT_EQ(bytes, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
}

TEST_F(ZipWriterTest, PythonAndUnzipAcceptEveryEntryKind) {
    ASSERT_TRUE(folder_.Write("source.txt", Text(50000)));
    const std::string memory = Text(100000);
    // One repeated letter would shrink to almost nothing, so when an entry with this data is
    // stored, its name must be the reason and not its content.
    const std::string packed(3000, 'z');
    ZipHandle* zip = ZipCreate(At("all.zip"), nullptr);
    ASSERT_NE(zip, nullptr);
    EXPECT_EQ(ZipAddFile(zip, Path("profileState"), At("source.txt")), kZipOk);
    EXPECT_EQ(ZipAddBuffer(zip, Path("logs\\game.log"), memory.data(),
                           static_cast<uint32_t>(memory.size()), kTime),
              kZipOk);
    // The pair pins down how the extension is matched: .ZIP is stored (method 0) although it is in
    // capitals, while .zipx is deflated (method 8) because a mere prefix does not count.
    EXPECT_EQ(ZipAddBuffer(zip, Path("a\\b.ZIP"), packed.data(), 3000, kTime), kZipOk);
    EXPECT_EQ(ZipAddBuffer(zip, Path("a\\b.zipx"), packed.data(), 3000, kTime), kZipOk);
    EXPECT_EQ(ZipAddFolder(zip, Path("empty"), kTime), kZipOk);
    MemoryStream stream;
    stream.Write("streamed bytes", 14);
    // Goes back to the start so that the add reads the 14 bytes just written.
    stream.SetPosition(0);
    EXPECT_EQ(ZipAddStream(zip, Path("stream.bin"), &stream, kTime), kZipOk);
    // Has to come after the other adds: the mode changes the entries that follow it, and the
    // expected listing has the Unix form for all those before.
    EXPECT_EQ(ZipSetDosMode(zip), kZipOk);
    EXPECT_EQ(ZipAddBuffer(zip, Path("dos.txt"), "dos", 3, kTime), kZipOk);
    EXPECT_EQ(ZipClose(zip), kZipOk);

    if (PythonAvailable()) {
        bool ok = false;
        // The first entry takes its time from source.txt on disk, which differs on each run, so
        // the script leaves out date and extra field for n == 0.
        const std::string out = RunPython(
            "import sys, zipfile\n"
            "z = zipfile.ZipFile(sys.argv[1])\n"
            "print(z.testzip())\n"
            "for n, i in enumerate(z.infolist()):\n"
            "    when = (i.date_time, i.extra.hex()) if n else ()\n"
            "    print(i.filename, i.compress_type, i.flag_bits, i.create_version, "
            "i.create_system,\n"
            "          i.extract_version, hex(i.external_attr), *when, len(z.read(i)))\n",
            {folder_ / "all.zip"}, &ok);
        ASSERT_TRUE(ok);
        // The upper half of the attributes is a Unix mode: 0x8180 is a regular file with 0600,
        // 0x8000 a regular file with no permission bits, and 0x41c0 a folder with 0700. The extra
        // field reads as "UT", length 5, flags 7, then 0x60c89e70 in little-endian order, which is
        // 1623760496, the Unix time of kTime. dos.txt has no extra field, hence the two spaces
        // before its length.
        EXPECT_EQ(
            out,
            "None\n"
            "profileState 8 2 23 11 20 0x81800000 50000\n"
            "logs/game.log 8 2 23 11 20 0x80000000 (2021, 6, 15, 12, 34, 56) 5554050007709ec860 "
            "100000\n"
            "a/b.ZIP 0 0 23 11 20 0x80000000 (2021, 6, 15, 12, 34, 56) 5554050007709ec860 3000\n"
            "a/b.zipx 8 2 23 11 20 0x80000000 (2021, 6, 15, 12, 34, 56) 5554050007709ec860 3000\n"
            "empty/ 0 0 23 11 20 0x41c00010 (2021, 6, 15, 12, 34, 56) 5554050007709ec860 0\n"
            "stream.bin 8 2 23 11 20 0x81800000 (2021, 6, 15, 12, 34, 56) 5554050007709ec860 14\n"
            "dos.txt 8 2 25 0 20 0x2020 (2021, 6, 15, 12, 34, 56)  3\n");
    }
    // Debian's unzip tests every entry and zipinfo reads the local extra fields.
    int status = 0;
    const std::string tested = Shell("unzip -t " + (folder_ / "all.zip") + " 2>&1", &status);
    // The command above runs in any case, but its output counts only where unzip is installed;
    // elsewhere it is just the shell's complaint.
    if (access("/usr/bin/unzip", X_OK) == 0) {
        EXPECT_EQ(status, 0) << tested;
        EXPECT_NE(tested.find("No errors detected"), std::string::npos) << tested;
        const std::string info = Shell("zipinfo -v " + (folder_ / "all.zip") + " 2>&1", &status);
        EXPECT_EQ(status, 0) << info;
        EXPECT_NE(info.find("UT extra field modtime): 2021 Jun 15 12:34:56 UTC"),
                  std::string::npos);
    }
}

// The extended timestamp says what the DOS time says when the time comes
// from a record, or when none is given (FILETIME 0, before 1970).
TEST_F(ZipWriterTest, TimestampsAgreeWithTheDosTime) {
    if (!PythonAvailable()) GTEST_SKIP();
    // 2021-06-16 12:34:56 in DOS form, a day after kTime.
    const uint32_t dosTime =
        ((2021u - 1980u) << 25) | (6u << 21) | (16u << 16) | (12u << 11) | (34u << 5) | (56u / 2);
    const ZipRawEntry record = {3, 3, dosTime, 0x352441C2u /* crc32 of "abc" */, 0, "abc"};
    ZipHandle* zip = ZipCreate(At("times.zip"), nullptr);
    ASSERT_NE(zip, nullptr);
    EXPECT_EQ(ZipAddFolderFromRecord(zip, Path("record"), &record), kZipOk);
    // The record says 16 June and kTime says 15 June, so the date read back tells which one was
    // used. The record's time has to win.
    EXPECT_EQ(ZipAddRawEntry(zip, Path("raw.txt"), &record, kTime), kZipOk);
    EXPECT_EQ(ZipAddFolder(zip, Path("untimed"), 0), kZipOk);
    EXPECT_EQ(ZipAddBuffer(zip, Path("given.txt"), "abc", 3, kTime), kZipOk);
    EXPECT_EQ(ZipClose(zip), kZipOk);
    bool ok = false;
    // Bytes 5 to 8 of the extra field are the time, after a 2-byte id, a 2-byte length and a flag
    // byte. timegm reads the DOS date as UTC, so the comparison does not depend on the machine's
    // time zone.
    const std::string out = RunPython(
        "import calendar, struct, sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "for i in z.infolist():\n"
        "    ut = struct.unpack('<I', i.extra[5:9])[0]\n"
        "    print(i.filename, i.date_time, ut == calendar.timegm(i.date_time + (0, 0, 0)))\n",
        {folder_ / "times.zip"}, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(out,
              "record/ (2021, 6, 16, 12, 34, 56) True\n"
              "raw.txt (2021, 6, 16, 12, 34, 56) True\n"
              "untimed/ (1980, 1, 1, 0, 0, 0) True\n"
              "given.txt (2021, 6, 15, 12, 34, 56) True\n");
}

// Times past 2038 keep their date up to the DOS limit, 2107; the extended
// timestamp, a 32-bit count, stops at its own last second in 2106.
TEST_F(ZipWriterTest, TimesPast2038KeepTheirDate) {
    if (!PythonAvailable()) GTEST_SKIP();
    // Turns Unix seconds into FILETIME: 11644473600 seconds lie between 1601 and 1970, and a tick
    // is 100 ns. For example, 1623760496 gives 132682340960000000, which is kTime.
    const auto fileTime = [](int64_t unix) {
        return static_cast<uint64_t>(unix + 11644473600) * 10000000u;
    };
    // 2107-12-31 23:59:58 in DOS form.
    const uint32_t dosTime =
        (127u << 25) | (12u << 21) | (31u << 16) | (23u << 11) | (59u << 5) | (58u / 2);
    const ZipRawEntry record = {3, 3, dosTime, 0x352441C2u /* crc32 of "abc" */, 0, "abc"};
    ZipHandle* zip = ZipCreate(At("late.zip"), nullptr);
    ASSERT_NE(zip, nullptr);
    EXPECT_EQ(ZipAddBuffer(zip, Path("2040.txt"), "abc", 3, fileTime(2218806000)), kZipOk);
    // This is the largest 32-bit count, 2106-02-07 06:28:15. DOS time counts in steps of two
    // seconds, so the date reads back with second 14 while the extended timestamp keeps the exact
    // value.
    EXPECT_EQ(ZipAddBuffer(zip, Path("2106.txt"), "abc", 3, fileTime(4294967295)), kZipOk);
    // From here the two times part: 1 June 2107 still fits the DOS date, but the extended
    // timestamp stays at 4294967295. The next entry, from 2200, is past both limits and gets the
    // last DOS time.
    EXPECT_EQ(ZipAddBuffer(zip, Path("2107.txt"), "abc", 3, fileTime(4336329600)), kZipOk);
    EXPECT_EQ(ZipAddBuffer(zip, Path("2200.txt"), "abc", 3, fileTime(7258118400)), kZipOk);
    // The time passed here is 1970, far from the record's 2107, so the result shows that the
    // record decides.
    EXPECT_EQ(ZipAddRawEntry(zip, Path("raw.txt"), &record, fileTime(0)), kZipOk);
    EXPECT_EQ(ZipClose(zip), kZipOk);
    bool ok = false;
    const std::string out = RunPython(
        "import struct, sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "for i in z.infolist():\n"
        "    print(i.filename, i.date_time, struct.unpack('<I', i.extra[5:9])[0])\n",
        {folder_ / "late.zip"}, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(out,
              "2040.txt (2040, 4, 23, 15, 0, 0) 2218806000\n"
              "2106.txt (2106, 2, 7, 6, 28, 14) 4294967295\n"
              "2107.txt (2107, 6, 1, 0, 0, 0) 4294967295\n"
              "2200.txt (2107, 12, 31, 23, 59, 58) 4294967295\n"
              "raw.txt (2107, 12, 31, 23, 59, 58) 4294967295\n");
}

// A file that delivers less than its size is refused, deflated or stored,
// and so is one too big for the format; the archive stays usable: what came
// before and after is intact.
TEST_F(ZipWriterTest, AFileThatCannotGoInWholeIsRefused) {
    ASSERT_TRUE(folder_.Write("source.txt", Text(50000)));
    ASSERT_TRUE(folder_.Write("source.jpg", Text(50000)));
    ZipHandle* zip = ZipCreate(At("partial.zip"), nullptr);
    ASSERT_NE(zip, nullptr);
    EXPECT_EQ(ZipAddBuffer(zip, Path("before.txt"), "abc", 3, kTime), kZipOk);
    // The .txt entry is deflated and the .jpg entry is stored, so both ways of copying a file meet
    // the fault at 20000 of 50000 bytes.
    for (const char* name : {"source.txt", "source.jpg"}) {
        platform::SetReadFaultAfter(20000);
        EXPECT_EQ(ZipAddFile(zip, Path(name), At(name)), kZipReadFailed) << name;
        // Has to be cleared before the next add, since after.txt reads the same source.txt and
        // needs all 50000 bytes.
        platform::SetReadFaultAfter(-1);
    }
    // A file past the format's 32-bit sizes (sparse, so it costs no disk).
    ASSERT_TRUE(folder_.Write("huge.bin", ""));
    // Cut to 32 bits this size would be 10, so a check made after narrowing would let the file
    // through.
    ASSERT_EQ(truncate((folder_ / "huge.bin").c_str(), (int64_t{1} << 32) + 10), 0);
    EXPECT_EQ(ZipAddFile(zip, Path("huge.bin"), At("huge.bin")), kZipArguments);
    EXPECT_EQ(ZipAddFile(zip, Path("after.txt"), At("source.txt")), kZipOk);
    EXPECT_EQ(ZipClose(zip), kZipOk);
    // Skipping only here keeps the result codes above checked on machines without Python.
    if (!PythonAvailable()) GTEST_SKIP();
    bool ok = false;
    const std::string out = RunPython(
        "import sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "print(z.testzip(), z.namelist(), len(z.read('after.txt')))\n",
        {folder_ / "partial.zip"}, &ok);
    ASSERT_TRUE(ok);
    // testzip prints None when all checksums match. The name list proves that the refused entries
    // left nothing in the directory.
    EXPECT_EQ(out, "None ['before.txt', 'after.txt'] 50000\n");
}

namespace {

// A stream of zero bytes, as long as asked, that holds none of them.
class ZeroStream : public DataStream {
public:
    explicit ZeroStream(uint64_t size) : size_(size) {}
    uint64_t Write(const void*, int64_t) override { return 0; }
    uint64_t Read(void* data, int64_t count) override {
        // The position test also protects the subtraction below from wrapping, because SetPosition
        // accepts positions past the end. A negative count must stop here, as the cast would turn
        // it into a huge one.
        if (data == nullptr || count <= 0 || position_ >= size_) return 0;
        // The last read may be short: with size 100000 and reads of 65536, the second returns
        // 34464 and the third 0.
        const uint64_t n = std::min(static_cast<uint64_t>(count), size_ - position_);
        std::memset(data, 0, n);
        position_ += n;
        return n;
    }
    uint64_t Tell() override { return position_; }
    uint64_t SetPosition(uint64_t position) override { return position_ = position; }
    uint64_t Size() override { return size_; }

private:
    uint64_t size_;
    uint64_t position_ = 0;
};

}  // namespace

// A stream has no size to check first: one that goes on past the format's
// 32-bit sizes is refused once it does, and its entry would have had wrapped
// sizes. Zeros deflate to little, so only the count passes 4 GiB.
TEST_F(ZipWriterTest, AStreamPastTheFormatsSizesIsRefused) {
    ZipHandle* zip = ZipCreate(At("stream.zip"), nullptr);
    ASSERT_NE(zip, nullptr);
    EXPECT_EQ(ZipAddBuffer(zip, Path("before.txt"), "abc", 3, kTime), kZipOk);
    // Five bytes past the limit, so a wrapped 32-bit size would be 5.
    ZeroStream huge((uint64_t{1} << 32) + 5);
    EXPECT_EQ(ZipAddStream(zip, Path("huge.bin"), &huge, kTime), kZipArguments);
    ZeroStream small(100000);
    // Follows the refused stream to show that the archive still takes entries and that their data
    // can be found and read.
    EXPECT_EQ(ZipAddStream(zip, Path("after.bin"), &small, kTime), kZipOk);
    EXPECT_EQ(ZipClose(zip), kZipOk);
    if (!PythonAvailable()) GTEST_SKIP();
    bool ok = false;
    const std::string out = RunPython(
        "import sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "print(z.testzip(), z.namelist(), z.read('after.bin') == bytes(100000))\n",
        {folder_ / "stream.zip"}, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(out, "None ['before.txt', 'after.bin'] True\n");
}

TEST_F(ZipWriterTest, EncryptedEntriesOpenWithThePassword) {
    const std::string memory = Text(20000);
    ZipHandle* zip = ZipCreate(At("secret.zip"), "pass");
    ASSERT_NE(zip, nullptr);
    EXPECT_EQ(ZipAddBuffer(zip, Path("deflated.txt"), memory.data(), 20000, kTime), kZipOk);
    // The name makes this entry stored, although the data is plain text. Stored data keeps its
    // length, so any growth in the archive comes from the encryption.
    EXPECT_EQ(ZipAddBuffer(zip, Path("stored.gz"), memory.data(), 20000, kTime), kZipOk);
    EXPECT_EQ(ZipAddFolder(zip, Path("folder"), kTime), kZipOk);
    EXPECT_EQ(ZipClose(zip), kZipOk);
    if (!PythonAvailable()) GTEST_SKIP();
    bool ok = false;
    // The script skips the first entry because deflating shrinks it. Flag value 9 is bit 0,
    // encrypted, plus bit 3, sizes and checksum in a descriptor after the data. The stored entry
    // is larger than its content because of the 12-byte encryption header. The folder has no data,
    // so it is neither flagged nor larger.
    const std::string out = RunPython(
        "import sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "z.setpassword(b'pass')\n"
        "print(z.testzip(), [(i.flag_bits, i.compress_size - i.file_size > 0) for i in "
        "z.infolist()[1:]], len(z.read('deflated.txt')), z.read('stored.gz') == "
        "z.read('deflated.txt'))\n",
        {folder_ / "secret.zip"}, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(out, "None [(9, True), (0, False)] 20000 True\n");
    int status = 0;
    const std::string tested =
        Shell("unzip -t -P pass " + (folder_ / "secret.zip") + " 2>&1", &status);
    if (access("/usr/bin/unzip", X_OK) == 0) {
        EXPECT_EQ(status, 0) << tested;
    }
}

TEST_F(ZipWriterTest, ResultCodesAndTheirTexts) {
    EXPECT_EQ(ZipAddFolder(nullptr, Path("x"), kTime), kZipArguments);
    // A hand-made handle with a null pointer inside: the call has to refuse it by its kind before
    // it uses the pointer.
    ZipHandle reader = {kZipKindReader, {nullptr}};
    EXPECT_EQ(ZipAddFolder(&reader, Path("x"), kTime), kZipMixed);
    char text[80];
    // No handle is passed, so the last result is kept outside any archive. The returned length,
    // 42, leaves out the terminator.
    EXPECT_EQ(ZipFormatMessage(kZipLastResultCode, text, sizeof text), 42u);
    EXPECT_STREQ(text, "Caller: mixing creation and opening of zip");

    ZipHandle* zip = ZipCreate(At("ended.zip"), nullptr);
    ASSERT_NE(zip, nullptr);
    EXPECT_EQ(ZipAddBuffer(zip, Path("x"), nullptr, 3, kTime), kZipArguments);
    // An empty buffer is refused just like a null one.
    EXPECT_EQ(ZipAddBuffer(zip, Path("x"), "abc", 0, kTime), kZipArguments);
    EXPECT_EQ(ZipAddFile(zip, Path("x"), At("missing.txt")), kZipNoFile);
    EXPECT_EQ(ZipAdd(zip, Path("x"), "abc", 3, 7, kTime), kZipArguments);
    EXPECT_EQ(ZipAddBuffer(zip, Path(std::string(1024, 'n').c_str()), "abc", 3, kTime),
              kZipArguments);
    void* memory = nullptr;
    uint32_t length = 0;
    // The call fails because this archive goes to a file, yet it still ends the additions: the
    // next add gets kZipEnded. That is why it comes after the other refused adds. Closing
    // afterwards still succeeds.
    EXPECT_EQ(ZipGetMemory(zip, &memory, &length), kZipNotMemory);
    EXPECT_EQ(ZipAddBuffer(zip, Path("late"), "abc", 3, kTime), kZipEnded);
    EXPECT_EQ(ZipFormatMessage(kZipLastResultCode, text, sizeof text), 52u);
    EXPECT_STREQ(text, "Caller: additions to the zip have already been ended");
    EXPECT_EQ(ZipClose(zip), kZipOk);

    // The returned length is that of the whole text, even when the buffer cuts it: with size 5,
    // "Success" becomes "Succ" plus terminator, and the result is still 7. With size 1 only the
    // terminator fits. Texts are compared letter for letter, and a code without its own text gets
    // the general one.
    const struct {
        uint32_t code;
        uint32_t size;
        const char* text;
        uint32_t length;
    } cases[] = {
        {kZipOk, 5, "Succ", 7},
        {kZipDuplicate, 80, "Culdn't duplicate handle", 24},
        {kZipFlation, 80, "Zip-bug: an internal error during flation", 41},
        {kZipPassword, 80, "unknown zip result code", 23},
        {kZipNoFile, 1, "", 25},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ZipFormatMessage(c.code, text, c.size), c.length) << c.code;
        EXPECT_STREQ(text, c.text) << c.code;
    }
    // A null buffer of size 0 is allowed and just asks for the length.
    EXPECT_EQ(ZipFormatMessage(kZipOk, nullptr, 0), 7u);
}

TEST_F(ZipWriterTest, FailedWriteKeepsTheOldArchiveAndIsReported) {
    ASSERT_TRUE(folder_.Write("report.zip", "old archive"));
    ZipHandle* zip = ZipCreate(At("report.zip"), nullptr);
    ASSERT_NE(zip, nullptr);
    const std::string memory = Text(100000);
    // The limit of 100 bytes stays in force through both the add and the close, so the close has
    // to report the failure as well. Both results are kept in variables and checked once the fault
    // is off.
    platform::SetWriteFaultAfter(100);
    const uint32_t added = ZipAddBuffer(zip, Path("game.log"), memory.data(), 100000, kTime);
    const uint32_t closed = ZipClose(zip);
    platform::SetWriteFaultAfter(-1);
    EXPECT_EQ(added, kZipWriteFailed);
    EXPECT_EQ(closed, kZipWriteFailed);
    // The target already held a file when the archive was created, and its content must be the
    // same after the failed close.
    EXPECT_EQ(folder_.Read("report.zip"), "old archive");
}

// The end record counts entries in 16 bits: the 65536th entry cannot be
// listed, and an archive that claimed it would read back with none.
TEST_F(ZipWriterTest, EntriesPastTheCountTheEndRecordHoldsAreRefused) {
    ZipHandle* zip = ZipCreate(At("many.zip"), nullptr);
    ASSERT_NE(zip, nullptr);
    constexpr int kMost = 0xFFFF;
    for (int i = 0; i < kMost; ++i) {
        const std::string name = "d" + std::to_string(i);
        // Stops at the first failure, which would otherwise be repeated for thousands of entries.
        ASSERT_EQ(ZipAddFolder(zip, Path(name.c_str()), kTime), kZipOk) << i;
    }
    // The limit holds for files and folders alike, and a refusal does not spoil the archive: the
    // close below succeeds.
    EXPECT_EQ(ZipAddBuffer(zip, Path("one.txt"), "x", 1, kTime), kZipArguments);
    EXPECT_EQ(ZipAddFolder(zip, Path("more"), kTime), kZipArguments);
    EXPECT_EQ(ZipClose(zip), kZipOk);

    ZipHandle* read = UnzipOpenFile((folder_ / "many.zip").c_str(), nullptr);
    ASSERT_NE(read, nullptr);
    ZipEntryInfo info = {};
    // Index -1 asks for the archive itself: info.index then holds the number of entries, 65535.
    // Real entries count from 0, so the last one is 65534, and its name has gained the slash that
    // marks a folder.
    EXPECT_EQ(UnzipGetItem(read, -1, &info), kZipOk);
    EXPECT_EQ(info.index, kMost);
    EXPECT_EQ(UnzipGetItem(read, kMost - 1, &info), kZipOk);
    EXPECT_STREQ(info.name, "d65534/");
    UnzipClose(read);
}
