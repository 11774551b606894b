/*
 * Writes a zip archive front to back into a file, one entry at a time. Each add opens its source,
 * writes a local header, sends the data through the compressor or straight on, encrypts it if a
 * password is set, and then settles the final CRC and sizes. Entries that succeed are kept in a
 * list, from which End writes the central directory and the end record. The public functions check
 * the handle, pass the work to the ZipWriter behind it and leave their result in ZipLastResult.
 * ZipClose must come last: it ends the archive, commits or abandons the file and frees the handle.
 */
#include "shell/zip/zip_writer.h"

#include <cstring>
#include <new>

#include "runtime/base/calendar_time.h"
#include "runtime/base/system_clock.h"
#include "runtime/files/file_system.h"
#include "runtime/files/little_endian.h"
#include "runtime/files/path.h"
#include "runtime/files/versioned_block.h"
#include "runtime/files/win_file_stream.h"
#include "shell/zip/zip_deflate.h"

namespace shell {

namespace {

constexpr uint16_t kVersionMadeBy = 0x0B17;
constexpr uint16_t kVersionMadeByDos = 0x0019;
constexpr uint16_t kVersionNeeded = 20;
constexpr uint16_t kVersionNeededDosFolder = 10;

constexpr uint32_t kAttributesFile = 0x81800000;
constexpr uint32_t kAttributesMemory = 0x80000000;
constexpr uint32_t kAttributesFolder = 0x41C00010;
constexpr uint32_t kAttributesDosFile = 0x2020;
constexpr uint32_t kAttributesDosFolder = 0x10;

// "UT" extended timestamps: modification, access and creation time.
constexpr uint32_t kLocalExtraSize = 17;
// Tag and length take 4 bytes, the flags 1 and each time 4: 4 + 1 + 4 = 9 here, 4 + 1 + 3 * 4 = 17
// in the local field.
constexpr uint32_t kCentralExtraSize = 9;
// One bit for each of the three times. The central field carries the same flags although it holds
// the modification time alone, as the format has it.
constexpr uint8_t kExtendedTimeFlags = 7;

// Used for the stack blocks of both WriteEntryData and WriteData, so storing an encrypted entry
// has two of them on the stack at once.
constexpr uint32_t kCopyBlockSize = 16384;

// The end record counts the entries in 16 bits.
constexpr uint32_t kMaxEntries = 0xFFFF;

// Names with these endings are stored, since deflating packed data again gains next to nothing.
constexpr const char* kCompressedSuffixes[] = {".Z",   ".zip", ".zoo", ".arc",
                                               ".lzh", ".arj", ".gz",  ".tgz"};

// What the central directory needs to know of an entry, kept from its add until End. Add creates
// it zero-filled, and the code relies on that: the comment length, disk number and internal
// attributes are not set anywhere, and the extra lengths stay 0 in DOS mode.
struct ZipEntryRecord {
    uint16_t versionMadeBy;
    uint16_t versionNeeded;
    uint16_t flags;
    uint16_t method;
    uint32_t dosTime;
    uint32_t crc32;
    uint32_t compressedSize;
    uint32_t uncompressedSize;
    uint32_t nameLength;
    uint32_t localExtraLength;
    uint32_t centralExtraLength;
    uint32_t commentLength;
    uint16_t diskNumber;
    uint16_t internalAttributes;
    uint16_t localFlags;
    uint32_t externalAttributes;
    uint32_t localHeaderOffset;
    uint8_t localExtra[kLocalExtraSize];
    uint8_t centralExtra[kCentralExtraSize];
    char name[kZipMaxNameLength + 1];
    ZipEntryRecord* next;
};

// Compares the end of the name with each suffix, ignoring ASCII case. For "A.ZIP" and ".zip" the
// comparison starts at index 5 - 4 = 1. A suffix longer than the name is passed over, which keeps
// that index from wrapping below zero.
bool IsCompressedName(const char* name, uint32_t length) {
    for (const char* suffix : kCompressedSuffixes) {
        const auto n = static_cast<uint32_t>(std::strlen(suffix));
        if (n > length) continue;
        bool same = true;
        for (uint32_t i = 0; i < n && same; ++i) {
            char a = name[length - n + i];
            char b = suffix[i];
            if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
            if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
            same = a == b;
        }
        if (same) return true;
    }
    return false;
}

// Each public call on an open handle returns through here, so a success also replaces an earlier
// failure in ZipLastResult.
uint32_t Finish(uint32_t result) {
    ZipLastResult = result;
    return result;
}

bool IsFolder(int kind) {
    return kind == kZipSourceFolder || kind == kZipSourceFolderFromRecord;
}

// Kinds whose source is a ZipRawEntry.
bool HasRecord(int kind) {
    return kind == kZipSourceRaw || kind == kZipSourceFolderFromRecord;
}

// What the source set-up finds out about an entry's data.
struct SourceFacts {
    uint64_t fileTime;  // the time given, or a file's own
    uint32_t declaredSize;
    bool sizeKnown;
    uint32_t external;  // the external attributes
};

// The entry's DOS time; *stamp the Unix time of its extended timestamps.
uint32_t EntryTimes(uint64_t fileTime, const ZipRawEntry* record, uint32_t* stamp) {
    const int64_t unixTime = FileTimeToUnix(static_cast<int64_t>(fileTime));
    uint16_t dosDate = 0;
    uint16_t dosClock = 0;
    UnixToDosDateTime(unixTime, &dosDate, &dosClock);
    uint32_t dosTime = (static_cast<uint32_t>(dosDate) << 16) | dosClock;
    // The extended timestamps hold what the DOS time says when the time
    // comes from the record, or when the given one does not fit them (no
    // time at all is FILETIME 0, which lies before 1970). DOS dates go on to
    // 2107, the timestamps end early in 2106: later ones get their last.
    const bool fromRecord = record != nullptr && record->dosTime != 0;
    if (fromRecord) dosTime = record->dosTime;
    int64_t stampTime = unixTime;
    if (fromRecord || stampTime < 0 || stampTime > int64_t{UINT32_MAX}) {
        stampTime =
            DosDateTimeToUnix(static_cast<uint16_t>(dosTime >> 16), static_cast<uint16_t>(dosTime));
    }
    if (stampTime > int64_t{UINT32_MAX}) stampTime = UINT32_MAX;
    *stamp = static_cast<uint32_t>(stampTime);
    return dosTime;
}

// The local and central "UT" extra fields.
void SetExtendedTimes(ZipEntryRecord* entry, uint32_t stamp) {
    uint8_t* p = PutU16LE(entry->localExtra, kZipExtendedTimeTag);
    // The length field leaves out its own 4 bytes of tag and length: 17 - 4 = 13, and 9 - 4 = 5
    // for the central field.
    p = PutU16LE(p, kLocalExtraSize - 4);
    *p++ = kExtendedTimeFlags;
    // Only one time is known, so it stands for modification, access and creation alike.
    p = PutU32LE(p, stamp);
    p = PutU32LE(p, stamp);
    PutU32LE(p, stamp);
    p = PutU16LE(entry->centralExtra, kZipExtendedTimeTag);
    p = PutU16LE(p, kCentralExtraSize - 4);
    *p++ = kExtendedTimeFlags;
    PutU32LE(p, stamp);
    entry->localExtraLength = kLocalExtraSize;
    entry->centralExtraLength = kCentralExtraSize;
}

}  // namespace

// State of one archive and of the entry being added. The output, the entry list and the counters
// last as long as the archive; the source fields, the CRC and the byte counts belong to the
// current entry and are reset by OpenSource.
class ZipWriter {
public:
    // Does not end the archive: that is left to ZipClose, which calls End and closes the file
    // before it deletes the writer.
    ~ZipWriter() {
        if (ownsOutput) delete output;
        while (entries != nullptr) {
            ZipEntryRecord* next = entries->next;
            delete entries;
            entries = next;
        }
        delete deflater;
        delete[] password;
    }

    uint32_t Create(const Path& file) {
        // One writer serves one output; a second Create is refused and leaves the first in place.
        if (output != nullptr) return kZipNotInitialised;
        output = CreateWriteStream(file);
        if (output == nullptr) return kZipNoFile;
        ownsOutput = true;
        canSeek = true;
        return kZipOk;
    }

    uint32_t Add(const Path& path, const void* source, uint32_t length, int kind,
                 uint64_t fileTime);
    uint32_t End();

    // The steps of an add, in order; each failure is the add's result.
    uint32_t AddEntry(ZipEntryRecord* entry, const Path& path, const void* source, uint32_t length,
                      int kind, uint64_t fileTime);
    // False for a name too long for an entry.
    bool NameEntry(ZipEntryRecord* entry, const Path& path, bool folder);
    uint32_t OpenSource(int kind, const void* source, uint32_t length, SourceFacts* facts);
    // record: the raw entry or folder record a time may come from, or null.
    void FillRecord(ZipEntryRecord* entry, int kind, uint16_t method, bool encrypted,
                    const SourceFacts& facts, const ZipRawEntry* record) const;
    bool WriteLocalHeaderAndName(const ZipEntryRecord& entry);
    bool WriteEncryptionHeader(uint32_t dosTime);
    // Deflated or stored from the source, or a raw entry's bytes as they are.
    uint32_t WriteEntryData(uint16_t method, const ZipRawEntry* raw);
    // The result of an entry whose data could not be written whole.
    uint32_t DataFailure(const char* compressorError) const;
    // The final CRC and sizes: in a data descriptor, or in the local header
    // rewritten in place.
    uint32_t FinishLocalHeader(ZipEntryRecord* entry, uint32_t headerPosition, bool encrypted);

    // Writes to the output; false when not every byte went through.
    bool WriteRaw(const void* data, uint32_t count) {
        // Keeps the first error: an earlier lastError is not replaced.
        if (output == nullptr) {
            if (lastError == 0) lastError = kZipNotInitialised;
            return false;
        }
        // Offsets and sizes are 32-bit: an archive that grew past them
        // could not say where its entries and its directory lie.
        if (count > UINT32_MAX - baseOffset - written) {
            // The error sticks, so later adds give kZipPreviousError and End reports failure. With
            // baseOffset 0 and written at 0xFFFFFFF0 there is room for 15 more bytes, and a count
            // of 16 ends up here.
            lastError = kZipWriteFailed;
            return false;
        }
        const uint64_t moved = output->Write(data, count);
        // Counts the bytes that went out even when the write fell short, because the offsets of
        // later entries are taken from this figure.
        written += static_cast<uint32_t>(moved);
        return moved == count;
    }

    // Entry data: encrypted when a password is set, counted as compressed.
    bool WriteData(const uint8_t* data, uint32_t count) {
        // Tested before adding, so the count cannot wrap. The encryption header passes through
        // here too and so counts as compressed data.
        if (count > UINT32_MAX - compressedWritten) {
            sourceTooLarge = true;
            return false;
        }
        if (password == nullptr) {
            compressedWritten += count;
            return WriteRaw(data, count);
        }
        // The data may be the caller's own buffer, so it is encrypted in a copy, block by block.
        uint8_t block[kCopyBlockSize];
        while (count > 0) {
            const uint32_t n = count < kCopyBlockSize ? count : kCopyBlockSize;
            for (uint32_t i = 0; i < n; ++i) block[i] = cipher.Encrypt(data[i]);
            compressedWritten += n;
            if (!WriteRaw(block, n)) return false;
            data += n;
            count -= n;
        }
        return true;
    }

    // Source data: updates the CRC and the count of bytes read; false for
    // a source longer than an entry's 32-bit size can say.
    bool ReadSource(uint8_t* buffer, uint32_t capacity, uint32_t* delivered) {
        // Stays 0 when neither a stream nor memory is set, which callers take as the end of the
        // data.
        uint32_t n = 0;
        if (sourceStream != nullptr) {
            n = static_cast<uint32_t>(sourceStream->Read(buffer, capacity));
        } else if (sourceMemory != nullptr) {
            const uint32_t left = sourceLength - sourcePosition;
            n = left < capacity ? left : capacity;
            std::memcpy(buffer, sourceMemory + sourcePosition, n);
            sourcePosition += n;
        }
        *delivered = 0;
        // Refuses the block before the CRC and the count take it in, with *delivered already 0, so
        // the caller gets no data it might write.
        if (n > UINT32_MAX - sourceRead) {
            sourceTooLarge = true;
            return false;
        }
        sourceCrc = ZipCrc32(sourceCrc, buffer, n);
        sourceRead += n;
        *delivered = n;
        return true;
    }

    DataStream* output = nullptr;
    bool ownsOutput = false;
    bool canSeek = false;
    // Added to written for every offset that is recorded in the directory or the end record.
    uint32_t baseOffset = 0;
    // Bytes appended so far, which is also the position of the next header. Rewriting a local
    // header in place leaves it unchanged.
    uint32_t written = 0;
    // Once this is set, Add refuses further entries.
    uint32_t lastError = 0;
    bool ended = false;
    // The writer's own copy; null means that entries are not encrypted.
    char* password = nullptr;
    // Restarted for each encrypted entry and advanced by every byte of it, header included.
    ZipCipher cipher = {};
    // Read during each add, so it shapes the entries that follow and leaves earlier ones as they
    // are.
    bool dosMode = false;
    ZipEntryRecord* entries = nullptr;
    ZipEntryRecord* lastEntry = nullptr;
    uint32_t entryCount = 0;
    // Made for the first deflated entry and used again for later ones.
    ZipDeflater* deflater = nullptr;

    DataStream* sourceStream = nullptr;
    bool ownsSource = false;
    const uint8_t* sourceMemory = nullptr;
    uint32_t sourceLength = 0;
    uint32_t sourcePosition = 0;
    uint32_t sourceRead = 0;
    uint32_t sourceCrc = 0;
    // Includes the 12 bytes of the encryption header, as the compressed size in the records does.
    uint32_t compressedWritten = 0;
    // Set on the read or the write side when a 32-bit count would overflow; DataFailure turns it
    // into kZipArguments.
    bool sourceTooLarge = false;
    // Runs on from entry to entry, so their encryption headers do not repeat the same filler
    // bytes.
    uint32_t randomState = 0;
};

namespace {

// The compressor knows nothing of ZipWriter: WriteEntryData hands it the writer as context, and
// these two routines turn its calls back into ReadSource and WriteData.
bool DeflateReadRoutine(void* context, uint8_t* buffer, uint32_t capacity, uint32_t* delivered) {
    return static_cast<ZipWriter*>(context)->ReadSource(buffer, capacity, delivered);
}

bool DeflateWriteRoutine(void* context, const uint8_t* data, uint32_t count) {
    return static_cast<ZipWriter*>(context)->WriteData(data, count);
}

// Fills exactly kZipLocalHeaderSize bytes: 4 for the signature, three fields of 2, four of 4 and
// two of 2 make 30. The fixed size lets FinishLocalHeader overwrite the header without touching
// the name behind it.
void WriteLocalHeader(const ZipEntryRecord& record, uint8_t* out) {
    uint8_t* p = PutU32LE(out, kZipLocalSignature);
    p = PutU16LE(p, record.versionNeeded);
    p = PutU16LE(p, record.localFlags);
    p = PutU16LE(p, record.method);
    p = PutU32LE(p, record.dosTime);
    p = PutU32LE(p, record.crc32);
    p = PutU32LE(p, record.compressedSize);
    p = PutU32LE(p, record.uncompressedSize);
    p = PutU16LE(p, record.nameLength);
    PutU16LE(p, record.localExtraLength);
}

// Deletes only a stream that OpenSource opened itself; a caller's stream is merely let go. The
// counts and the CRC survive, because AddEntry still needs them after closing.
void CloseSource(ZipWriter& writer) {
    if (writer.ownsSource) delete writer.sourceStream;
    writer.sourceStream = nullptr;
    writer.ownsSource = false;
    writer.sourceMemory = nullptr;
}

// Sets *result only on failure, so callers start it at kZipOk. A null handle counts as a faulty
// argument, a reader's handle as mixing.
ZipWriter* WriterOf(ZipHandle* zip, uint32_t* result) {
    if (zip == nullptr) {
        *result = kZipArguments;
        return nullptr;
    }
    if (zip->kind != kZipKindWriter) {
        *result = kZipMixed;
        return nullptr;
    }
    return zip->writer;
}

}  // namespace

// Checks everything that can be refused without writing, then lets AddEntry do the work. The entry
// joins the list only after its data and final header are written, so the directory never names a
// half-written one.
uint32_t ZipWriter::Add(const Path& path, const void* source, uint32_t length, int kind,
                        uint64_t fileTime) {
    if (lastError != 0) return kZipPreviousError;
    if (ended) return kZipEnded;
    // A range test: it relies on the source kinds being consecutive numbers from the first to the
    // last named here.
    if (kind < kZipSourceStream || kind > kZipSourceFolderFromRecord) return kZipArguments;
    // One more entry could not be counted in the end record: the archive
    // would list none of them.
    if (entryCount >= kMaxEntries) return kZipArguments;
    // What source points to depends on the kind; the cast pointer is read only for kinds that
    // bring a record.
    const auto* record = static_cast<const ZipRawEntry*>(source);
    if (HasRecord(kind) && record == nullptr) return kZipArguments;
    // A raw entry without any bytes may leave its data pointer null.
    if (kind == kZipSourceRaw && record->compressedSize != 0 && record->data == nullptr) {
        return kZipArguments;
    }

    auto* entry = new (std::nothrow) ZipEntryRecord();
    if (entry == nullptr) return kZipNoMemory;
    const uint32_t result = AddEntry(entry, path, source, length, kind, fileTime);
    if (result != kZipOk) {
        // The failed entry is in no directory; bytes it wrote stay outside
        // every entry.
        delete entry;
        return result;
    }
    // Appending at the tail keeps the directory in the order of the adds.
    if (lastEntry != nullptr) {
        lastEntry->next = entry;
    } else {
        entries = entry;
    }
    lastEntry = entry;
    ++entryCount;
    return kZipOk;
}

uint32_t ZipWriter::AddEntry(ZipEntryRecord* entry, const Path& path, const void* source,
                             uint32_t length, int kind, uint64_t fileTime) {
    const bool folder = IsFolder(kind);
    const bool raw = kind == kZipSourceRaw;
    const auto* record = static_cast<const ZipRawEntry*>(source);
    // The name comes first because the choice of method looks at its ending.
    if (!NameEntry(entry, path, folder)) return kZipArguments;

    uint16_t method = kZipMethodDeflated;
    if (folder || IsCompressedName(entry->name, entry->nameLength)) method = kZipMethodStored;
    // Raw bytes are already in the form their record states, so neither the name nor the default
    // may change the method.
    if (raw) method = static_cast<uint16_t>(record->method);

    SourceFacts facts = {};
    facts.fileTime = fileTime;
    const uint32_t opened = OpenSource(kind, source, length, &facts);
    // Nothing needs closing here: OpenSource leaves no stream of its own open when it fails.
    if (opened != kZipOk) return opened;

    const bool encrypted = password != nullptr && !folder;
    FillRecord(entry, kind, method, encrypted, facts, HasRecord(kind) ? record : nullptr);
    // Taken before the header goes out, since written moves on with it and FinishLocalHeader has
    // to come back to this place.
    const uint32_t headerPosition = written;
    if (!WriteLocalHeaderAndName(*entry)) {
        CloseSource(*this);
        return lastError != 0 ? lastError : kZipWriteFailed;
    }
    uint32_t result = kZipOk;
    if (encrypted && !WriteEncryptionHeader(entry->dosTime)) {
        result = DataFailure(nullptr);
    } else if (!folder) {
        result = WriteEntryData(method, raw ? record : nullptr);
    }
    // Closes on success and failure alike, ahead of the returns below.
    CloseSource(*this);
    if (result != kZipOk) return result;
    // A stream's end and its read errors look alike, but a file has a size:
    // one that delivers less has failed. Its bytes so far stay in the
    // archive outside every entry, which leaves the archive readable.
    if (kind == kZipSourceFile && sourceRead < facts.declaredSize) return kZipReadFailed;
    return FinishLocalHeader(entry, headerPosition, encrypted);
}

bool ZipWriter::NameEntry(ZipEntryRecord* entry, const Path& path, bool folder) {
    const String joined = path.ToForwardSlashText();
    // A folder's name gets a trailing slash, which is how a zip marks folders, so it must be one
    // character shorter.
    const uint32_t limit = folder ? kZipMaxNameLength - 1 : kZipMaxNameLength;
    if (static_cast<uint32_t>(joined.Length()) > limit) return false;
    entry->nameLength = static_cast<uint32_t>(joined.Length());
    std::memcpy(entry->name, joined.Data(), entry->nameLength);
    if (folder) entry->name[entry->nameLength++] = '/';
    return true;
}

// Resets the state of the previous entry, selects the new source and notes its size, time and
// attributes. It has to run before the encryption header is written, because that already counts
// into compressedWritten.
uint32_t ZipWriter::OpenSource(int kind, const void* source, uint32_t length, SourceFacts* facts) {
    sourceStream = nullptr;
    ownsSource = false;
    sourceMemory = nullptr;
    sourceLength = sourcePosition = sourceRead = 0;
    sourceCrc = 0;
    compressedWritten = 0;
    sourceTooLarge = false;
    if (kind == kZipSourceFile) {
        const auto* file = static_cast<const Path*>(source);
        if (file == nullptr) return kZipArguments;
        sourceStream = OpenFileRead(*file);
        if (sourceStream == nullptr) return kZipNoFile;
        ownsSource = true;
        // Sizes and offsets of the format are 32-bit: a bigger file would
        // go in wrapped, as a broken entry.
        const uint64_t fileSize = sourceStream->Size();
        if (fileSize > UINT32_MAX) {
            CloseSource(*this);
            return kZipArguments;
        }
        // A file brings its own time, in place of the one passed to the add.
        facts->fileTime = GetFileTime64(*file);
        facts->declaredSize = static_cast<uint32_t>(fileSize);
        facts->sizeKnown = true;
        facts->external = dosMode ? kAttributesDosFile : kAttributesFile;
    } else if (kind == kZipSourceStream) {
        // Reading moves the stream, hence the cast away from const. Its size stays unknown, so it
        // is read until it delivers nothing, and it remains the caller's to delete.
        sourceStream = static_cast<DataStream*>(const_cast<void*>(source));
        if (sourceStream == nullptr) return kZipArguments;
        facts->external = dosMode ? kAttributesDosFile : kAttributesFile;
    } else if (kind == kZipSourceMemory) {
        // An empty buffer is refused, not added as an empty entry.
        if (source == nullptr || length == 0) return kZipArguments;
        sourceMemory = static_cast<const uint8_t*>(source);
        sourceLength = length;
        facts->declaredSize = length;
        facts->sizeKnown = true;
        facts->external = dosMode ? kAttributesDosFile : kAttributesMemory;
    } else if (IsFolder(kind)) {
        facts->sizeKnown = true;
        facts->external = dosMode ? kAttributesDosFolder : kAttributesFolder;
    } else {
        facts->declaredSize = static_cast<const ZipRawEntry*>(source)->uncompressedSize;
        facts->sizeKnown = true;
        facts->external = dosMode ? kAttributesDosFile : kAttributesFile;
    }
    return kZipOk;
}

// Sets what the local header must say before any data is written. Sizes and CRC are only as good
// as what is known by now; FinishLocalHeader replaces them with the counted ones.
void ZipWriter::FillRecord(ZipEntryRecord* entry, int kind, uint16_t method, bool encrypted,
                           const SourceFacts& facts, const ZipRawEntry* record) const {
    const bool folder = IsFolder(kind);
    const bool raw = kind == kZipSourceRaw;
    uint32_t stamp = 0;
    const uint32_t dosTime = EntryTimes(facts.fileTime, record, &stamp);
    entry->versionMadeBy = dosMode ? kVersionMadeByDos : kVersionMadeBy;
    entry->versionNeeded = dosMode && folder ? kVersionNeededDosFolder : kVersionNeeded;
    // Every entry starts out promising a data descriptor. FinishLocalHeader withdraws the promise
    // when it can put the final values into the header itself.
    entry->flags = static_cast<uint16_t>(kZipFlagDescriptor | (encrypted ? kZipFlagEncrypted : 0));
    if (method == kZipMethodDeflated) {
        entry->flags = static_cast<uint16_t>(entry->flags | DeflateLevelFlags(kZipDeflateLevel));
    }
    entry->localFlags = entry->flags;
    entry->method = method;
    entry->dosTime = dosTime;
    entry->uncompressedSize = facts.declaredSize;
    if (raw) {
        // The encryption header is part of the compressed data: 100 raw bytes with a password make
        // 112.
        entry->compressedSize = record->compressedSize + (encrypted ? kZipCryptHeaderSize : 0);
    } else if (method == kZipMethodStored && facts.sizeKnown) {
        // For deflated data and for streams the size stays 0, which FinishLocalHeader reads as not
        // stated yet.
        entry->compressedSize = facts.declaredSize + (encrypted ? kZipCryptHeaderSize : 0);
    }
    if (raw) entry->crc32 = record->crc32;
    if (!dosMode) SetExtendedTimes(entry, stamp);
    entry->externalAttributes = facts.external;
    // Must be worked out before the header is written, while written still points at its start.
    entry->localHeaderOffset = written + baseOffset;
}

bool ZipWriter::WriteLocalHeaderAndName(const ZipEntryRecord& entry) {
    uint8_t header[kZipLocalHeaderSize];
    WriteLocalHeader(entry, header);
    return WriteRaw(header, kZipLocalHeaderSize) && WriteRaw(entry.name, entry.nameLength) &&
           WriteRaw(entry.localExtra, entry.localExtraLength);
}

// Restarts the cipher, so each entry can be decrypted on its own. The 12 bytes go through
// WriteData, which encrypts them and moves the keys on; the entry's data must follow directly.
bool ZipWriter::WriteEncryptionHeader(uint32_t dosTime) {
    cipher.Init(password);
    uint8_t head[kZipCryptHeaderSize];
    for (uint32_t i = 0; i + 1 < kZipCryptHeaderSize; ++i) {
        randomState = randomState * 1103515245u + 12345u;
        head[i] = static_cast<uint8_t>(randomState >> 16);
    }
    // The check byte by which a reader can notice a wrong password. With a data descriptor it
    // comes from the DOS time, as the CRC is not known yet: 0x5A2B6C40 gives 0x6C.
    head[kZipCryptHeaderSize - 1] = static_cast<uint8_t>(dosTime >> 8);
    return WriteData(head, kZipCryptHeaderSize);
}

uint32_t ZipWriter::WriteEntryData(uint16_t method, const ZipRawEntry* raw) {
    if (raw != nullptr) {
        const bool ok = WriteData(static_cast<const uint8_t*>(raw->data), raw->compressedSize);
        // Raw bytes bypass ReadSource, so the CRC and the full size are taken from the record for
        // FinishLocalHeader.
        sourceRead = raw->uncompressedSize;
        sourceCrc = raw->crc32;
        return ok ? kZipOk : DataFailure(nullptr);
    }
    if (method == kZipMethodDeflated) {
        if (deflater == nullptr) deflater = new (std::nothrow) ZipDeflater();
        if (deflater == nullptr || !deflater->Ready()) return kZipNoMemory;
        const bool ok =
            deflater->Compress(kZipDeflateLevel, DeflateReadRoutine, DeflateWriteRoutine, this);
        // Passes on the compressor's own error, if it has one, so that DataFailure can tell it
        // from a failed read or write.
        return ok ? kZipOk : DataFailure(deflater->error());
    }
    uint8_t block[kCopyBlockSize];
    for (;;) {
        uint32_t n = 0;
        if (!ReadSource(block, kCopyBlockSize, &n)) return DataFailure(nullptr);
        if (n == 0) return kZipOk;
        if (!WriteData(block, n)) return DataFailure(nullptr);
    }
}

// Picks the most specific cause first: a source too large, then the compressor, then the writer's
// recorded error, and a plain write failure when none of these is known.
uint32_t ZipWriter::DataFailure(const char* compressorError) const {
    // Like a file too big for the format, refused; its bytes so far stay
    // outside every entry.
    if (sourceTooLarge) return kZipArguments;
    if (compressorError != nullptr) return kZipFlation;
    return lastError != 0 ? lastError : kZipWriteFailed;
}

uint32_t ZipWriter::FinishLocalHeader(ZipEntryRecord* entry, uint32_t headerPosition,
                                      bool encrypted) {
    const uint32_t finalCompressed = compressedWritten;
    // An encrypted entry keeps its descriptor even in a seekable file: its check byte was taken
    // from the DOS time, and without the descriptor flag readers would compare it with the CRC.
    if (!canSeek || encrypted) {
        // A size already stated in the local header must hold. 100 stored bytes with a password
        // were announced as 112, and 12 + 100 must have been written.
        if (entry->compressedSize != 0 && entry->compressedSize != finalCompressed) {
            return kZipChangedMind;
        }
        entry->crc32 = sourceCrc;
        entry->compressedSize = finalCompressed;
        entry->uncompressedSize = sourceRead;
        uint8_t descriptor[kZipDescriptorSize];
        uint8_t* p = PutU32LE(descriptor, kZipDescriptorSignature);
        p = PutU32LE(p, entry->crc32);
        p = PutU32LE(p, entry->compressedSize);
        PutU32LE(p, entry->uncompressedSize);
        return WriteRaw(descriptor, kZipDescriptorSize) ? kZipOk : kZipWriteFailed;
    }
    entry->crc32 = sourceCrc;
    entry->compressedSize = finalCompressed;
    entry->uncompressedSize = sourceRead;
    // The header now holds the final values and no descriptor follows. The directory is written
    // from the same flags, so both places agree.
    entry->flags = static_cast<uint16_t>(entry->flags & ~kZipFlagDescriptor);
    entry->localFlags = entry->flags;
    uint8_t header[kZipLocalHeaderSize];
    WriteLocalHeader(*entry, header);
    const uint32_t end = written;
    output->SetPosition(headerPosition);
    if (output->Tell() != headerPosition) {
        lastError = kZipSeek;
        return kZipSeek;
    }
    // Goes past WriteRaw on purpose: these 30 bytes replace old ones and must not be added to
    // written.
    const bool rewritten = output->Write(header, kZipLocalHeaderSize) == kZipLocalHeaderSize;
    // Returns to the end before the result is looked at, so that the next write does not land in
    // the middle of the archive.
    output->SetPosition(end);
    if (!rewritten || output->Tell() != end) return kZipWriteFailed;
    return kZipOk;
}

// Writes one central record for each listed entry, then the end record, and frees the list on the
// way. Once it has run, Add refuses new entries and further calls write nothing.
uint32_t ZipWriter::End() {
    if (ended) return kZipOk;
    ended = true;
    // An archive that outgrew the format is not ended into a file.
    bool ok = output != nullptr && lastError != kZipWriteFailed;
    // Start of the directory. If the entries fill 1000 bytes and the directory takes 80, the end
    // record gives offset 1000 and size 80 with baseOffset 0.
    const uint32_t start = written;
    uint32_t count = 0;
    while (entries != nullptr) {
        ZipEntryRecord* entry = entries;
        uint8_t header[kZipCentralHeaderSize];
        uint8_t* p = PutU32LE(header, kZipCentralSignature);
        p = PutU16LE(p, entry->versionMadeBy);
        p = PutU16LE(p, entry->versionNeeded);
        p = PutU16LE(p, entry->flags);
        p = PutU16LE(p, entry->method);
        p = PutU32LE(p, entry->dosTime);
        p = PutU32LE(p, entry->crc32);
        p = PutU32LE(p, entry->compressedSize);
        p = PutU32LE(p, entry->uncompressedSize);
        p = PutU16LE(p, entry->nameLength);
        p = PutU16LE(p, entry->centralExtraLength);
        p = PutU16LE(p, entry->commentLength);
        p = PutU16LE(p, entry->diskNumber);
        p = PutU16LE(p, entry->internalAttributes);
        p = PutU32LE(p, entry->externalAttributes);
        PutU32LE(p, entry->localHeaderOffset);
        // After a failed write nothing more is written, but the loop goes on to free the remaining
        // entries.
        if (ok) {
            ok = WriteRaw(header, kZipCentralHeaderSize) &&
                 WriteRaw(entry->name, entry->nameLength) &&
                 WriteRaw(entry->centralExtra, entry->centralExtraLength);
        }
        ++count;
        entries = entry->next;
        delete entry;
    }
    lastEntry = nullptr;
    uint8_t end[kZipEndRecordSize];
    uint8_t* p = PutU32LE(end, kZipEndSignature);
    // Both disk numbers are 0, as the archive is a single file.
    p = PutU16LE(p, 0);
    p = PutU16LE(p, 0);
    // The entries on this disk and in total, which are the same here. Add stops at kMaxEntries, so
    // the count fits in 16 bits.
    p = PutU16LE(p, count);
    p = PutU16LE(p, count);
    p = PutU32LE(p, written - start);
    p = PutU32LE(p, start + baseOffset);
    PutU16LE(p, 0);
    if (ok) ok = WriteRaw(end, kZipEndRecordSize);
    return ok ? kZipOk : kZipWriteFailed;
}

ZipHandle* ZipCreate(const Path& file, const char* password) {
    auto* writer = new (std::nothrow) ZipWriter();
    auto* zip = new (std::nothrow) ZipHandle();
    // Both allocations are tested together; deleting the one that is null does nothing.
    if (writer == nullptr || zip == nullptr) {
        delete writer;
        delete zip;
        ZipLastResult = kZipNoMemory;
        return nullptr;
    }
    if (password != nullptr) {
        const size_t n = std::strlen(password);
        writer->password = new (std::nothrow) char[n + 1];
        if (writer->password != nullptr) std::memcpy(writer->password, password, n + 1);
        // Seeds the filler bytes of the encryption headers from the clock and the writer's
        // address.
        writer->randomState = static_cast<uint32_t>(SystemFileTime()) ^
                              static_cast<uint32_t>(reinterpret_cast<uintptr_t>(writer));
    }
    const uint32_t result = writer->Create(file);
    if (result != kZipOk) {
        // Also frees the password copy, which the writer owns.
        delete writer;
        delete zip;
        ZipLastResult = result;
        return nullptr;
    }
    zip->kind = kZipKindWriter;
    zip->writer = writer;
    ZipLastResult = kZipOk;
    return zip;
}

// The one way into ZipWriter::Add. The kind says what source points to: a Path, a DataStream,
// plain bytes or a ZipRawEntry; for a plain folder it is not used.
uint32_t ZipAdd(ZipHandle* zip, const Path& name, const void* source, uint32_t length, int kind,
                uint64_t fileTime) {
    uint32_t result = kZipOk;
    ZipWriter* writer = WriterOf(zip, &result);
    if (writer == nullptr) return Finish(result);
    return Finish(writer->Add(name, source, length, kind, fileTime));
}

uint32_t ZipAddFile(ZipHandle* zip, const Path& name, const Path& source) {
    // The time 0 is only a filler, as OpenSource puts the file's own time in its place. Passing
    // the address of source is enough, because the file is read before the call returns.
    return ZipAdd(zip, name, &source, 0, kZipSourceFile, 0);
}

uint32_t ZipAddBuffer(ZipHandle* zip, const Path& name, const void* data, uint32_t length,
                      uint64_t fileTime) {
    // Here 0 means now. The other add functions pass a 0 on as it is.
    if (fileTime == 0) fileTime = static_cast<uint64_t>(SystemFileTime());
    return ZipAdd(zip, name, data, length, kZipSourceMemory, fileTime);
}

uint32_t ZipAddStream(ZipHandle* zip, const Path& name, DataStream* stream, uint64_t fileTime) {
    return ZipAdd(zip, name, stream, 0, kZipSourceStream, fileTime);
}

uint32_t ZipAddStreamSized(ZipHandle* zip, const Path& name, DataStream* stream, uint32_t length,
                           uint64_t fileTime) {
    return ZipAdd(zip, name, stream, length, kZipSourceStream, fileTime);
}

uint32_t ZipAddFolder(ZipHandle* zip, const Path& name, uint64_t fileTime) {
    // A folder has no data, so source may be null; NameEntry adds the slash to its name.
    return ZipAdd(zip, name, nullptr, 0, kZipSourceFolder, fileTime);
}

uint32_t ZipAddRawEntry(ZipHandle* zip, const Path& name, const ZipRawEntry* record,
                        uint64_t fileTime) {
    // A nonzero DOS time in the record takes precedence over fileTime.
    return ZipAdd(zip, name, record, 0, kZipSourceRaw, fileTime);
}

uint32_t ZipAddFolderFromRecord(ZipHandle* zip, const Path& name, const ZipRawEntry* record) {
    return ZipAdd(zip, name, record, 0, kZipSourceFolderFromRecord, 0);
}

// The writer's output is a file, so there is never memory to give: the outputs are cleared and the
// answer is kZipNotMemory. The archive is ended all the same, and later adds get kZipEnded.
uint32_t ZipGetMemory(ZipHandle* zip, void** buffer, uint32_t* length) {
    uint32_t result = kZipOk;
    ZipWriter* writer = WriterOf(zip, &result);
    if (writer == nullptr) return Finish(result);
    if (buffer != nullptr) *buffer = nullptr;
    if (length != nullptr) *length = 0;
    writer->End();
    return Finish(kZipNotMemory);
}

// Ends the archive, settles the file, then frees the writer and the handle, in that order, since
// End still writes to the output. The handle is gone afterwards even when the result is a failure;
// one of the wrong kind is left untouched.
uint32_t ZipClose(ZipHandle* zip) {
    uint32_t result = kZipOk;
    ZipWriter* writer = WriterOf(zip, &result);
    if (writer == nullptr) return Finish(result);
    result = writer->End();
    // Only Create sets ownsOutput, with a stream from CreateWriteStream; the cast below depends on
    // that stream being a WinFileStream.
    if (writer->ownsOutput && writer->output != nullptr) {
        // The replacement commits only when every byte reached the file and
        // the archive was ended whole.
        auto* file = static_cast<WinFileStream*>(writer->output);
        if (result != kZipOk) {
            file->Abandon();
        } else if (!file->Close()) {
            result = kZipWriteFailed;
        }
    }
    delete writer;
    zip->kind = 0;
    zip->writer = nullptr;
    delete zip;
    return Finish(result);
}

// Best called before the first add, because entries already added keep their attributes and
// timestamps. Later ones get DOS attributes and no extended times.
uint32_t ZipSetDosMode(ZipHandle* zip) {
    uint32_t result = kZipOk;
    ZipWriter* writer = WriterOf(zip, &result);
    if (writer == nullptr) return Finish(result);
    writer->dosMode = true;
    return Finish(kZipOk);
}

}  // namespace shell
