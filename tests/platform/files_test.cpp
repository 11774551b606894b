/*
 * Runs the platform file layer against real files in a temporary folder and checks both its
 * results and the error codes it leaves. Names go in as counted UTF-16 text, built by W and Name,
 * and come back through Encode, which restores the bytes on the disk. Effects are then confirmed
 * by another route where possible: the folder helper, stat, access or a Python script.
 * GetLastError is shared state, so a check of it has to follow the call it judges with nothing in
 * between. Several tests are sequences in which a step depends on the files left by the one
 * before.
 */
#include "platform/files/files.h"

#include "platform/kernel/kernel.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/python_reference.h"
#include "support/sync_fault.h"
#include "support/temp_folder.h"

using namespace platform;

namespace {

// Converts in two passes: the first has no buffer and asks for the length, the second fills a
// string of exactly that size. The length counts no terminator, or the comparisons with plain
// strings would fail.
std::string Encode(const std::u16string& units) {
    std::string out(EncodeFileName(units.data(), units.size(), nullptr, 0), '\0');
    EncodeFileName(units.data(), units.size(), out.data(), out.size());
    return out;
}

// The same two passes the other way. The length is in UTF-16 units, not in characters: the four
// bytes of U+1F600 give two units.
std::u16string Decode(const std::string& bytes) {
    std::u16string out(DecodeFileName(bytes.data(), bytes.size(), nullptr, 0), u'\0');
    DecodeFileName(bytes.data(), bytes.size(), out.data(), out.size());
    return out;
}

// A refused name becomes "<fail>", so a table can list refusals beside paths. The reason stays in
// GetLastError for the caller to read next.
std::string SystemPath(const std::u16string& name) {
    char out[kMaxSystemPath];
    if (!SystemPathOf(FileName(name.data(), name.size()), out, sizeof(out))) return "<fail>";
    return out;
}

// Passes the length along with the pointer, so a zero unit inside the text reaches the layer
// instead of ending the name. Callers use the result within the same expression, while a temporary
// such as W("x") still exists.
FileName Name(const std::u16string& text) {
    return FileName(text.data(), text.size());
}

// Takes nameLength units of the record and turns them back into the bytes of the name on the disk.
std::string FoundName(const FindData& data) {
    return Encode(std::u16string(data.name, data.nameLength));
}

// Every name a pattern lists, in order.
std::vector<std::string> List(const std::u16string& pattern) {
    std::vector<std::string> names;
    FindData data;
    FindHandle find = FindFirstFile(Name(pattern), &data);
    // No match and a missing folder both give an empty list here; tests that need to tell them
    // apart call FindFirstFile themselves.
    if (find == nullptr) return names;
    // FindFirstFile has already filled in the first match, so it is recorded before the search
    // moves on.
    do {
        names.push_back(FoundName(data));
    } while (FindNextFile(find, &data));
    // A listing cut short by some other error must not pass for a complete one. The code is read
    // before FindClose runs.
    EXPECT_EQ(GetLastError(), kErrorNoMoreFiles);
    FindClose(find);
    return names;
}

// GoogleTest builds a new fixture object for each test, so a test has a folder_ of its own and its
// listings hold just what it wrote.
class FilesTest : public ::testing::Test {
protected:
    std::u16string W(const std::string& relative) const { return Wide(folder_ / relative); }
    TempFolder folder_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Names

TEST(FileNames, UnitsToBytes) {
    struct Case {
        std::u16string units;
        std::string bytes;
    } cases[] = {
        {u"plain.txt", "plain.txt"},
        {u"caf\u00e9", "caf\xc3\xa9"},
        {u"\u20ac", "\xe2\x82\xac"},
        {u"\U0001F600", "\xf0\x9f\x98\x80"},
        // Units 0xFF80-0xFFFF are the raw bytes of narrow names widened by
        // sign extension.
        {std::u16string{0xFFE9, u't', 0xFFE9}, "\xe9t\xe9"},
        {std::u16string{0xFF80, 0xFFFF}, "\x80\xff"},
        // A lone surrogate keeps its three-byte form.
        {std::u16string{0xD800, u'x'}, "\xed\xa0\x80x"},
    };
    // Each row is checked in both directions, so the two forms must map one to one. The byte 0xE9
    // followed by "t" is not valid UTF-8; it decodes by sign extension to 0xFFE9 and encodes back
    // to the single byte 0xE9.
    for (const Case& c : cases) {
        EXPECT_EQ(Encode(c.units), c.bytes);
        EXPECT_EQ(Decode(c.bytes), c.units);
    }
    // Partial output still reports the whole length.
    char small[2];
    // Four bytes are needed and two fit: "ab" is written without a terminator, and the result is
    // still 4. A caller detects a cut name by comparing the result with its buffer size.
    EXPECT_EQ(EncodeFileName(u"abcd", 4, small, sizeof(small)), 4u);
    EXPECT_EQ(std::string(small, 2), "ab");
}

// Linux file names are bytes in no promised encoding, so decoding must lose nothing: a name taken
// from a listing has to lead back to the same file. The fixed seed makes a failing round
// repeatable.
TEST(FileNames, EveryByteNameRoundTrips) {
    std::mt19937 random(12345);
    // Bias toward the bytes that make and break UTF-8 sequences.
    const unsigned char interesting[] = {'a',  0x80, 0xBF, 0xC2, 0xDF, 0xE0, 0xED, 0xEF,
                                         0xF0, 0xF4, 0xF8, 0xFF, 0xA0, 0xB0, 0xBE, 0x9F};
    for (int round = 0; round < 20000; ++round) {
        // Lengths run from 0 to 11, so the empty name is covered too.
        std::string bytes(random() % 12, '\0');
        for (char& b : bytes) {
            b = static_cast<char>(random() % 2 ? interesting[random() % sizeof(interesting)]
                                               : random() % 256);
            // Zero cannot occur in a file name on the disk, so it is replaced rather than tested.
            if (b == 0) b = 'z';
        }
        // One trap is the valid sequence EF BE 80, which is U+FF80. Decoded to the unit 0xFF80 it
        // would encode back as the lone byte 0x80, so decoding has to treat such sequences as raw
        // bytes.
        ASSERT_EQ(Encode(Decode(bytes)), bytes) << "round " << round;
    }
}

TEST(FileNames, ValidUtf8DecodesAsPythonDoes) {
    if (!PythonAvailable()) GTEST_SKIP();
    // Just valid UTF-8 is listed, because the script decodes strictly and would stop with an error
    // on raw bytes.
    const std::vector<std::string> names = {"caf\xc3\xa9", "\xe6\x97\xa5\xe6\x9c\xac",
                                            "\xf0\x9f\x98\x80.png", "\xc3\x9f\xc3\x84"};
    bool ok = false;
    // Python has already decoded its arguments, so the script first recovers the original bytes,
    // then prints the UTF-16 units of each name as decimal numbers on one line. For U+1F600 the
    // pair 0xD83D 0xDE00 is printed as "55357 56832".
    const std::string out = RunPython(
        "import sys\n"
        "for a in sys.argv[1:]:\n"
        "    u = a.encode('utf-8', 'surrogateescape').decode('utf-8').encode('utf-16-le')\n"
        "    print(' '.join(str(u[i] | u[i + 1] << 8) for i in range(0, len(u), 2)))\n",
        names, &ok);
    ASSERT_TRUE(ok);
    std::istringstream lines(out);
    for (const std::string& name : names) {
        std::string line;
        // The lines come in the order of the arguments. A missing line fails the test instead of
        // leaving a name unchecked.
        ASSERT_TRUE(std::getline(lines, line));
        std::istringstream units(line);
        std::u16string expected;
        unsigned unit;
        while (units >> unit) expected.push_back(static_cast<char16_t>(unit));
        EXPECT_EQ(Decode(name), expected) << name;
    }
}

// A drive letter stands for the root of the file system, so it is dropped and even "D:rel" becomes
// absolute. The two long-path prefixes are removed before that, a network name keeps its double
// slash, and a name with neither drive nor leading slash stays relative.
TEST(FileNames, SystemPaths) {
    struct Case {
        std::u16string name;
        std::string path;
    } cases[] = {
        {u"C:\\game\\data\\x.txt", "/game/data/x.txt"},
        {u"c:/game/data", "/game/data"},
        {u"C:", "/"},
        {u"C:\\", "/"},
        {u"D:rel", "/rel"},
        {u"\\\\?\\C:\\x", "/x"},
        {u"\\??\\C:\\x", "/x"},
        {u"\\\\host\\share\\a", "//host/share/a"},
        {u"rel\\sub/x", "rel/sub/x"},
        {u"\\abs\\x", "/abs/x"},
        {u"", "<fail>"},
    };
    for (const Case& c : cases) EXPECT_EQ(SystemPath(c.name), c.path) << SystemPath(c.name);
    // Asked again outside the loop, so that the error code read next belongs to this very call.
    EXPECT_EQ(SystemPath(u""), "<fail>");
    EXPECT_EQ(GetLastError(), kErrorPathNotFound);
    // Each "a" takes one byte, so this name fills kMaxSystemPath bytes and leaves no room for the
    // terminator: the shortest ASCII name that cannot fit.
    std::u16string longName(kMaxSystemPath, u'a');
    EXPECT_EQ(SystemPath(longName), "<fail>");
    EXPECT_EQ(GetLastError(), kErrorFilenameTooLong);
}

TEST(FileNames, FileTimesMatchTheUnixClock) {
    EXPECT_EQ(FileTimeFromUnix(0, 0), kFileTimeUnixEpoch);
    // 2001-09-09 01:46:40.5 UTC.
    const uint64_t t = FileTimeFromUnix(1000000000, 500000000);
    // File times count steps of 100 ns. The terms are the Unix epoch on that scale, 1000000000 s
    // times 10000000 steps, and 500000000 ns divided by 100.
    EXPECT_EQ(t, 116444736000000000u + 10000000000000000u + 5000000u);
    int64_t seconds;
    uint32_t nanoseconds;
    FileTimeToUnix(t, &seconds, &nanoseconds);
    EXPECT_EQ(seconds, 1000000000);
    EXPECT_EQ(nanoseconds, 500000000u);
}

// ---------------------------------------------------------------------------
// Handles

TEST_F(FilesTest, DispositionsAndErrors) {
    ASSERT_TRUE(folder_.Write("old.txt", "old content"));
    ASSERT_TRUE(folder_.MakeFolder("sub"));
    struct Case {
        const char* name;
        uint32_t access;
        uint32_t disposition;
        bool opens;
        uint32_t error;
    } cases[] = {
        {"old.txt", kGenericRead, kOpenExisting, true, kErrorSuccess},
        {"missing.txt", kGenericRead, kOpenExisting, false, kErrorFileNotFound},
        {"nofolder/x.txt", kGenericRead, kOpenExisting, false, kErrorPathNotFound},
        {"nofolder/x.txt", kGenericWrite, kCreateAlways, false, kErrorPathNotFound},
        {"old.txt", kGenericWrite, kCreateNew, false, kErrorFileExists},
        {"new1.txt", kGenericWrite, kCreateNew, true, kErrorSuccess},
        {"new2.txt", kGenericWrite, kOpenAlways, true, kErrorSuccess},
        {"new1.txt", kGenericWrite, kOpenAlways, true, kErrorAlreadyExists},
        {"new1.txt", kGenericWrite, kCreateAlways, true, kErrorAlreadyExists},
        {"missing.txt", kGenericWrite, kTruncateExisting, false, kErrorFileNotFound},
        {"old.txt", kGenericRead, kTruncateExisting, false, kErrorInvalidParameter},
        {"sub", kGenericRead, kOpenExisting, false, kErrorAccessDenied},
        {"old.txt", kGenericRead, 9, false, kErrorInvalidParameter},
    };
    for (const Case& c : cases) {
        // A value that no row expects, so a row with kErrorSuccess proves that the call cleared
        // the error itself. An open that succeeds can still report kErrorAlreadyExists, which
        // tells the caller that the file was there before.
        SetLastError(12345);
        FileHandle f = CreateFile(Name(W(c.name)), c.access, kShareRead | kShareWrite,
                                  c.disposition, kFlagSequentialScan);
        EXPECT_EQ(f != nullptr, c.opens) << c.name << " " << c.disposition;
        // Read before the handle is closed, so the code is the one CreateFile left.
        EXPECT_EQ(GetLastError(), c.error) << c.name << " " << c.disposition;
        if (f != nullptr) {
            EXPECT_TRUE(CloseHandle(f));
        }
    }
    // The refused rows must not have touched the file, above all the kTruncateExisting one, which
    // fails for want of write access.
    EXPECT_EQ(folder_.Read("old.txt"), "old content");

    FileHandle t = CreateFile(Name(W("old.txt")), kGenericWrite, kShareRead, kTruncateExisting, 0);
    ASSERT_NE(t, nullptr);
    // Starts at 1 so that the 0 expected below has to come from the call.
    uint64_t size = 1;
    EXPECT_TRUE(GetFileSizeEx(t, &size));
    EXPECT_EQ(size, 0u);
    CloseHandle(t);
}

TEST_F(FilesTest, ReadWriteSeekAndSize) {
    FileHandle f =
        CreateFile(Name(W("data.bin")), kGenericRead | kGenericWrite, kShareRead, kCreateNew, 0);
    ASSERT_NE(f, nullptr);
    uint32_t n = 0;
    ASSERT_TRUE(WriteFile(f, "0123456789", 10, &n));
    EXPECT_EQ(n, 10u);
    uint64_t position = 0;
    // The file holds 10 bytes, so 4 back from the end is position 6, and the read of up to 16
    // bytes below finds just the 4 that are left.
    ASSERT_TRUE(SetFilePointerEx(f, -4, kFileEnd, &position));
    EXPECT_EQ(position, 6u);
    char buffer[16] = {};
    ASSERT_TRUE(ReadFile(f, buffer, sizeof(buffer), &n));
    EXPECT_EQ(n, 4u);  // short at the end of the file, and still a success
    EXPECT_EQ(std::string(buffer, 4), "6789");
    EXPECT_FALSE(SetFilePointerEx(f, -1, kFileBegin, &position));
    EXPECT_EQ(GetLastError(), kErrorNegativeSeek);
    // Past the end is allowed; a write there fills the gap with zeros.
    ASSERT_TRUE(SetFilePointerEx(f, 12, kFileBegin, &position));
    // The file ends at 10 and the write lands at 12: bytes 10 and 11 become zeros and the size 13.
    ASSERT_TRUE(WriteFile(f, "x", 1, &n));
    uint64_t size = 0;
    ASSERT_TRUE(GetFileSizeEx(f, &size));
    EXPECT_EQ(size, 13u);
    EXPECT_TRUE(FlushFileBuffers(f));
    EXPECT_TRUE(CloseHandle(f));
    // The length is given because the literal contains zeros; without it the string would end
    // after the "9".
    EXPECT_EQ(folder_.Read("data.bin"), std::string("0123456789\0\0x", 13));

    FileHandle r = CreateFile(Name(W("data.bin")), kGenericRead, kShareRead, kOpenExisting, 0);
    ASSERT_NE(r, nullptr);
    // Access belongs to the handle, not to the file: a handle opened for reading refuses both
    // writing and flushing, although the file itself is writable.
    EXPECT_FALSE(WriteFile(r, "y", 1, &n));
    EXPECT_EQ(GetLastError(), kErrorAccessDenied);
    EXPECT_FALSE(FlushFileBuffers(r));
    CloseHandle(r);
    EXPECT_FALSE(ReadFile(nullptr, buffer, 1, &n));
    EXPECT_EQ(GetLastError(), kErrorInvalidHandle);
}

// A share mode of 0 shuts out even a reader that is willing to share. Both handles live in this
// one process, so a lock owned by the process as a whole would not notice the conflict.
TEST_F(FilesTest, ExclusiveShareModeKeepsOthersOut) {
    ASSERT_TRUE(folder_.Write("lock", ""));
    FileHandle owner = CreateFile(Name(W("lock")), kGenericWrite, 0, kOpenExisting, 0);
    ASSERT_NE(owner, nullptr);
    EXPECT_EQ(CreateFile(Name(W("lock")), kGenericRead, kShareRead, kOpenExisting, 0), nullptr);
    EXPECT_EQ(GetLastError(), kErrorSharingViolation);
    CloseHandle(owner);
    // Closing the exclusive handle has to release the lock at once, or this open would fail as the
    // one above did.
    FileHandle again = CreateFile(Name(W("lock")), kGenericRead, kShareRead, kOpenExisting, 0);
    EXPECT_NE(again, nullptr);
    // A shared handle keeps an exclusive opener out too.
    EXPECT_EQ(CreateFile(Name(W("lock")), kGenericWrite, 0, kOpenExisting, 0), nullptr);
    CloseHandle(again);
}

TEST_F(FilesTest, DeleteOnClose) {
    FileHandle f = CreateFile(Name(W("gone")), kGenericWrite, 0, kCreateAlways, kFlagDeleteOnClose);
    ASSERT_NE(f, nullptr);
    // The file keeps its name while the handle is open. It disappears with the close, not at the
    // moment of opening.
    EXPECT_EQ(access((folder_ / "gone").c_str(), F_OK), 0);
    CloseHandle(f);
    EXPECT_NE(access((folder_ / "gone").c_str(), F_OK), 0);
}

TEST_F(FilesTest, ReadOnlyAttribute) {
    ASSERT_TRUE(folder_.Write("ro.txt", "keep"));
    // An ordinary file reports the archive bit alone, which many checks in these tests use as
    // proof that a file exists.
    EXPECT_EQ(GetFileAttributes(Name(W("ro.txt"))), kAttributeArchive);
    ASSERT_TRUE(SetFileAttributes(Name(W("ro.txt")), kAttributeReadOnly));
    EXPECT_EQ(GetFileAttributes(Name(W("ro.txt"))), kAttributeArchive | kAttributeReadOnly);

    // On Linux, removing a file depends on the permissions of its folder, not on its own, so the
    // refusal has to come from a check in the layer.
    EXPECT_FALSE(DeleteFile(Name(W("ro.txt"))));
    EXPECT_EQ(GetLastError(), kErrorAccessDenied);
    EXPECT_EQ(CreateFile(Name(W("ro.txt")), kGenericWrite, 0, kOpenExisting, 0), nullptr);
    EXPECT_EQ(GetLastError(), kErrorAccessDenied);
    // Replacing the contents must not be a way round the attribute: the call fails and the old
    // text stays.
    EXPECT_FALSE(ReplaceFileContents(Name(W("ro.txt")), "new", 3));
    EXPECT_EQ(folder_.Read("ro.txt"), "keep");
    FileHandle r = CreateFile(Name(W("ro.txt")), kGenericRead, kShareRead, kOpenExisting, 0);
    EXPECT_NE(r, nullptr);
    CloseHandle(r);

    // An attribute value of 0 clears the read-only bit, and the deletion refused above now
    // succeeds.
    ASSERT_TRUE(SetFileAttributes(Name(W("ro.txt")), 0));
    EXPECT_TRUE(DeleteFile(Name(W("ro.txt"))));
    EXPECT_EQ(GetFileAttributes(Name(W("ro.txt"))), kInvalidFileAttributes);
    EXPECT_EQ(GetLastError(), kErrorFileNotFound);
    // Here the folder is missing and not just the file, and the error code tells the two apart.
    EXPECT_EQ(GetFileAttributes(Name(W("no/ro.txt"))), kInvalidFileAttributes);
    EXPECT_EQ(GetLastError(), kErrorPathNotFound);
}

TEST_F(FilesTest, Folders) {
    EXPECT_TRUE(CreateDirectory(Name(W("a"))));
    // A folder reports the directory bit without the archive bit that files carry.
    EXPECT_EQ(GetFileAttributes(Name(W("a"))), kAttributeDirectory);
    EXPECT_FALSE(CreateDirectory(Name(W("a"))));
    EXPECT_EQ(GetLastError(), kErrorAlreadyExists);
    // Just the last part of a path is created; a missing parent is an error and is not made on the
    // way.
    EXPECT_FALSE(CreateDirectory(Name(W("x/y"))));
    EXPECT_EQ(GetLastError(), kErrorPathNotFound);
    ASSERT_TRUE(folder_.Write("a/f", "1"));
    EXPECT_FALSE(RemoveDirectory(Name(W("a"))));
    EXPECT_EQ(GetLastError(), kErrorDirNotEmpty);
    // Each removal call refuses the other kind of entry with its own code: kErrorAccessDenied for
    // a folder given to DeleteFile, kErrorDirectory for a file given to RemoveDirectory.
    EXPECT_FALSE(DeleteFile(Name(W("a"))));
    EXPECT_EQ(GetLastError(), kErrorAccessDenied);
    EXPECT_FALSE(RemoveDirectory(Name(W("a/f"))));
    EXPECT_EQ(GetLastError(), kErrorDirectory);
    // The file has to go first, since the folder is refused while it holds anything.
    EXPECT_TRUE(DeleteFile(Name(W("a/f"))));
    EXPECT_TRUE(RemoveDirectory(Name(W("a"))));
    EXPECT_EQ(GetFileAttributes(Name(W("a"))), kInvalidFileAttributes);
}

// A counted name holding a zero unit names no file: the system would stop at
// the zero and act on the name before it ("a.txt"), which is another entry.
TEST_F(FilesTest, NamesHoldingAZeroAreRefused) {
    ASSERT_TRUE(folder_.Write("a.txt", "kept"));
    ASSERT_TRUE(folder_.MakeFolder("d"));
    // Built by count, because a string made from the literal u"\0" would be empty.
    const std::u16string zero(1, u'\0');
    // The part before the zero names an existing file or folder in each row, so a call that
    // stopped there would find something to act on.
    const std::u16string names[] = {
        W("a.txt") + zero + u"../../x",
        W("a.txt") + zero,
        W("d") + zero + u"/a.txt",
        W("d/") + zero,
    };
    for (const std::u16string& name : names) {
        const std::string shown = Encode(name);
        EXPECT_EQ(SystemPath(name), "<fail>") << shown;
        EXPECT_EQ(GetLastError(), kErrorInvalidName) << shown;
        char resolved[kMaxSystemPath];
        EXPECT_FALSE(ResolveSystemPath(Name(name), resolved, sizeof(resolved))) << shown;
        EXPECT_EQ(GetFileAttributes(Name(name)), kInvalidFileAttributes) << shown;
        EXPECT_EQ(GetLastError(), kErrorInvalidName) << shown;
        // kCreateAlways and kTruncateExisting would empty "a.txt" if the name were cut at the
        // zero; the check of its content after the loop would show it.
        for (uint32_t disposition : {kOpenExisting, kCreateAlways, kTruncateExisting}) {
            FileHandle f =
                CreateFile(Name(name), kGenericRead | kGenericWrite, kShareRead, disposition, 0);
            EXPECT_EQ(f, nullptr) << shown << " " << disposition;
            EXPECT_EQ(GetLastError(), kErrorInvalidName) << shown << " " << disposition;
            // Runs just when the expectation above has failed; it keeps a stray open handle from
            // upsetting the rest of the loop.
            if (f != nullptr) CloseHandle(f);
        }
        EXPECT_FALSE(ReplaceFileContents(Name(name), "new", 3)) << shown;
        EXPECT_FALSE(SetFileAttributes(Name(name), kAttributeReadOnly)) << shown;
        EXPECT_FALSE(DeleteFile(Name(name))) << shown;
        EXPECT_FALSE(CreateDirectory(Name(name))) << shown;
        EXPECT_FALSE(RemoveDirectory(Name(name))) << shown;
        FindData data;
        FindHandle find = FindFirstFile(Name(name), &data);
        EXPECT_EQ(find, nullptr) << shown;
        if (find != nullptr) FindClose(find);
    }
    // Return values alone would not reveal a call that did its work and then reported failure, so
    // the content and attributes of the real entries are compared as well.
    EXPECT_EQ(folder_.Read("a.txt"), "kept");
    EXPECT_EQ(GetFileAttributes(Name(W("a.txt"))), kAttributeArchive);
    EXPECT_EQ(GetFileAttributes(Name(W("d"))), kAttributeDirectory);
}

TEST_F(FilesTest, TimesAgreeWithStat) {
    ASSERT_TRUE(folder_.Write("t.txt", "x"));
    FileHandle f = CreateFile(Name(W("t.txt")), kGenericWrite, kShareRead, kOpenExisting, 0);
    ASSERT_NE(f, nullptr);
    // The nanoseconds are a multiple of 100, the step of a file time, so the value can come back
    // exactly; 123456789 could not.
    const uint64_t wanted = FileTimeFromUnix(1262347200, 123456700);  // 2010-01-01 12:00 UTC
    // A null pointer means that this time is not to be changed. The access time therefore stays
    // recent and differs from the 2010 value, as checked below.
    ASSERT_TRUE(SetFileTime(f, nullptr, nullptr, &wanted));
    uint64_t lastWrite = 0;
    uint64_t lastAccess = 0;
    ASSERT_TRUE(GetFileTime(f, nullptr, &lastAccess, &lastWrite));
    EXPECT_EQ(lastWrite, wanted);
    EXPECT_NE(lastAccess, wanted);  // left alone
    CloseHandle(f);
    // Compared through stat as well, since matching errors in SetFileTime and GetFileTime would
    // cancel each other out.
    struct stat st;
    ASSERT_EQ(stat((folder_ / "t.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1262347200);
    EXPECT_EQ(st.st_mtim.tv_nsec, 123456700);
}

// ---------------------------------------------------------------------------
// Atomic replacement

TEST_F(FilesTest, ReplacementCommitsOnlyCompleteWrites) {
    ASSERT_TRUE(folder_.Write("save.dat", "old save"));
    // A mode chosen to be recognised later: the replacement has to take over the permissions of
    // the file it replaces.
    ASSERT_EQ(chmod((folder_ / "save.dat").c_str(), 0640), 0);

    // A write that comes up short leaves the old file, and no trace.
    FileHandle f =
        CreateFile(Name(W("save.dat")), kGenericWrite, 0, kCreateAlways, kFlagReplaceAtomically);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(GetLastError(), kErrorAlreadyExists);
    uint32_t n = 0;
    // Six more bytes are let through: four for "new " and two of "save", so the second write fails
    // with n at 2.
    SetWriteFaultAfter(6);
    EXPECT_TRUE(WriteFile(f, "new ", 4, &n));
    EXPECT_FALSE(WriteFile(f, "save", 4, &n));
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(GetLastError(), kErrorDiskFull);
    SetWriteFaultAfter(-1);
    EXPECT_TRUE(WriteFile(f, "more", 4, &n));  // later writes cannot undo the failure
    // The replacement takes place in the close, so its result is the one that says whether the new
    // content is in place. A caller that ignores it can lose a save unnoticed.
    EXPECT_FALSE(CloseHandle(f));
    EXPECT_EQ(GetLastError(), kErrorDiskFull);
    EXPECT_EQ(folder_.Read("save.dat"), "old save");
    // The listing would also show a temporary file left beside the target.
    EXPECT_EQ(List(W("*")), (std::vector<std::string>{".", "..", "save.dat"}));

    // Until the close, readers see the old content.
    f = CreateFile(Name(W("save.dat")), kGenericWrite, 0, kCreateAlways, kFlagReplaceAtomically);
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(WriteFile(f, "new save", 8, &n));
    EXPECT_EQ(folder_.Read("save.dat"), "old save");
    EXPECT_TRUE(CloseHandle(f));
    EXPECT_EQ(folder_.Read("save.dat"), "new save");
    struct stat st;
    ASSERT_EQ(stat((folder_ / "save.dat").c_str(), &st), 0);
    // The new content arrives under the old mode 0640 rather than the default for new files.
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    // A flush that fails fails the close too: the device reports its error
    // once, and the close's own sync would not see it again.
    f = CreateFile(Name(W("save.dat")), kGenericWrite, 0, kCreateAlways, kFlagReplaceAtomically);
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(WriteFile(f, "unsynced", 8, &n));
    FailNextSync();
    EXPECT_FALSE(FlushFileBuffers(f));
    // The handle has to remember the failed flush. Just one sync was set to fail, so a fresh one
    // here would succeed and commit data that may never have reached the device.
    EXPECT_FALSE(CloseHandle(f));
    EXPECT_EQ(GetLastError(), kErrorWriteFault);
    EXPECT_EQ(folder_.Read("save.dat"), "new save");

    // Abandoning keeps the old file.
    f = CreateFile(Name(W("save.dat")), kGenericWrite, 0, kCreateAlways, kFlagReplaceAtomically);
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(WriteFile(f, "discard", 7, &n));
    // Ends the handle in place of CloseHandle: nothing is committed, and the handle is not closed
    // again afterwards.
    EXPECT_TRUE(AbandonFile(f));
    EXPECT_EQ(folder_.Read("save.dat"), "new save");

    // There is no old file here, so the replacement simply creates one.
    EXPECT_TRUE(ReplaceFileContents(Name(W("fresh.dat")), "abc", 3));
    EXPECT_EQ(folder_.Read("fresh.dat"), "abc");
    EXPECT_FALSE(ReplaceFileContents(Name(W("nofolder/x")), "abc", 3));
    EXPECT_EQ(GetLastError(), kErrorPathNotFound);
    EXPECT_EQ(List(W("*")), (std::vector<std::string>{".", "..", "fresh.dat", "save.dat"}));

    // Only a replacing disposition with write access can replace.
    EXPECT_EQ(
        CreateFile(Name(W("save.dat")), kGenericWrite, 0, kOpenAlways, kFlagReplaceAtomically),
        nullptr);
    // kOpenAlways keeps existing content, which does not fit a handle whose file starts empty and
    // takes the old one's place at the close.
    EXPECT_EQ(GetLastError(), kErrorInvalidParameter);
}

// ---------------------------------------------------------------------------
// Case and non-ASCII names

TEST_F(FilesTest, MissingNamesResolveWithoutCase) {
    ASSERT_TRUE(folder_.Write("Data/Textures/Stone.TGA", "stone"));
    // Both the separators and the case differ from the disk, in the folders as well as in the file
    // name.
    const std::u16string wrong = W("data\\TEXTURES\\stone.tga");
    char real[kMaxSystemPath];
    ASSERT_TRUE(ResolveSystemPath(Name(wrong), real, sizeof(real)));
    EXPECT_EQ(std::string(real), folder_ / "Data/Textures/Stone.TGA");

    FileHandle f = CreateFile(Name(wrong), kGenericRead, kShareRead, kOpenExisting, 0);
    ASSERT_NE(f, nullptr);
    char buffer[8];
    uint32_t n = 0;
    EXPECT_TRUE(ReadFile(f, buffer, sizeof(buffer), &n));
    EXPECT_EQ(std::string(buffer, n), "stone");
    CloseHandle(f);

    // The find record reports the real spelling.
    FindData data;
    FindHandle find = FindFirstFile(Name(wrong), &data);
    ASSERT_NE(find, nullptr);
    EXPECT_EQ(FoundName(data), "Stone.TGA");
    EXPECT_EQ(data.fileSize, 5u);
    FindClose(find);
    // The folders in front of a pattern are matched without case too, not just the pattern itself.
    EXPECT_EQ(List(W("DATA/textures/*.tga")), std::vector<std::string>{"Stone.TGA"});

    // A new file under a wrongly spelt folder lands in the real folder, and a
    // new spelling of an existing file replaces that file.
    EXPECT_TRUE(ReplaceFileContents(Name(W("DATA/textures/new.tga")), "n", 1));
    EXPECT_EQ(folder_.Read("Data/Textures/new.tga"), "n");
    EXPECT_TRUE(ReplaceFileContents(Name(W("data/textures/STONE.tga")), "s2", 2));
    EXPECT_EQ(folder_.Read("Data/Textures/Stone.TGA"), "s2");
    // One Stone.TGA and no second spelling: the replacement kept the name on the disk. Capitals
    // sort before small letters, as the order is by byte value.
    EXPECT_EQ(List(W("data/textures/*")),
              (std::vector<std::string>{".", "..", "Stone.TGA", "new.tga"}));

    EXPECT_FALSE(ResolveSystemPath(Name(W("data/nothing/stone.tga")), real, sizeof(real)));
    // Even on failure the buffer is filled: parts that exist take their real spelling ("Data"),
    // and from the first missing part on the name stays as given. A new file can thus be created
    // in the right folder.
    EXPECT_EQ(std::string(real), folder_ / "Data/nothing/stone.tga");
}

TEST_F(FilesTest, NamesAddedRightAfterALookupAreFound) {
    // A missing name makes the folder's listing cached; a file added within
    // the same tick of the change clock must still be found.
    ASSERT_TRUE(folder_.MakeFolder("cache"));
    // Repeated so that the additions and lookups fall at different points within a clock tick.
    for (int round = 0; round < 50; ++round) {
        const std::string name = "File" + std::to_string(round) + ".Txt";
        std::string lower = name;
        // The lower-case form never equals the name on the disk, so the exact lookup misses and
        // the folder's listing has to be searched.
        for (char& c : lower) c = static_cast<char>(tolower(c));
        EXPECT_EQ(GetFileAttributes(Name(W("cache/" + lower))), kInvalidFileAttributes);
        ASSERT_TRUE(folder_.Write("cache/" + name, "x"));
        ASSERT_EQ(GetFileAttributes(Name(W("cache/" + lower))), kAttributeArchive) << round;
        // And a removed name is not reported from the cache.
        ASSERT_EQ(unlink((folder_ / ("cache/" + name)).c_str()), 0);
        ASSERT_EQ(GetFileAttributes(Name(W("cache/" + lower))), kInvalidFileAttributes) << round;
    }
}

TEST_F(FilesTest, ConcurrentLookupsAcrossMoreFoldersThanCached) {
    // More folders than the listing cache holds, so listings are evicted
    // while other threads read them.
    constexpr int kFolders = 48;
    for (int i = 0; i < kFolders; ++i) {
        ASSERT_TRUE(folder_.Write("F" + std::to_string(i) + "/Name.Dat", "x"));
    }
    // Shared by the four threads. The base is set before they start and is only read after that;
    // the failure count is atomic because any of them may raise it.
    struct Shared {
        std::u16string base;
        std::atomic<int> failures{0};
    } shared;
    // The workers append names such as "f3/NAME.dat" straight to this, so it has to end in a
    // separator.
    shared.base = W("");
    // Without captures the lambda converts to the plain function pointer a thread needs, so its
    // data comes through the argument.
    auto worker = [](void* p) -> uint32_t {
        auto* s = static_cast<Shared*>(p);
        for (int round = 0; round < 5; ++round) {
            for (int i = 0; i < kFolders; ++i) {
                // The folder and the file are both spelt in the wrong case, so a lookup needs the
                // listing of the base folder and that of the subfolder. Each round starts one
                // folder further on.
                const std::u16string name =
                    s->base + Wide("f" + std::to_string((i + round) % kFolders) + "/NAME.dat");
                if (GetFileAttributes(Name(name)) != kAttributeArchive) s->failures++;
            }
        }
        return 0;
    };
    ThreadHandle threads[4];
    for (auto& t : threads) t = CreateThread(worker, &shared);
    for (auto& t : threads) {
        // The threads use a variable on this stack frame, so they must all have ended before the
        // count is read and the function returns.
        WaitThread(t, kInfinite);
        CloseThread(t);
    }
    EXPECT_EQ(shared.failures.load(), 0);
}

TEST_F(FilesTest, NonAsciiNamesRoundTrip) {
    // The third name begins with EF BE 80, the valid UTF-8 for U+FF80, whose unit also stands for
    // the raw byte 0x80. Opening it by its listed name would fail if the two were confused.
    const std::vector<std::string> names = {"caf\xc3\xa9.txt", "\xe9t\xe9.txt", "\xef\xbe\x80half",
                                            "\xf0\x9f\x98\x80"};
    // A file's content is its own name, so reading it back proves which file was opened.
    for (const std::string& name : names) ASSERT_TRUE(folder_.Write(name, name));
    std::vector<std::string> sorted = names;
    // Strings compare as unsigned bytes, so names starting at 0x80 and above come after the ASCII
    // ones, and the listing must use the same order. The dot entries are added after sorting
    // because they always lead.
    std::sort(sorted.begin(), sorted.end());
    sorted.insert(sorted.begin(), {".", ".."});

    FindData data;
    FindHandle find = FindFirstFile(Name(W("*")), &data);
    ASSERT_NE(find, nullptr);
    size_t i = 0;
    do {
        ASSERT_LT(i, sorted.size());
        const std::u16string units(data.name, data.nameLength);
        EXPECT_EQ(Encode(units), sorted[i]);
        // The first two entries are the dot folders, which cannot be opened as files.
        if (i >= 2) {
            // Open by the listed name: the bytes on the disk come back.
            const std::u16string full = Wide(folder_.path() + "/") + units;
            FileHandle f = CreateFile(Name(full), kGenericRead, kShareRead, kOpenExisting, 0);
            ASSERT_NE(f, nullptr) << sorted[i];
            char buffer[32];
            uint32_t n = 0;
            ReadFile(f, buffer, sizeof(buffer), &n);
            EXPECT_EQ(std::string(buffer, n), sorted[i]);
            CloseHandle(f);
        }
        ++i;
    } while (FindNextFile(find, &data));
    FindClose(find);
    // The check in the loop catches extra names; this one catches missing ones.
    EXPECT_EQ(i, sorted.size());

    // The valid UTF-8 name decodes to its characters, the raw one to 0xFFxx.
    EXPECT_EQ(Decode("caf\xc3\xa9"), u"caf\u00e9");
    EXPECT_EQ(Decode("\xe9t"), (std::u16string{0xFFE9, u't'}));
    // A narrow name widened by sign extension opens the raw-byte file.
    const std::u16string widened =
        Wide(folder_.path() + "/") + std::u16string{0xFFE9, u't', 0xFFE9} + u".txt";
    EXPECT_EQ(GetFileAttributes(Name(widened)), kAttributeArchive);
}

// ---------------------------------------------------------------------------
// Listings

TEST_F(FilesTest, ListingsMatchPatternsAndPython) {
    ASSERT_TRUE(folder_.Write("b.txt", "bb"));
    ASSERT_TRUE(folder_.Write("A.TXT", "a"));
    ASSERT_TRUE(folder_.Write("noext", "12345"));
    ASSERT_TRUE(folder_.Write("abc.dat", ""));
    ASSERT_TRUE(folder_.Write("sub/inner", "i"));
    // A hyphen (0x2D) sorts before a dot (0x2E), so this name shows that "." and ".." are put
    // first by rule and not by sorting.
    ASSERT_TRUE(folder_.Write("-first", ""));

    struct Case {
        const char* pattern;
        std::vector<std::string> names;
    } cases[] = {
        {"*", {".", "..", "-first", "A.TXT", "abc.dat", "b.txt", "noext", "sub"}},
        {"*.*", {".", "..", "-first", "A.TXT", "abc.dat", "b.txt", "noext", "sub"}},
        {"*.txt", {"A.TXT", "b.txt"}},
        {"?.t*", {"A.TXT", "b.txt"}},
        {"a*", {"A.TXT", "abc.dat"}},
        {"a?c.*", {"abc.dat"}},
        {"*.zip", {}},
        {"sub/*", {".", "..", "inner"}},
    };
    // Among the rows, "*.*" also matches "noext", which has no dot, and "?" stands for exactly one
    // character, so "?.t*" finds "A.TXT" and "b.txt" in either case.
    for (const Case& c : cases) EXPECT_EQ(List(W(c.pattern)), c.names) << c.pattern;
    FindData data;
    EXPECT_EQ(FindFirstFile(Name(W("*.zip")), &data), nullptr);
    EXPECT_EQ(GetLastError(), kErrorFileNotFound);
    EXPECT_EQ(FindFirstFile(Name(W("nofolder/*")), &data), nullptr);
    EXPECT_EQ(GetLastError(), kErrorPathNotFound);

    // The pattern checks above have already run; without Python just the comparison below is left
    // out.
    if (!PythonAvailable()) GTEST_SKIP();
    bool ok = false;
    // Prints name, size and modification time for each entry, with the time turned into 100 ns
    // steps on the file time scale. Folders are given size 0, as the find records have it. The
    // fields are read back by spaces, so the names must hold none.
    const std::string out = RunPython(
        "import os, sys\n"
        "d = sys.argv[1]\n"
        "for n in sorted(os.listdir(d)):\n"
        "    s = os.stat(os.path.join(d, n))\n"
        "    size = 0 if os.path.isdir(os.path.join(d, n)) else s.st_size\n"
        "    print(n, size, s.st_mtime_ns // 100 + 116444736000000000)\n",
        {folder_.path()}, &ok);
    ASSERT_TRUE(ok);
    std::istringstream lines(out);
    FindHandle find = FindFirstFile(Name(W("*")), &data);
    ASSERT_NE(find, nullptr);
    // Python lists no dot entries. The search stands on "." already and this moves it to "..", so
    // the first step in the loop reaches "-first".
    ASSERT_TRUE(FindNextFile(find, &data));  // past "."
    std::string name;
    uint64_t size;
    uint64_t time;
    while (lines >> name >> size >> time) {
        ASSERT_TRUE(FindNextFile(find, &data));
        EXPECT_EQ(FoundName(data), name);
        EXPECT_EQ(data.fileSize, size) << name;
        EXPECT_EQ(data.lastWriteTime, time) << name;
        EXPECT_EQ((data.attributes & kAttributeDirectory) != 0, name == "sub") << name;
    }
    // Python's lines are used up, so a further entry here would be one that it did not see.
    EXPECT_FALSE(FindNextFile(find, &data));
    FindClose(find);
}

// The drive maps to "/", and its listing must start with a real entry, although the system's own
// listing of "/" does contain the dot entries.
TEST(FileListings, RootHasNoDotEntries) {
    const std::vector<std::string> names = List(u"C:\\*");
    ASSERT_FALSE(names.empty());
    EXPECT_NE(names[0], ".");
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

// ---------------------------------------------------------------------------
// Mapping

TEST_F(FilesTest, MappedViews) {
    ASSERT_TRUE(folder_.Write("map.bin", "mapped bytes"));
    FileHandle f = CreateFile(Name(W("map.bin")), kGenericRead, kShareRead, kOpenExisting, 0);
    ASSERT_NE(f, nullptr);
    // The flag chooses between a read-only mapping and one whose views can be written without
    // changing the file.
    MappingHandle readOnly = CreateFileMapping(f, false);
    MappingHandle copy = CreateFileMapping(f, true);
    CloseHandle(f);  // the mappings keep the file
    ASSERT_NE(readOnly, nullptr);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(MappingSize(readOnly), 12u);

    auto* view = static_cast<const char*>(MapViewOfFile(readOnly));
    auto* writable = static_cast<char*>(MapViewOfFile(copy));
    ASSERT_NE(view, nullptr);
    ASSERT_NE(writable, nullptr);
    EXPECT_EQ(std::string(view, 12), "mapped bytes");
    // The write stays private to its view: the read-only view below still shows the old bytes, and
    // so does the file at the end.
    memcpy(writable, "MAPPED", 6);
    EXPECT_EQ(std::string(writable, 12), "MAPPED bytes");
    EXPECT_EQ(std::string(view, 12), "mapped bytes");
    // The views are released before their mappings are closed.
    EXPECT_TRUE(UnmapViewOfFile(readOnly, const_cast<char*>(view)));
    EXPECT_TRUE(UnmapViewOfFile(copy, writable));
    EXPECT_TRUE(CloseMapping(readOnly));
    EXPECT_TRUE(CloseMapping(copy));
    EXPECT_EQ(folder_.Read("map.bin"), "mapped bytes");

    ASSERT_TRUE(folder_.Write("empty.bin", ""));
    f = CreateFile(Name(W("empty.bin")), kGenericRead, kShareRead, kOpenExisting, 0);
    ASSERT_NE(f, nullptr);
    // An empty file has no bytes to map, so this fails with a code of its own. Code that maps
    // files of any size has to handle length 0 separately.
    EXPECT_EQ(CreateFileMapping(f, false), nullptr);
    EXPECT_EQ(GetLastError(), kErrorFileInvalid);
    CloseHandle(f);
}
