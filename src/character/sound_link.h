// Sounds that follow joints of a character's body. The sound library
// implements the sources; the character only moves, tests and stops them.
#pragma once

#include <cstdint>

#include "character/character_namespace.h"

namespace character {

class SoundSource {
public:
    virtual ~SoundSource() = default;
    // Copies the position words (the joint's translation, then its forward
    // axis) into the source.
    virtual void SetParams(const float (&words)[6]) = 0;
    virtual bool IsPlaying() const = 0;
    // Ends the sound; the holder then drops its reference.
    virtual void StopAndRelease() = 0;
    virtual void AddReference() = 0;
    virtual void ReleaseReference() = 0;
};

}  // namespace character
