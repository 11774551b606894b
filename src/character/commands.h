// Commands: one-shot requests for a named group of the current mode. A
// requester (a script handle, an appear action, the player's bindings)
// queues a group; a command link takes it when it fires. The requester
// follows its command through its `CommandNotify` word, which outlives the
// queue entry. A notify object that goes away while queued (or held by the
// action runner) detaches itself first, so no entry points at freed memory.
#pragma once

#include <cstdint>

#include "character/character_namespace.h"
#include "character/state_groups.h"
#include "runtime/base/counted_string.h"

namespace character {

class Character;

// Bits of a requester's notify word.
constexpr uint32_t kNotifyQueued = 0x1;
constexpr uint32_t kNotifyTaken = 0x2;
constexpr uint32_t kNotifyDropped = 0x4;
constexpr uint32_t kNotifyUndelivered = 0x8;

// The command queue grows by this many entries at a time.
constexpr int32_t kCommandQueueStep = 32;

class CommandNotify {
public:
    CommandNotify() = default;
    CommandNotify(const CommandNotify&) = delete;
    CommandNotify& operator=(const CommandNotify&) = delete;
    // The requester's release: a queued entry or the action runner's hold
    // on this object goes first.
    ~CommandNotify();

    // Removes the queued entry that carries this object (its bits stay)
    // and clears the word.
    void Detach(Character& character);

    uint32_t bits = 0;
    String name;
    // The character whose queue or action runner holds this object; null
    // when none does.
    Character* holder = nullptr;
};

// One queued command.
struct CommandEntry {
    const StateGroup* group = nullptr;
    StateBits extraStates;  // wanted while the entry waits
    CommandNotify* notify = nullptr;
    // The action of the appear action that asked; null when none.
    const void* token = nullptr;
    double time = 0.0;  // model clock when queued
};

// The character's queue: a growable array that grows by kCommandQueueStep
// entries and removes by moving the last entry into the freed place.
struct CommandQueue {
    CommandQueue() = default;
    CommandQueue(const CommandQueue&) = delete;
    CommandQueue& operator=(const CommandQueue&) = delete;
    ~CommandQueue() { Free(); }

    // The new entry, null when memory runs out.
    CommandEntry* Append();
    // Moves the last entry into place i.
    void RemoveAt(int32_t i);
    void Free();

    CommandEntry& operator[](int32_t i) { return data[i]; }
    const CommandEntry& operator[](int32_t i) const { return data[i]; }

    int32_t count = 0;
    int32_t capacity = 0;
    CommandEntry* data = nullptr;
};

// The player's side of a character: which modifier masks it accepts.
class CharacterController {
public:
    virtual ~CharacterController() = default;
    virtual bool AcceptsModifiers(uint32_t mask) = 0;
};

}  // namespace character
