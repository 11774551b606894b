// Runs a character's state machine over a mode-form state table and an
// input sequence both drawn from the bytes. The first byte gives the
// number of link blocks; each block takes four bytes (range, event,
// continuation, id and switch); the rest are operations: queue a command,
// force states, press or release a binding, select a mode, drop the queue,
// or run one sub-step of up to 101 solver calls. Every solver call must
// settle within 31 fired links, so a sub-step evaluates at most 101 x 32
// times.
#include <cstdint>
#include <string>

#include "character/character.h"
#include "character/character_package.h"
#include "character/state_table_reader.h"
#include "model/instance/model_instance.h"
#include "model/model_scene.h"
#include "runtime/base/log_hook.h"
#include "runtime/files/path.h"
#include "script/table/table_node.h"

using namespace character;

namespace {

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

void Quiet(uint32_t, const char*) {}

constexpr int32_t kSolverCalls = 101;
constexpr const char* kNames[] = {"idle", "s0", "s1", "s2", "s3", "c0", "alt0", "fw", "bk", "jump"};
constexpr int32_t kNameCount = int32_t(sizeof(kNames) / sizeof(kNames[0]));

// Counts evaluations: each asks for the inputs once.
class CountingCharacter : public Character {
public:
    using Character::Character;
    void UpdateLinkFlags(TransitionContext& context) override {
        ++evaluations;
        Character::UpdateLinkFlags(context);
    }
    int64_t evaluations = 0;
};

std::string TableText(const uint8_t* data, size_t size, size_t& used) {
    std::string text =
        "[mode]\r\nactions: move jump fall turn\r\n[group]\r\ns0:\r\ns1:\r\ns2:\r\n"
        "s3: buffer = 0.1\r\nc0: {s0 + s1}\r\nalt0: {s0; s2 + s3}\r\n";
    used = 0;
    if (size == 0) return text;
    const int blocks = data[0] % 12;
    used = 1;
    for (int b = 0; b < blocks && used + 4 <= size; ++b, used += 4) {
        const uint8_t* p = data + used;
        text += "[link.range]\r\nrange: " + std::string(kNames[p[0] % 7]) + "\r\n";
        text += "[link]\r\nevent: ";
        text += (p[1] & 0x30) == 0x10 ? "+" : (p[1] & 0x30) == 0x20 ? "-" : "";
        text += std::string(kNames[1 + p[1] % (kNameCount - 1)]) + "\r\n";
        if ((p[2] & 0xc0) != 0xc0) {
            text += "continue: ";
            text += (p[2] & 0xc0) == 0x40 ? "+" : (p[2] & 0xc0) == 0x80 ? "-" : "";
            text += std::string(kNames[p[2] % 6]) + "\r\n";
        }
        if (p[3] & 1) text += "id: i" + std::to_string((p[3] >> 1) & 3) + "\r\n";
        if (p[3] & 8) text += "switch: f" + std::to_string((p[3] >> 4) & 1) + "\r\n";
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const LogLineHook saved = SetLogLineHook(Quiet);
    (void)saved;
    CharacterPackage package;
    size_t used = 0;
    const std::string text = TableText(data, size, used);
    {
        DataTable table;
        table.ParseText(String(text.data(), int32_t(text.size())));
        const baseArray<Path> folders;
        ReadStateTable(package, table, TextRef("script\\fuzz.state.table"), folders);
    }
    package.FindOrAddMode(TextRef("swim"));
    for (const char* command : {"s0", "s2", "jump", "nothing"}) {
        InputBinding* binding =
            new (&package.inputBindings[package.inputBindings.Grow(1)]) InputBinding();
        binding->command = String::FromCString(command);
        binding->keySlot = package.inputBindings.count - 1;
        binding->kind = (package.inputBindings.count - 1) % 3;
    }

    model::ModelScene scene;
    auto* body = new ModelInstance;
    body->scene = &scene;
    auto* c = new CountingCharacter(&package, body);
    c->AddToScene();
    for (size_t i = used; i + 1 < size; i += 2) {
        const uint8_t op = data[i];
        const uint8_t arg = data[i + 1];
        switch (op % 7) {
            case 0:
                c->ExecuteCommand(TextRef(kNames[arg % kNameCount]), nullptr, nullptr, nullptr);
                break;
            case 1:
                c->state.forcedStates = StateBits();
                for (int k = 0; k < 8; ++k)
                    if ((arg >> k) & 1)
                        if (const StateGroup* g =
                                package.FindGroup(c->currentMode, TextRef(kNames[1 + k])))
                            c->state.forcedStates.Union(g->bits);
                break;
            case 2:
                c->OnControlInput(arg % 5, (arg & 0x80) != 0);
                break;
            case 3:
                c->SelectMode(arg % 3, (arg & 0x80) != 0);
                c->state.rejectedModes = arg >> 4;
                break;
            case 4:
                c->DropAllCommands();
                for (uint32_t& word : c->state.linkIdWords) word = arg & 3;
                break;
            case 5:
                c->state.switchFlags = StateBits();
                if (arg & 1) c->state.switchFlags.Set(0);
                if (arg & 2) c->state.switchFlags.Set(1);
                break;
            default: {
                body->time.time += 1.0 / 64.0;
                double budget[3] = {1.0 / 64.0, 1.0 / 64.0, 1.0 / 64.0};
                c->evaluations = 0;
                int32_t calls = 0;
                while (calls < kSolverCalls && c->RunTransitions(budget)) ++calls;
                Check(c->evaluations <= int64_t(kSolverCalls) * (kMaxFiredLinks + 1));
                break;
            }
        }
        Check(c->currentMode >= 0 && c->currentMode < package.modes.count);
        Check(c->state.commands.count <= c->state.commands.capacity);
    }
    delete c;
    delete body;
    return 0;
}
