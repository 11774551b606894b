// Events tables: the ".table" files a package's scripts declare as events,
// which put points and spans of event texts on the phases of animations,
// and the event kinds those texts name.
#pragma once

#include <cstdint>

#include "character/character_namespace.h"
#include "runtime/base/base_array.h"
#include "runtime/base/counted_string.h"

namespace character {

// Event kinds.
constexpr int32_t kEventNone = 0;
constexpr int32_t kEventMelee = 1;
constexpr int32_t kEventStep = 2;
constexpr int32_t kEventJump0 = 3;
constexpr int32_t kEventGround = 4;
constexpr int32_t kEventAir = 5;
constexpr int32_t kEventSound = 6;
constexpr int32_t kEventFlag = 7;
constexpr int32_t kEventFire = 8;
constexpr int32_t kEventAir1 = 9;

// Event masks of an events-table group: a plain name, "+name", "-name".
constexpr uint32_t kEventMaskPlain = 7;
constexpr uint32_t kEventMaskPlus = 3;
constexpr uint32_t kEventMaskMinus = 5;

struct EventName {
    int32_t kind = kEventNone;
    int32_t sign = 0;
    int32_t index = -1;  // the flag index of a flag event
};

// Sets out from an event text: the known names overwrite kind and sign;
// "#flag" gives a flag event of sign -1 and "-#flag" of sign +1 when the
// flag is held (the names are only looked up, never added). Whatever the
// text does not name keeps the caller's starting values.
void ParseEventName(EventName& out, TextRef text, const baseArray<String>& flagNames);

}  // namespace character
