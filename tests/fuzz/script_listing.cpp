// Feeds arbitrary bytes to the script image check, then lists whatever
// passed the way the debugger and the compiler's output do: the whole image,
// every program from its start (whole and a few source lines at a time),
// every instruction of every program as the debugger's line, and the slot
// usage of stretches of every program. The listing reads fields the check
// may not bound (slots, counts, names, table nodes); it must stay inside the
// image and end.
#include <cstdint>
#include <cstring>
#include <memory>

#include "runtime/base/log_hook.h"
#include "runtime/base/text_builder.h"
#include "script/compiler/bytecode_listing.h"
#include "script/vm/opcodes.h"
#include "script/vm/script_image.h"

using namespace runtime;
using namespace script;

namespace {

volatile uint32_t g_sink;

void Quiet(uint32_t, const char*) {}

// Listings of big images grow large; the builder is emptied now and then.
void Drain(TextBuilder& out, uint32_t& sum) {
    if (out.Length() < (1 << 16)) return;
    String text;
    out.TakeString(text);
    sum += uint32_t(text.Length());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const LogLineHook saved = SetLogLineHook(Quiet);
    (void)saved;
    // An exact-size copy from the C library, so the address sanitizer sees
    // every read past the image's end.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size == 0 ? 1 : size]);
    if (size > 0) memcpy(copy.get(), data, size);
    const ScriptImage* taken = ScriptImage::FromBlock(copy.get(), size);
    if (taken == nullptr) return 0;
    const ScriptImage& image = *taken;
    uint32_t sum = 0;
    TextBuilder out;
    const TextRef indent("  ", 2);
    ListImage(image, out, indent);
    Drain(out, sum);
    for (int32_t i = -1; i <= image.ImportCount(); ++i)
        sum += uint32_t(ImportText(image, i).Length());
    const int32_t codeCount = image.CodeCount();
    for (int32_t p = 0; p < image.ProgramCount(); ++p) {
        const int32_t start = image.ProgramStart(p);
        WriteBytecodeListing(image, out, p, start, start, 3, indent);
        Drain(out, sum);
        // The debugger's lines are those of instructions the program runs.
        for (int32_t at = start, n = 0; at < codeCount && n < 512; ++n) {
            WriteInstructionLine(image, out, p, at, at, indent);
            Drain(out, sum);
            const int32_t length = ListedInstructionLength(CodeWordOpcode(image.Code()[at]));
            if (length == 0) break;
            at += length;
        }
        const int32_t slots = image.Program(p).bufferSize;
        if (slots < 0 || slots > (1 << 20)) continue;
        // Exactly the program's slots, as the debugger's buffer has them.
        std::unique_ptr<int32_t[]> flags(new int32_t[slots == 0 ? 1 : slots]);
        const int32_t step = codeCount / 4 + 1;
        for (int32_t from = start; from <= codeCount; from += step) {
            sum += uint32_t(SlotUsage(image, p, from, from + step, -1, flags.get()));
            sum += uint32_t(SlotUsage(image, p, from, from + step, 2, flags.get()));
        }
    }
    for (int32_t code = -2; code < 64; ++code) sum += uint32_t(OperatorListingText(code).Length());
    sum += uint32_t(out.Length());
    g_sink = sum;
    return 0;
}
