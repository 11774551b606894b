// Reads arbitrary bytes as the save data of a level object. Byte 0 picks
// the kind (0 plain and mine, 1 bonus, 2 barrel); the rest is the record.
// A record that reads must lie inside the bytes and write back to exactly
// the bytes it took; one that does not leaves the data as it was.
#include <cstdint>
#include <cstring>

#include "character/handler_kinds.h"
#include "model/instance/model_game_data.h"
#include "runtime/base/log_hook.h"
#include "runtime/files/memory_stream.h"

using namespace character;

namespace {

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

void Quiet(uint32_t, const char*) {}

// Read, then compare a second write with the bytes taken.
void RoundTrip(model::ModelGameData& data, const uint8_t* bytes, size_t size) {
    MemoryStream in(const_cast<uint8_t*>(bytes), size);
    MemoryStream before;
    Check(data.Write(before));
    if (!data.Read(in)) {
        MemoryStream after;
        Check(data.Write(after));
        Check(after.size == before.size && memcmp(after.data, before.data, after.size) == 0);
        return;
    }
    Check(in.position <= size);
    MemoryStream out;
    Check(data.Write(out));
    Check(out.size == in.position && memcmp(out.data, bytes, out.size) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    SetLogLineHook(&Quiet);
    switch (data[0] % 3) {
        case 0: {
            model::ModelHandler::GameData plain;
            RoundTrip(plain, data + 1, size - 1);
            break;
        }
        case 1: {
            BonusHandler::GameData bonus;
            RoundTrip(bonus, data + 1, size - 1);
            break;
        }
        default: {
            BarrelHandler::GameData barrel;
            RoundTrip(barrel, data + 1, size - 1);
            break;
        }
    }
    SetLogLineHook(nullptr);
    return 0;
}
