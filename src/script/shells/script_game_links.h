// What the script shells ask of the game flow, the scene and the game rules
// above them: the session's script loader, the named objects of the current
// scene, the main scene's clock and the report of a missing script file.
// The game installs its object when it comes up; until then the stand-in
// answers (nothing is loaded, no scene exists, missing files are reported
// as errors of the importing module), so the shells run and are tested on
// their own.
#pragma once

#include <cstdint>

#include "runtime/base/counted_string.h"
#include "runtime/base/string_array.h"
#include "script/script_namespace.h"

namespace script {

struct ScriptModule;
struct ScriptValue;

// The named objects of a scene for one import name: names (with hashes
// when the hash count covers them all) and a value per name.
struct SceneObjectList {
    HashedStringArray names;
    ScriptValue* values = nullptr;
};

class ScriptGameLinks {
public:
    virtual ~ScriptGameLinks() = default;
    // The game session's compiled script module of that file name, loaded
    // or found through the game's shell on the session's context; flags 8
    // keeps a missing file quiet.
    virtual ScriptModule* LoadScript(TextRef name, uint32_t flags);
    // The current scene's named-object list for an import name; null when
    // there is no scene or no such list.
    virtual const SceneObjectList* LoadSceneModule(TextRef name);
    // The main scene object's time pair (time, last step); null before the
    // game flow has made it.
    virtual const double* SceneTime();
    // "missing %s" with the path, as an error of the module at that line.
    virtual void ReportMissingScriptItem(ScriptModule& module, int32_t line, TextRef path);
};

ScriptGameLinks& ScriptGame();
// Installs the game's object (null: back to the stand-in); returns the
// previous one.
ScriptGameLinks* SetScriptGameLinks(ScriptGameLinks* links);

}  // namespace script
