#include "character/sound_link.h"

namespace character {

namespace {

SoundLink g_standInSounds;
SoundLink* g_sounds = nullptr;

SoundCatalogLink g_standInCatalog;
SoundCatalogLink* g_catalog = nullptr;

}  // namespace

SoundLink& Sounds() {
    return g_sounds != nullptr ? *g_sounds : g_standInSounds;
}

SoundLink* SetSoundLink(SoundLink* link) {
    SoundLink* previous = g_sounds;
    g_sounds = link;
    return previous;
}

SoundCatalogLink& SoundCatalog() {
    return g_catalog != nullptr ? *g_catalog : g_standInCatalog;
}

SoundCatalogLink* SetSoundCatalog(SoundCatalogLink* link) {
    SoundCatalogLink* previous = g_catalog;
    g_catalog = link;
    return previous;
}

}  // namespace character
