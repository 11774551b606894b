// The character library's one way to the game rules: weapons so far. The
// program installs the rules' link at start; until then a stand-in answers
// as rules that know nothing, and tests install fakes.
#pragma once

#include "character/character_namespace.h"
#include "runtime/base/counted_string.h"

namespace character {

// A weapon definition of the game rules; opaque here.
struct WeaponDefinition;

class RulesLink {
public:
    virtual ~RulesLink() = default;
    // The weapon of that name, loaded on first use; null when there is none.
    virtual const WeaponDefinition* LoadWeapon(TextRef name) = 0;
};

// The installed link, or the stand-in.
RulesLink& Rules();
// Installs link (null: the stand-in again); returns the previous one, null
// when it was the stand-in.
RulesLink* SetRulesLink(RulesLink* link);

}  // namespace character
