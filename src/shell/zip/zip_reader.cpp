/*
 * Reads zip archives from a file handle, a named file or a block of memory, and hands out entry
 * records and entry data. Opening finds the end record, loads the whole central directory and
 * indexes its headers; later calls work from that copy and go to the source just for local headers
 * and data. Extraction is resumable: the reader keeps one entry open with its position, cipher,
 * inflate stream and running CRC, and repeated calls with the same index and mode carry on from
 * there. Asking for another entry or mode drops that progress. The public functions check the
 * handle first, and the result code is also left in UnzipLastResult.
 */
#include "shell/zip/zip_reader.h"

#include <zlib.h>

#include <cctype>
#include <cstring>
#include <new>

#include "runtime/base/calendar_time.h"
#include "runtime/base/system_clock.h"
#include "runtime/files/little_endian.h"

namespace shell {

namespace {

// The end record's comment is at most this long.
constexpr uint32_t kMaxCommentLength = 0xFFFF;
// Upper bound of one read of entry data and the size of readBuffer, so FillInput must not ask for
// more.
constexpr uint32_t kReadBlockSize = 16384;
constexpr uint16_t kFlagDescriptor = kZipFlagDescriptor;

// Host systems whose external attributes carry MS-DOS attribute bits.
constexpr uint8_t kDosHosts[] = {0, 7, 11, 14};
constexpr uint32_t kAttributeReadOnly = 0x01;
constexpr uint32_t kAttributeFolder = 0x10;
constexpr uint32_t kAttributeArchive = 0x20;
// Keeps read-only, hidden, system, folder and archive (0x01, 0x02, 0x04, 0x10, 0x20); the volume
// label bit 0x08 and everything above bit 5 is dropped.
constexpr uint32_t kDosAttributeMask = 0x37;
// Unix hosts keep the file mode in the upper 16 bits of the external attributes: the directory bit
// 0x4000 lands on bit 30, and owner write, octal 0200 or bit 7, on bit 23.
constexpr uint32_t kUnixFolderBit = 1u << 30;
constexpr uint32_t kUnixOwnerWriteBit = 1u << 23;

constexpr uint8_t kTimeModified = 1;
constexpr uint8_t kTimeAccessed = 2;
constexpr uint8_t kTimeCreated = 4;
// 2038-01-18 as a DOS date in the high half.
constexpr uint32_t kDosTime2038 = (58u << 25) | (1u << 21) | (18u << 16);

// The openers return a pointer, so a null from them is explained by the code stored here.
// Returning the code as well lets callers write it as their return expression.
uint32_t Finish(uint32_t result) {
    UnzipLastResult = result;
    return result;
}

}  // namespace

// The state behind a reader handle. Fields under "Source" are set by the openers before Open runs,
// those under "Archive" by Open, and those of the entry by OpenEntry. One set of entry fields
// means that two extractions cannot be interleaved on one handle without restarting each other.
class ZipReader {
public:
    ~ZipReader() {
        CloseEntry();
        // A handle passed in by the caller stays open; the one UnzipOpenFile created is closed
        // here.
        if (ownsFile && file != nullptr) platform::CloseHandle(file);
        delete[] central;
        delete[] entryOffsets;
        delete[] password;
        delete[] readBuffer;
    }

    // Exactly count bytes at the archive position, or false.
    bool ReadAt(uint64_t position, void* out, uint32_t count) {
        // The first test keeps the subtraction from wrapping, and comparing with the remainder
        // avoids overflow in position + count. With size 100 and position 90, a count of 10 passes
        // and 11 fails.
        if (position > size || count > size - position) return false;
        if (memory != nullptr) {
            std::memcpy(out, memory + position, count);
            return true;
        }
        uint64_t moved = 0;
        // Every read seeks first, so it does not depend on where an earlier read, or another user
        // of the same handle, left the file pointer.
        if (!platform::SetFilePointerEx(file, static_cast<int64_t>(base + position),
                                        platform::kFileBegin, &moved)) {
            return false;
        }
        uint32_t got = 0;
        // A short read counts as a failure, since callers use the whole buffer.
        return platform::ReadFile(file, out, count, &got) && got == count;
    }

    uint32_t Open();
    uint32_t GetItem(int index, ZipEntryInfo* info);
    uint32_t Extract(int index, uint8_t* buffer, uint32_t length, int mode);
    // The steps of an extraction: the entry is opened (its local header
    // and, when encrypted, its encryption header), then its data is read.
    uint32_t OpenEntry(int index, int mode);
    // Checks the local header against the central header h and sets
    // dataPosition.
    uint32_t FindEntryData(const uint8_t* h, uint16_t* localFlags);
    uint32_t ReadEncryptionHeader(const uint8_t* h, uint16_t localFlags);
    // n bytes of the entry's data, decrypted; false when the read fails.
    bool ReadCompressed(uint8_t* to, uint32_t n);
    // The next block of compressed data, as inflate's input.
    bool FillInput();
    // Up to length bytes into out, *produced of them; false on a failure.
    // Inline: reading through a small buffer makes a call per buffer.
    inline bool CopyData(uint8_t* out, uint32_t length, uint32_t* produced);
    inline bool InflateData(uint8_t* out, uint32_t length, uint32_t* produced);
    void ProbeStreamEnd();
    // Can be called at any time, also with nothing open: inflateEnd runs just when inflateInit2
    // succeeded before. Resetting openIndex makes the next Extract start its entry from the
    // beginning.
    void CloseEntry() {
        if (inflating) inflateEnd(&stream);
        inflating = false;
        openIndex = -1;
    }

    // The index must already be checked against count.
    const uint8_t* CentralHeader(int index) const { return central + entryOffsets[index]; }

    // Source.
    const uint8_t* memory = nullptr;
    platform::FileHandle file = nullptr;
    bool ownsFile = false;
    // Offset in the file where the archive begins; it stays 0 for memory. Positions given to
    // ReadAt are relative to it.
    uint64_t base = 0;
    uint64_t size = 0;
    char* password = nullptr;

    // Archive.
    uint64_t prefix = 0;  // bytes before the archive
    uint64_t centralStart = 0;
    uint8_t* central = nullptr;
    uint32_t centralSize = 0;
    // For each entry, where its header begins within central. The headers vary in length, so an
    // index cannot be turned into a position by multiplication.
    uint32_t* entryOffsets = nullptr;
    int count = 0;
    ZipEntryInfo cached = {};
    // Index whose record is in cached, or -1. GetItem sets it after the record is complete, so a
    // failed lookup is never served from the cache.
    int cachedIndex = -1;

    // The entry being extracted.
    int openIndex = -1;
    int openMode = 0;
    uint16_t openMethod = 0;
    // Position of the next unread byte of entry data, with prefix included; it moves on together
    // with compressedLeft.
    uint64_t dataPosition = 0;
    uint32_t compressedLeft = 0;
    uint32_t expectedCrc = 0;
    uint32_t expectedSize = 0;
    // CRC of the uncompressed bytes handed out so far, and delivered is their number; both span
    // all calls for the open entry.
    uint32_t crc = 0;
    uint32_t delivered = 0;
    bool encrypted = false;
    ZipCipher cipher = {};
    bool inflating = false;
    bool streamEnded = false;
    z_stream stream = {};
    // Allocated when the first entry is opened and then kept for later entries.
    uint8_t* readBuffer = nullptr;
};

// Locates the directory, copies it into memory and validates it header by header. On failure,
// buffers already allocated stay in the object and are released by its destructor, so the caller
// simply deletes the reader.
uint32_t ZipReader::Open() {
    if (size < kZipEndRecordSize) return kZipNoFile;
    // The end record: its signature nearest the end of the archive.
    const uint64_t span64 =
        size < kMaxCommentLength + kZipEndRecordSize ? size : kMaxCommentLength + kZipEndRecordSize;
    // At most 65535 + 22 = 65557 bytes, the furthest from the end that an end record can begin.
    const auto span = static_cast<uint32_t>(span64);
    auto* tail = new (std::nothrow) uint8_t[span];
    if (tail == nullptr) return kZipNoMemory;
    if (!ReadAt(size - span, tail, span)) {
        delete[] tail;
        return kZipNoFile;
    }
    // The signature nearest the end may lie in the archive comment: a record
    // whose comment reaches exactly to the end of the archive holds every
    // signature after it in that comment, so the first such record that
    // could describe a directory wins, and only without one the nearest.
    const auto fits = [&](uint32_t i) {
        const uint8_t* r = tail + i;
        const uint64_t position = size - span + i;
        // In a 1000-byte archive with a 10-byte comment the record is at i = 968, and 1000 - 968 -
        // 22 gives exactly the 10 stored in it. The last condition asks that a directory of the
        // stated offset and size fits in front of the record.
        return GetU16LE(r + 20) == span - i - kZipEndRecordSize && GetU16LE(r + 4) == 0 &&
               GetU16LE(r + 6) == 0 && GetU16LE(r + 8) == GetU16LE(r + 10) &&
               GetU32LE(r + 12) != 0xFFFFFFFFu &&
               position >= uint64_t{GetU32LE(r + 16)} + GetU32LE(r + 12);
    };
    int64_t found = -1;
    // Scans forward, so the earliest fitting record wins and signatures inside its comment are
    // passed over.
    for (uint32_t i = 0; i + kZipEndRecordSize <= span; ++i) {
        if (GetU32LE(tail + i) == kZipEndSignature && fits(i)) {
            found = i;
            break;
        }
    }
    // Fallback for archives with, for example, extra bytes after the comment: backward from the
    // end, taking the first signature met. The counter is signed so that it can go below 0 and end
    // the loop.
    for (int64_t i = static_cast<int64_t>(span) - kZipEndRecordSize; i >= 0 && found < 0; --i) {
        if (GetU32LE(tail + i) == kZipEndSignature) found = i;
    }
    if (found < 0) {
        delete[] tail;
        return kZipNoFile;
    }
    const uint8_t* end = tail + found;
    // The fields are copied out before tail is released, because end points into it.
    const uint64_t recordPosition = size - span + static_cast<uint64_t>(found);
    const uint16_t thisDisk = GetU16LE(end + 4);
    const uint16_t centralDisk = GetU16LE(end + 6);
    const uint16_t diskEntries = GetU16LE(end + 8);
    const uint16_t totalEntries = GetU16LE(end + 10);
    const uint32_t cdSize = GetU32LE(end + 12);
    const uint32_t cdOffset = GetU32LE(end + 16);
    delete[] tail;
    // Repeated here because a record found by the backward scan has not been through fits.
    if (thisDisk != 0 || centralDisk != 0 || diskEntries != totalEntries) return kZipNoFile;
    // All ones is the ZIP64 mark: the real size is in a record not read here.
    if (cdSize == 0xFFFFFFFFu) return kZipNoFile;
    if (recordPosition < static_cast<uint64_t>(cdOffset) + cdSize) return kZipNoFile;
    // Bytes put in front of the archive, such as a self-extractor stub, shift every stored offset.
    // With the record at 5000, an offset of 3000 and a size of 500, prefix is 1500 and the
    // directory starts at 4500.
    prefix = recordPosition - cdOffset - cdSize;
    centralStart = prefix + cdOffset;
    centralSize = cdSize;
    central = new (std::nothrow) uint8_t[size_t{cdSize} + 1];
    // A header takes at least kZipCentralHeaderSize bytes, so this many slots hold all that can
    // fit, and the filling loop needs no bound of its own. The extra one keeps the array non-empty
    // for an empty directory.
    entryOffsets = new (std::nothrow) uint32_t[cdSize / kZipCentralHeaderSize + 1];
    if (central == nullptr || entryOffsets == nullptr) return kZipNoMemory;
    if (!ReadAt(centralStart, central, cdSize)) return kZipNoFile;
    // The directory is made of central headers, each whole inside it. Their
    // number is what the end record counts, but for the wrap-around of its
    // 16 bits in archives of more entries written without ZIP64 records.
    uint32_t position = 0;
    uint32_t headers = 0;
    while (position < cdSize) {
        if (cdSize - position < kZipCentralHeaderSize) return kZipNoFile;
        const uint8_t* h = central + position;
        if (GetU32LE(h) != kZipCentralSignature) return kZipNoFile;
        // Name, extra field and comment lengths; three 16-bit values cannot overflow the 32-bit
        // sum.
        const uint32_t variable =
            static_cast<uint32_t>(GetU16LE(h + 28)) + GetU16LE(h + 30) + GetU16LE(h + 32);
        // Compared by subtraction, so position never passes cdSize and the loop ends exactly on
        // it.
        if (cdSize - position - kZipCentralHeaderSize < variable) return kZipNoFile;
        entryOffsets[headers++] = position;
        position += kZipCentralHeaderSize + variable;
    }
    // An archive of 70000 entries stores 70000 - 65536 = 4464, which equals 70000 & 0xFFFF.
    if ((headers & 0xFFFF) != totalEntries) return kZipNoFile;
    count = static_cast<int>(headers);
    return kZipOk;
}

namespace {

// Date in the high half, time in the low half. The date 0x5821 splits into year 44, month 1, day
// 1, that is 1 January 2024, and gives the fields 124, 0 and 1: years from 1900, months from 0. A
// time that converts to a negative value yields 0.
uint64_t DosToFileTime(uint32_t dosTime) {
    const uint16_t date = static_cast<uint16_t>(dosTime >> 16);
    const uint16_t time = static_cast<uint16_t>(dosTime);
    CalendarTime fields = {};
    // DOS keeps seconds in units of two, so odd seconds are lost.
    fields.second = (time & 0x1F) * 2;
    fields.minute = (time >> 5) & 0x3F;
    fields.hour = time >> 11;
    fields.day = date & 0x1F;
    fields.month = ((date >> 5) & 0x0F) - 1;
    fields.year = (date >> 9) + 80;
    const int64_t unixTime = CalendarToUnix(fields, -1);
    if (unixTime < 0) return 0;
    return static_cast<uint64_t>(UnixToFileTime(unixTime));
}

// An extended timestamp is a signed 32-bit Unix time as Info-ZIP writes it;
// writers that go on past 2038 take it unsigned. The DOS time of the entry
// tells the two apart: before 2038, a stamp with its top bit set lies before
// 1970.
int64_t StampToUnix(uint32_t stamp, uint32_t dosTime) {
    // DOS times compare as plain integers because the year is in the highest bits. A stamp of
    // 0xFFFFFFFF on an entry dated 2000 becomes -1, one second before 1970; on an entry dated 2040
    // it stays 4294967295.
    if ((stamp & 0x80000000u) != 0 && dosTime < kDosTime2038) {
        return static_cast<int64_t>(stamp) - (int64_t{1} << 32);
    }
    return stamp;
}

}  // namespace

// Builds the record from the central header, then refines its times from the local header. The
// index -1 asks for the archive itself and returns the entry count in info->index.
uint32_t ZipReader::GetItem(int index, ZipEntryInfo* info) {
    if (info == nullptr) return kZipArguments;
    if (index == -1) {
        std::memset(info, 0, sizeof *info);
        info->index = count;
        return kZipOk;
    }
    if (index < -1 || index >= count) return kZipArguments;
    if (index == cachedIndex) {
        *info = cached;
        return kZipOk;
    }
    const uint8_t* h = CentralHeader(index);
    ZipEntryInfo entry = {};
    entry.index = index;
    const uint16_t nameLength = GetU16LE(h + 28);
    // Longer names are cut to leave room for the terminator; the record carries no sign of the
    // cut.
    const uint16_t copied = nameLength < kZipEntryNameSize - 1 ? nameLength : kZipEntryNameSize - 1;
    std::memcpy(entry.name, h + kZipCentralHeaderSize, copied);
    entry.name[copied] = '\0';

    // The high byte of the "version made by" field names the host system, which decides how the
    // external attributes are read.
    const uint8_t host = h[5];
    const uint32_t external = GetU32LE(h + 38);
    bool dosHost = false;
    for (uint8_t dos : kDosHosts) dosHost = dosHost || host == dos;
    if (dosHost) {
        entry.attributes = external & kDosAttributeMask;
    } else {
        entry.attributes = kAttributeArchive;
        if ((external & kUnixFolderBit) != 0) entry.attributes |= kAttributeFolder;
        if ((external & kUnixOwnerWriteBit) == 0) entry.attributes |= kAttributeReadOnly;
    }
    entry.method = GetU16LE(h + 10);
    entry.dosTime = GetU32LE(h + 12);
    entry.crc32 = GetU32LE(h + 16);
    entry.compressedSize = GetU32LE(h + 20);
    entry.uncompressedSize = GetU32LE(h + 24);
    // The DOS time serves for all three, and the stamps found below replace it one by one.
    entry.modificationTime = entry.accessTime = entry.creationTime = DosToFileTime(entry.dosTime);

    // The local header's extended timestamps, when present.
    uint8_t local[kZipLocalHeaderSize];
    const uint64_t localPosition = prefix + GetU32LE(h + 42);
    if (!ReadAt(localPosition, local, kZipLocalHeaderSize)) return kZipReadFailed;
    if (GetU32LE(local) != kZipLocalSignature) return kZipCorrupt;
    const uint16_t extraLength = GetU16LE(local + 28);
    // One byte more than a 16-bit length can state, so any extra field fits.
    uint8_t extra[0x10000];
    if (!ReadAt(localPosition + kZipLocalHeaderSize + GetU16LE(local + 26), extra, extraLength)) {
        return kZipReadFailed;
    }
    for (uint32_t p = 0; p + 4 <= extraLength;) {
        const uint16_t tag = GetU16LE(extra + p);
        const uint16_t dataSize = GetU16LE(extra + p + 2);
        // A block that claims more than is left ends the search, and the entry keeps the times it
        // has.
        if (dataSize > extraLength - p - 4) break;
        if (tag == kZipExtendedTimeTag && dataSize >= 1) {
            const uint8_t flags = extra[p + 4];
            uint32_t q = p + 5;
            const uint32_t limit = p + 4 + dataSize;
            uint64_t* targets[3] = {&entry.modificationTime, &entry.accessTime,
                                    &entry.creationTime};
            const uint8_t bits[3] = {kTimeModified, kTimeAccessed, kTimeCreated};
            for (int k = 0; k < 3; ++k) {
                // Stamps are present only for the bits set, packed in this order. With flags 5,
                // modified and created, they are at p + 5 and p + 9, so q moves on only after a
                // stamp was read.
                if ((flags & bits[k]) == 0) continue;
                // A block may flag more times than it holds; the remaining ones keep the DOS time.
                if (q + 4 > limit) break;
                *targets[k] = static_cast<uint64_t>(
                    UnixToFileTime(StampToUnix(GetU32LE(extra + q), entry.dosTime)));
                q += 4;
            }
            break;
        }
        p += 4 + dataSize;
    }
    cached = entry;
    cachedIndex = index;
    *info = entry;
    return kZipOk;
}

// Fills the buffer with the next part of the entry and returns kZipMore until the end is reached.
// A stored entry of 10 bytes read through a 4-byte buffer gives kZipMore, kZipMore, then kZipOk
// with 2 bytes. The count of the last part is not returned, so the caller derives it from the
// entry's size. After kZipOk the entry is closed, and the same call would start it again.
uint32_t ZipReader::Extract(int index, uint8_t* out, uint32_t length, int mode) {
    if (index < 0 || index >= count) return kZipArguments;
    if (out == nullptr && length != 0) return kZipArguments;
    if (openIndex != index || openMode != mode) {
        const uint32_t opened = OpenEntry(index, mode);
        if (opened != kZipOk) return opened;
    }

    uint32_t produced = 0;
    const bool copying = mode == kUnzipRaw || openMethod == kZipMethodStored;
    const bool read =
        copying ? CopyData(out, length, &produced) : InflateData(out, length, &produced);
    if (!read) {
        CloseEntry();
        return kZipFlation;
    }
    // Raw data is left out because the stored CRC is that of the uncompressed bytes.
    if (mode != kUnzipRaw) crc = ZipCrc32(crc, out, produced);
    delivered += produced;

    bool atEnd = copying ? compressedLeft == 0 : streamEnded;
    // This also settles an empty deflated entry read with length 0: nothing was produced, 0 equals
    // the expected size, and the probe can find the end at once.
    if (!copying && !atEnd && produced == length && delivered == expectedSize) {
        ProbeStreamEnd();
        atEnd = streamEnded;
    }
    if (!atEnd) {
        // A buffer with no room is full, and the next call goes on where
        // the entry stands; any other call that delivers nothing closes it.
        if (produced == 0 && length != 0) {
            CloseEntry();
            return kZipFlation;
        }
        return kZipMore;
    }
    // The verdict is taken before the entry closes. A mismatch is reported with the last part,
    // when earlier parts are already with the caller, so data counts as verified only after
    // kZipOk.
    const bool checked = mode == kUnzipRaw || (crc == expectedCrc && delivered == expectedSize);
    CloseEntry();
    return checked ? kZipOk : kZipCorrupt;
}

// Prepares the entry fields in a fixed order: FindEntryData sets dataPosition and the expected
// values, and compressedLeft must be set before ReadEncryptionHeader, which checks and reduces it.
uint32_t ZipReader::OpenEntry(int index, int mode) {
    CloseEntry();
    const uint8_t* h = CentralHeader(index);
    uint16_t localFlags = 0;
    const uint32_t found = FindEntryData(h, &localFlags);
    if (found != kZipOk) return found;
    if (readBuffer == nullptr) readBuffer = new (std::nothrow) uint8_t[kReadBlockSize];
    if (readBuffer == nullptr) return kZipNoMemory;
    compressedLeft = GetU32LE(h + 20);
    crc = 0;
    delivered = 0;
    streamEnded = false;
    encrypted = (GetU16LE(h + 8) & kZipFlagEncrypted) != 0;
    // The raw bytes of an encrypted entry are 12 fewer than its compressed
    // size once decrypted, and a copy made from them and the entry's record
    // would carry no encryption: it cannot be copied.
    if (encrypted && mode == kUnzipRaw) return kZipArguments;
    if (encrypted) {
        const uint32_t decrypting = ReadEncryptionHeader(h, localFlags);
        if (decrypting != kZipOk) return decrypting;
    }
    openMethod = GetU16LE(h + 10);
    if (mode == kUnzipToMemory && openMethod == kZipMethodDeflated) {
        // Zeroing selects zlib's default allocators and leaves avail_in at 0, so the first read
        // fetches input. The negative window size means raw deflate, as zip entries have no zlib
        // header.
        stream = {};
        if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return kZipFlation;
        inflating = true;
    }
    // Set last, so that a failed opening leaves no entry open and the next Extract tries again
    // from the start.
    openIndex = index;
    openMode = mode;
    return kZipOk;
}

// Accepts just stored and deflated entries whose two headers agree on the method.
uint32_t ZipReader::FindEntryData(const uint8_t* h, uint16_t* localFlags) {
    uint8_t local[kZipLocalHeaderSize];
    const uint64_t localPosition = prefix + GetU32LE(h + 42);
    if (!ReadAt(localPosition, local, kZipLocalHeaderSize)) return kZipReadFailed;
    const uint16_t method = GetU16LE(h + 10);
    *localFlags = GetU16LE(local + 6);
    if (GetU32LE(local) != kZipLocalSignature || GetU16LE(local + 8) != method ||
        (method != kZipMethodStored && method != kZipMethodDeflated)) {
        return kZipCorrupt;
    }
    expectedCrc = GetU32LE(h + 16);
    const uint32_t compressed = GetU32LE(h + 20);
    expectedSize = GetU32LE(h + 24);
    // With the descriptor flag the CRC and sizes follow the data, and the local fields need not
    // hold them; the central values are then used without comparison.
    if ((*localFlags & kFlagDescriptor) == 0 &&
        (GetU32LE(local + 14) != expectedCrc || GetU32LE(local + 18) != compressed ||
         GetU32LE(local + 22) != expectedSize)) {
        return kZipCorrupt;
    }
    // The local name and extra field may differ in length from the central ones, so the data
    // position has to come from the local header.
    dataPosition =
        localPosition + kZipLocalHeaderSize + GetU16LE(local + 26) + GetU16LE(local + 28);
    // The data must lie before the central directory.
    if (dataPosition > centralStart || compressed > centralStart - dataPosition) {
        return kZipCorrupt;
    }
    return kZipOk;
}

// A missing password, too little data, a failed read and a wrong check byte all answer
// kZipPassword.
uint32_t ZipReader::ReadEncryptionHeader(const uint8_t* h, uint16_t localFlags) {
    uint8_t head[kZipCryptHeaderSize];
    if (password == nullptr || compressedLeft < kZipCryptHeaderSize ||
        !ReadAt(dataPosition, head, kZipCryptHeaderSize)) {
        return kZipPassword;
    }
    cipher.Init(password);
    // Decrypting advances the cipher's keys, so these bytes must pass through it before the
    // entry's data even though only the last is used.
    for (uint8_t& b : head) b = cipher.Decrypt(b);
    // A writer using a descriptor does not know the CRC when it writes this header, so the check
    // byte is the high byte of the DOS time instead. About one wrong password in 256 matches by
    // chance and is left to inflate or the final CRC comparison.
    const uint8_t check = (localFlags & kFlagDescriptor) != 0
                              ? static_cast<uint8_t>(GetU32LE(h + 12) >> 8)
                              : static_cast<uint8_t>(expectedCrc >> 24);
    if (head[kZipCryptHeaderSize - 1] != check) return kZipPassword;
    dataPosition += kZipCryptHeaderSize;
    compressedLeft -= kZipCryptHeaderSize;
    return kZipOk;
}

// The cipher depends on all bytes before, so data must be read in order and once each. Callers
// keep n within compressedLeft; on a failed read nothing advances.
bool ZipReader::ReadCompressed(uint8_t* to, uint32_t n) {
    if (!ReadAt(dataPosition, to, n)) return false;
    if (encrypted) {
        for (uint32_t i = 0; i < n; ++i) to[i] = cipher.Decrypt(to[i]);
    }
    dataPosition += n;
    compressedLeft -= n;
    return true;
}

// Overwrites readBuffer, so it may run only when inflate has used up its input.
bool ZipReader::FillInput() {
    const uint32_t n = compressedLeft < kReadBlockSize ? compressedLeft : kReadBlockSize;
    if (!ReadCompressed(readBuffer, n)) return false;
    stream.next_in = readBuffer;
    stream.avail_in = n;
    return true;
}

// Reads straight into the caller's buffer without readBuffer. For an entry with 40000 bytes left
// and room for all of them, the reads are 16384, 16384 and 7232 bytes.
bool ZipReader::CopyData(uint8_t* out, uint32_t length, uint32_t* produced) {
    uint32_t done = 0;
    while (done < length && compressedLeft > 0) {
        uint32_t n = length - done;
        if (n > compressedLeft) n = compressedLeft;
        if (n > kReadBlockSize) n = kReadBlockSize;
        if (!ReadCompressed(out + done, n)) return false;
        done += n;
    }
    *produced = done;
    return true;
}

bool ZipReader::InflateData(uint8_t* out, uint32_t length, uint32_t* produced) {
    uint32_t done = 0;
    while (done < length && !streamEnded) {
        // A deflate stream that is cut short fails as a failed read does.
        if (stream.avail_in == 0 && (compressedLeft == 0 || !FillInput())) return false;
        stream.next_out = out + done;
        stream.avail_out = length - done;
        const int rc = inflate(&stream, Z_NO_FLUSH);
        // inflate may stop before the buffer is full when its input runs out; the loop then
        // refills and goes on from the new position.
        done = static_cast<uint32_t>(stream.next_out - out);
        if (rc == Z_STREAM_END) {
            streamEnded = true;
        } else if (rc != Z_OK) {
            return false;
        }
    }
    *produced = done;
    return true;
}

// The buffer ended exactly with the data: inflate is given one byte more
// room, so that it sees the end of the stream.
void ZipReader::ProbeStreamEnd() {
    uint8_t probe = 0;
    // InflateData sets next_out anew before it calls inflate, so this pointer to a local is not
    // used after the return.
    stream.next_out = &probe;
    stream.avail_out = 1;
    while (!streamEnded) {
        if (stream.avail_in == 0 && compressedLeft > 0 && !FillInput()) break;
        const int rc = inflate(&stream, Z_NO_FLUSH);
        if (rc == Z_STREAM_END) {
            // Room still at 1 means that the end came without another byte, so the data really was
            // as long as expected.
            streamEnded = stream.avail_out == 1;
            break;
        }
        if (rc != Z_OK || stream.avail_out == 0 || stream.avail_in == 0) break;
    }
}

namespace {

// Returns null and sets *result when the handle is null or of another kind; otherwise *result is
// left as the caller initialized it.
ZipReader* ReaderOf(ZipHandle* zip, uint32_t* result) {
    if (zip == nullptr) {
        *result = kZipArguments;
        return nullptr;
    }
    if (zip->kind != kZipKindReader) {
        *result = kZipMixed;
        return nullptr;
    }
    return zip->reader;
}

// Takes ownership of reader and deletes it on failure. The password is copied, so the caller's
// string is not needed afterwards.
ZipHandle* OpenWith(ZipReader* reader, const char* password) {
    if (password != nullptr) {
        const size_t n = std::strlen(password);
        reader->password = new (std::nothrow) char[n + 1];
        if (reader->password != nullptr) std::memcpy(reader->password, password, n + 1);
    }
    const uint32_t result = reader->Open();
    auto* zip = result == kZipOk ? new (std::nothrow) ZipHandle() : nullptr;
    if (zip == nullptr) {
        delete reader;
        Finish(result == kZipOk ? kZipNoMemory : result);
        return nullptr;
    }
    zip->kind = kZipKindReader;
    zip->reader = reader;
    Finish(kZipOk);
    return zip;
}

}  // namespace

// The archive is taken to begin at the file's current position and reach to its end. The caller
// keeps ownership of the file and must leave it open until the zip handle is closed.
ZipHandle* UnzipOpenHandle(platform::FileHandle file, const char* password) {
    if (file == nullptr) {
        Finish(kZipArguments);
        return nullptr;
    }
    auto* reader = new (std::nothrow) ZipReader();
    if (reader == nullptr) {
        Finish(kZipNoMemory);
        return nullptr;
    }
    uint64_t position = 0;
    uint64_t fileSize = 0;
    if (!platform::SetFilePointerEx(file, 0, platform::kFileCurrent, &position) ||
        !platform::GetFileSizeEx(file, &fileSize) || position > fileSize) {
        delete reader;
        Finish(kZipNoFile);
        return nullptr;
    }
    reader->file = file;
    reader->base = position;
    reader->size = fileSize - position;
    return OpenWith(reader, password);
}

ZipHandle* UnzipOpenFile(const char* name, const char* password) {
    if (name == nullptr) {
        Finish(kZipArguments);
        return nullptr;
    }
    // The narrow name widens byte by byte, as every narrow file name does.
    const size_t length = std::strlen(name);
    auto* wide = new (std::nothrow) char16_t[length + 1];
    if (wide == nullptr) {
        Finish(kZipNoMemory);
        return nullptr;
    }
    for (size_t i = 0; i < length; ++i) {
        // Through signed char, bytes from 0x80 up are sign-extended: 0xE9 becomes 0xFFE9. ASCII is
        // unchanged.
        wide[i] = static_cast<char16_t>(static_cast<signed char>(name[i]));
    }
    platform::FileHandle file =
        platform::CreateFile(platform::FileName(wide, length), platform::kGenericRead,
                             platform::kShareRead, platform::kOpenExisting, 0);
    delete[] wide;
    if (file == nullptr) {
        Finish(kZipNoFile);
        return nullptr;
    }
    ZipHandle* zip = UnzipOpenHandle(file, password);
    if (zip == nullptr) {
        platform::CloseHandle(file);
        return nullptr;
    }
    // Set only after success: when opening fails, the reader is deleted while it does not own the
    // file, which is why the branch above closes it.
    zip->reader->ownsFile = true;
    return zip;
}

// The buffer is used in place, so it must outlive the handle.
ZipHandle* UnzipOpenMemory(const void* buffer, uint32_t length, const char* password) {
    if (buffer == nullptr) {
        Finish(kZipArguments);
        return nullptr;
    }
    auto* reader = new (std::nothrow) ZipReader();
    if (reader == nullptr) {
        Finish(kZipNoMemory);
        return nullptr;
    }
    reader->memory = static_cast<const uint8_t*>(buffer);
    reader->size = length;
    return OpenWith(reader, password);
}

uint32_t UnzipGetItem(ZipHandle* zip, int index, ZipEntryInfo* info) {
    uint32_t result = kZipOk;
    ZipReader* reader = ReaderOf(zip, &result);
    if (reader == nullptr) return Finish(result);
    return Finish(reader->GetItem(index, info));
}

// Scans the central directory in order, so of several entries with the same name the first is
// found. The outputs are preset to -1 and stay so unless both the match and its GetItem succeed.
uint32_t UnzipFindItem(ZipHandle* zip, const char* name, bool ignoreCase, int* index,
                       ZipEntryInfo* info) {
    uint32_t result = kZipOk;
    ZipReader* reader = ReaderOf(zip, &result);
    if (index != nullptr) *index = -1;
    if (info != nullptr) {
        std::memset(info, 0, sizeof *info);
        info->index = -1;
    }
    if (reader == nullptr) return Finish(result);
    if (name == nullptr) return Finish(kZipArguments);
    const size_t length = std::strlen(name);
    if (length >= kZipEntryNameSize - 4) return Finish(kZipNotFound);
    for (int i = 0; i < reader->count; ++i) {
        const uint8_t* h = reader->CentralHeader(i);
        // Stored names have no terminator; equal lengths let the loop compare without running past
        // the name.
        if (GetU16LE(h + 28) != length) continue;
        const auto* stored = reinterpret_cast<const char*>(h + kZipCentralHeaderSize);
        bool same = true;
        for (size_t k = 0; k < length && same; ++k) {
            char a = stored[k];
            char b = name[k];
            if (ignoreCase) {
                // tolower is undefined for negative values, hence the unsigned casts. It works on
                // single bytes, so multi-byte characters are not folded as a whole.
                a = static_cast<char>(std::tolower(static_cast<unsigned char>(a)));
                b = static_cast<char>(std::tolower(static_cast<unsigned char>(b)));
            }
            same = a == b;
        }
        if (!same) continue;
        ZipEntryInfo found = {};
        const uint32_t got = reader->GetItem(i, &found);
        if (got != kZipOk) return Finish(got);
        if (index != nullptr) *index = i;
        if (info != nullptr) *info = found;
        return Finish(kZipOk);
    }
    return Finish(kZipNotFound);
}

// Calls Extract after checking the handle and the mode, so kZipMore is a normal result here and
// asks for another call with the same arguments.
uint32_t UnzipItem(ZipHandle* zip, int index, void* buffer, uint32_t length, int mode) {
    uint32_t result = kZipOk;
    ZipReader* reader = ReaderOf(zip, &result);
    if (reader == nullptr) return Finish(result);
    if (mode != kUnzipToMemory && mode != kUnzipRaw) return Finish(kZipArguments);
    return Finish(reader->Extract(index, static_cast<uint8_t*>(buffer), length, mode));
}

uint32_t UnzipItemToMemory(ZipHandle* zip, int index, void* buffer, uint32_t length) {
    return UnzipItem(zip, index, buffer, length, kUnzipToMemory);
}

uint32_t UnzipItemRaw(ZipHandle* zip, int index, void* buffer, uint32_t length) {
    return UnzipItem(zip, index, buffer, length, kUnzipRaw);
}

uint32_t UnzipCheckHandle(ZipHandle* zip) {
    uint32_t result = kZipOk;
    // Only the code is wanted; the returned pointer is dropped.
    ReaderOf(zip, &result);
    return Finish(result);
}

// Also ends an extraction in progress, through the reader's destructor. On a null handle or one of
// another kind nothing is released.
uint32_t UnzipClose(ZipHandle* zip) {
    uint32_t result = kZipOk;
    ZipReader* reader = ReaderOf(zip, &result);
    if (reader == nullptr) return Finish(result);
    delete reader;
    zip->kind = 0;
    zip->reader = nullptr;
    delete zip;
    return Finish(kZipOk);
}

// Unlike UnzipCheckHandle, this leaves UnzipLastResult untouched.
bool IsUnzipHandle(const ZipHandle* zip) {
    return zip != nullptr && zip->kind == kZipKindReader;
}

}  // namespace shell
