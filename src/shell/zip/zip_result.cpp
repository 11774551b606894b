/*
 * Supplies what the zip reader and writer have in common: texts for result codes, the CRC-32 of
 * entry data and the key schedule of the entry cipher. The two last-result variables are plain
 * globals, so each stored result replaces the one before, whichever archive it came from. The
 * cipher is a running state: Init mixes in the password, then each plain byte passes through
 * Update, so both sides must handle the same bytes in the same order.
 */
#include "shell/zip/zip_result.h"

#include <zlib.h>

#include <cstring>

namespace shell {

uint32_t ZipLastResult = 0;
uint32_t UnzipLastResult = 0;

namespace {

struct ResultText {
    uint32_t code;
    const char* text;
};

// kZipPassword has no row, so its text is the unknown one.
constexpr ResultText kResultTexts[] = {
    {kZipOk, "Success"},
    {kZipDuplicate, "Culdn't duplicate handle"},
    {kZipNoFile, "Couldn't create/open file"},
    {kZipNoMemory, "Failed to allocate memory"},
    {kZipWriteFailed, "Error writing to file"},
    {kZipNotFound, "File not found in the zipfile"},
    {kZipMore, "Still more data to unzip"},
    {kZipCorrupt, "Zipfile is corrupt or not a zipfile"},
    {kZipReadFailed, "Error reading file"},
    {kZipArguments, "Caller: faulty arguments"},
    {kZipNotMemory, "Caller: can only get memory of a memory zipfile"},
    {kZipMemorySize, "Caller: not enough space allocated for memory zipfile"},
    {kZipPreviousError, "Caller: there was a previous error"},
    {kZipEnded, "Caller: additions to the zip have already been ended"},
    {kZipSizeWrong, "Zip-bug: the anticipated size turned out wrong"},
    {kZipPartlyUnzipped, "Caller: the file had already been partially unzipped"},
    {kZipMixed, "Caller: mixing creation and opening of zip"},
    {kZipNotInitialised, "Zip-bug: internal initialisation not completed"},
    {kZipSeek, "Zip-bug: trying to seek the unseekable"},
    {kZipChangedMind, "Zip-bug: tried to change mind, but not allowed"},
    {kZipFlation, "Zip-bug: an internal error during flation"},
};

constexpr const char* kUnknownResult = "unknown zip result code";

constexpr uint32_t kCipherKey0 = 0x12345678;
constexpr uint32_t kCipherKey1 = 0x23456789;
constexpr uint32_t kCipherKey2 = 0x34567890;
constexpr uint32_t kCipherMultiplier = 134775813;

// One bare step of the CRC register. The crc32 of zlib inverts the value on entry and exit, which
// the cipher keys must not have.
uint32_t CrcByte(uint32_t crc, uint8_t byte) {
    static const z_crc_t* const table = get_crc_table();
    return table[(crc ^ byte) & 0xFF] ^ (crc >> 8);
}

}  // namespace

uint32_t ZipFormatMessage(uint32_t code, char* buffer, uint32_t size) {
    if (code == kZipLastResultCode) code = ZipLastResult;
    const char* text = kUnknownResult;
    for (const ResultText& entry : kResultTexts) {
        if (entry.code == code) text = entry.text;
    }
    const auto length = static_cast<uint32_t>(std::strlen(text));
    if (buffer == nullptr || size == 0) return length;
    // Leaves room for the terminator: "Success" with size 4 gives "Suc" and returns 7.
    const uint32_t copied = length < size - 1 ? length : size - 1;
    std::memcpy(buffer, text, copied);
    buffer[copied] = '\0';
    return length;
}

uint32_t ZipCrc32(uint32_t crc, const void* data, uint32_t count) {
    // zlib answers 0 for a null buffer, whatever the CRC so far.
    if (count == 0) return crc;
    return static_cast<uint32_t>(crc32(crc, static_cast<const Bytef*>(data), count));
}

void ZipCipher::Init(const char* password) {
    keys[0] = kCipherKey0;
    keys[1] = kCipherKey1;
    keys[2] = kCipherKey2;
    for (const char* p = password; *p != '\0'; ++p) Update(static_cast<uint8_t>(*p));
}

void ZipCipher::Update(uint8_t plain) {
    keys[0] = CrcByte(keys[0], plain);
    // Uses keys[0] as just updated, and keys[2] then uses the new keys[1], so the three lines
    // cannot change places.
    keys[1] = (keys[1] + (keys[0] & 0xFF)) * kCipherMultiplier + 1;
    keys[2] = CrcByte(keys[2], static_cast<uint8_t>(keys[1] >> 24));
}

uint8_t ZipCipher::StreamByte() const {
    // Sixteen bits keep the product within 32: at most 65535 * 65534.
    const uint32_t temp = (keys[2] | 2) & 0xFFFF;
    return static_cast<uint8_t>((temp * (temp ^ 1)) >> 8);
}

}  // namespace shell
