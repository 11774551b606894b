// The registry of the game's handlers by name: the model-handler types that
// scene objects name, the render handlers that scripts attach to a scene and
// the shell handlers that "script\system.table" names. Start-up points it at
// its three built-in lists; the objects it creates for the shell are owned
// here and destroyed at shut-down.
//
// The handler kinds belong to the subsystems above the shell; until each
// installs its factory into the built-in lists, the names stand and create
// nothing.
#pragma once

#include <cstdint>

#include "runtime/base/base_array.h"
#include "runtime/base/counted_string.h"
#include "shell/shell_namespace.h"

namespace shell {

class ShellHandler;
class RenderHandler;

// One row of the model-handler type table; a row without a name ends it.
struct ModelHandlerType {
    const char* name;
    // The object for an owner: a model instance's handler ("static": a
    // character).
    void* (*create)(void* owner);
    // Its save data for a model instance (null: a save being read).
    void* (*createGameData)(void* model);
    // Run when the catalog gives a model type this kind, with the type's
    // table node and catalog index; only "bonus" has one.
    void (*extra)(const void* table, int32_t index);
    // The key table the input formulas of its characters read (the play
    // input mode keeps key tables by id).
    int32_t keyTable = 0;
    // A character kind's factory: (package, model) -> character.
    void* (*createCharacter)(void* package, void* model) = nullptr;
};

using RenderHandlerFactory = RenderHandler* (*)();
using ShellHandlerFactory = ShellHandler* (*)();

struct RenderHandlerEntry {
    const char* name;
    RenderHandlerFactory create;
};

struct ShellHandlerEntry {
    const char* name;
    ShellHandlerFactory create;
};

// Names of the built-in lists, in their order.
constexpr int32_t kBuiltinModelTypeCount = 5;
extern const char* const kBuiltinModelTypeNames[kBuiltinModelTypeCount];
constexpr int32_t kBuiltinRenderHandlerCount = 2;
extern const char* const kBuiltinRenderHandlerNames[kBuiltinRenderHandlerCount];
constexpr char kDefaultShellHandlerName[] = "default";

class HandlerRegistry {
public:
    HandlerRegistry() = default;
    ~HandlerRegistry() { DestroyObjects(); }
    HandlerRegistry(const HandlerRegistry&) = delete;
    HandlerRegistry& operator=(const HandlerRegistry&) = delete;

    void SetLists(const ModelHandlerType* modelTypes, const ModelHandlerType* defaultModelType,
                  const RenderHandlerEntry* renderHandlers, int32_t renderCount,
                  const ShellHandlerEntry* shellHandlers, int32_t shellCount);
    // The row of that name, else the default row (null without lists).
    const ModelHandlerType* FindModelType(TextRef name) const;
    // Null when no handler of that name is registered or it has no factory.
    RenderHandlerFactory FindRenderHandler(TextRef name) const;
    ShellHandlerFactory FindShellHandler(TextRef name) const;

    // Creates the shell handler registered under name, keeps it and makes it
    // current; null (nothing changed) when the name has no factory.
    ShellHandler* CreateShellHandler(TextRef name);
    // Keeps a handler made by the caller and makes it current.
    void AdoptShellHandler(ShellHandler* handler);
    ShellHandler* CurrentShellHandler() const { return current_; }

    // Destroys every object kept, the shell handlers among them.
    void DestroyObjects();
    // Objects destroyed and the lists forgotten, as freshly constructed.
    void Clear();

private:
    const ModelHandlerType* modelTypes_ = nullptr;
    const ModelHandlerType* defaultModelType_ = nullptr;
    const RenderHandlerEntry* renderHandlers_ = nullptr;
    int32_t renderCount_ = 0;
    const ShellHandlerEntry* shellHandlers_ = nullptr;
    int32_t shellCount_ = 0;
    ShellHandler* current_ = nullptr;
    baseArray<ShellHandler*> owned_;
};

extern HandlerRegistry g_handlerRegistry;

// Points the global registry at the built-in lists.
void InitShellHandlerRegistry();

// Factories of the built-in names, installed by the subsystems that own
// them; null takes a factory out again. False for a name the list does not
// have.
bool SetBuiltinShellHandler(TextRef name, ShellHandlerFactory create);
bool SetBuiltinRenderHandler(TextRef name, RenderHandlerFactory create);
bool SetBuiltinModelHandlerType(const ModelHandlerType& row);
void SetDefaultModelHandlerType(void* (*create)(void* owner));

}  // namespace shell
