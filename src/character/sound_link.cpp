#include "character/sound_link.h"

namespace character {

namespace {

SoundLink g_standInSounds;
SoundLink* g_sounds = nullptr;

}  // namespace

SoundLink& Sounds() {
    return g_sounds != nullptr ? *g_sounds : g_standInSounds;
}

SoundLink* SetSoundLink(SoundLink* link) {
    SoundLink* previous = g_sounds;
    g_sounds = link;
    return previous;
}

}  // namespace character
