// Sounds that follow joints of a character's body. The sound library
// implements the sources; the character only moves, tests and stops them.
// The rest of what characters play (single sounds at a model or a point,
// the segmented loop of automatic fire) goes through the installed
// SoundLink; until the sound library installs its own, a stand-in plays
// nothing, and tests install fakes.
#pragma once

#include <cstdint>

#include "character/character_namespace.h"
#include "geometry/transform3d.h"
#include "geometry/vector3.h"
#include "model/instance/damage_info.h"
#include "runtime/base/counted_string.h"

namespace model {
class ModelInstance;
class ModelScene;
}  // namespace model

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

// The sound category channel of effects, and the play flags of the
// automatic-fire loop.
constexpr int32_t kEffectsChannel = 1;
constexpr uint32_t kAutoFirePlayFlags = 0x2020;

// A segmented streaming sound (intro, loop and end of one definition).
class SmSound {
public:
    virtual ~SmSound() = default;
    // Resolves the definition's segments in the sound catalog; false when
    // it cannot.
    virtual bool Open(const SoundDefinition* definition) = 0;
    // Starts it on the category channel with the play flags; the voice,
    // counted for the caller, or null.
    virtual SoundSource* Play(int32_t channel, uint32_t flags) = 0;
    // Moves the stream to a time and restarts its voice.
    virtual void SeekTime(double seconds) = 0;
    // The caller lets go of it (a playing voice keeps what it needs).
    virtual void Release() = 0;
};

class SoundLink {
public:
    virtual ~SoundLink() = default;
    // A sound definition of that name played at the model; false when it
    // does not play.
    virtual bool PlaySoundAtModel(ModelInstance* /*model*/, TextRef /*name*/) { return false; }
    // A catalog sound played at a point of the scene; false when none.
    virtual bool PlaySoundAtPoint(ModelScene* /*scene*/, TextRef /*name*/, uint32_t /*flags*/,
                                  const Vector3f& /*point*/) {
        return false;
    }
    // A new segmented sound; null when sounds cannot play.
    virtual SmSound* NewSmSound() { return nullptr; }
};

// The installed link, or the stand-in.
SoundLink& Sounds();
// Installs link (null: the stand-in again); returns the previous one, null
// when it was the stand-in.
SoundLink* SetSoundLink(SoundLink* link);

// The sound catalog: a named sound started at a point, answered counted
// once for the caller; null when the catalog has no such sound.
class SoundCatalogLink {
public:
    virtual ~SoundCatalogLink() = default;
    virtual SoundSource* PlayAt(TextRef /*name*/, const Vector3f& /*point*/) { return nullptr; }
    // The sound folder the "step" entry of a ground material names; empty
    // when it names none.
    virtual TextRef StepFolder(int32_t /*material*/) { return TextRef(); }
    // The script value type of a playing sound.
    static constexpr int32_t kScriptSoundType = 0x190000;
};

// The installed catalog, else the stand-in that has no sounds.
SoundCatalogLink& SoundCatalog();
// Null puts the stand-in back; answers the previous one (null: stand-in).
SoundCatalogLink* SetSoundCatalog(SoundCatalogLink* link);

}  // namespace character
