// What the zip writer and reader share: the handle callers hold, the result
// codes with their texts, and the traditional encryption of zip entries.
#pragma once

#include "shell/shell_namespace.h"

#include <cstdint>

namespace shell {

class ZipWriter;
class ZipReader;

// Handle kinds.
constexpr int kZipKindReader = 1;
constexpr int kZipKindWriter = 2;

struct ZipHandle {
    int kind;
    union {
        ZipWriter* writer;
        ZipReader* reader;
    };
};

// Result codes.
constexpr uint32_t kZipOk = 0;
constexpr uint32_t kZipDuplicate = 0x100;
constexpr uint32_t kZipNoFile = 0x200;
constexpr uint32_t kZipNoMemory = 0x300;
constexpr uint32_t kZipWriteFailed = 0x400;
constexpr uint32_t kZipNotFound = 0x500;
constexpr uint32_t kZipMore = 0x600;
constexpr uint32_t kZipCorrupt = 0x700;
constexpr uint32_t kZipReadFailed = 0x800;
constexpr uint32_t kZipPassword = 0x1000;  // has no text of its own
constexpr uint32_t kZipArguments = 0x10000;
constexpr uint32_t kZipNotMemory = 0x20000;
constexpr uint32_t kZipMemorySize = 0x30000;
constexpr uint32_t kZipPreviousError = 0x40000;
constexpr uint32_t kZipEnded = 0x50000;
constexpr uint32_t kZipSizeWrong = 0x60000;
constexpr uint32_t kZipPartlyUnzipped = 0x70000;
constexpr uint32_t kZipMixed = 0x80000;
constexpr uint32_t kZipNotInitialised = 0x1000000;
constexpr uint32_t kZipSeek = 0x2000000;
constexpr uint32_t kZipChangedMind = 0x4000000;
constexpr uint32_t kZipFlation = 0x5000000;
// Given to ZipFormatMessage: the writer's last result.
constexpr uint32_t kZipLastResultCode = 1;

// The last result of any writer operation, and of any reader operation.
extern uint32_t ZipLastResult;
extern uint32_t UnzipLastResult;

// Copies the code's text, cut to size - 1 characters and zero-terminated;
// returns the text's full length (with a null buffer or size 0 only that).
uint32_t ZipFormatMessage(uint32_t code, char* buffer, uint32_t size);

// The CRC-32 of zip entries (zlib's), continued from crc.
uint32_t ZipCrc32(uint32_t crc, const void* data, uint32_t count);

// The three keys of the traditional PKWARE encryption.
struct ZipCipher {
    uint32_t keys[3];

    void Init(const char* password);
    void Update(uint8_t plain);
    uint8_t StreamByte() const;
    uint8_t Encrypt(uint8_t plain) {
        const uint8_t cipher = plain ^ StreamByte();
        Update(plain);
        return cipher;
    }
    uint8_t Decrypt(uint8_t cipher) {
        const uint8_t plain = cipher ^ StreamByte();
        Update(plain);
        return plain;
    }
};

// Bytes of the encryption header before an encrypted entry's data.
constexpr uint32_t kZipCryptHeaderSize = 12;

// Zip record signatures and sizes.
constexpr uint32_t kZipLocalSignature = 0x04034B50;
constexpr uint32_t kZipCentralSignature = 0x02014B50;
constexpr uint32_t kZipEndSignature = 0x06054B50;
constexpr uint32_t kZipDescriptorSignature = 0x08074B50;
constexpr uint32_t kZipLocalHeaderSize = 30;
constexpr uint32_t kZipCentralHeaderSize = 46;
constexpr uint32_t kZipEndRecordSize = 22;
constexpr uint32_t kZipDescriptorSize = 16;
constexpr uint16_t kZipExtendedTimeTag = 0x5455;  // "UT"

constexpr uint16_t kZipMethodStored = 0;
constexpr uint16_t kZipMethodDeflated = 8;
constexpr uint16_t kZipFlagEncrypted = 1;
constexpr uint16_t kZipFlagDescriptor = 8;

}  // namespace shell
