/*
 * Keeps static tables that pair handler names with factories, and looks names up in them for the
 * rest of the program. The names are fixed here while the factories start null; the SetBuiltin
 * functions write them straight into the tables. InitShellHandlerRegistry hands the registry
 * pointers to those tables, so a factory installed before or after that call is found alike. Shell
 * handlers kept by the registry stay in owned_ until DestroyObjects, and current_ points at the
 * latest one.
 */
#include "shell/app/handler_registry.h"

#include <cstring>

#include "shell/app/shell_handler.h"

namespace shell {

HandlerRegistry g_handlerRegistry;

const char* const kBuiltinModelTypeNames[kBuiltinModelTypeCount] = {
    "base", "bonus", "barrel_flame", "mine", "static",
};
const char* const kBuiltinRenderHandlerNames[kBuiltinRenderHandlerCount] = {"football", "digger"};

namespace {

// Lengths are compared first, so memcmp stays inside both texts and name needs no terminator:
// "bon" against "bonus" fails on 3 and 5. The match is case-sensitive, and a null known name
// matches nothing.
bool SameName(const char* known, TextRef name) {
    return known != nullptr && strlen(known) == size_t(name.length) &&
           memcmp(known, name.data, size_t(name.length)) == 0;
}

// The built-in lists; the factories come from their subsystems.
ModelHandlerType g_modelTypes[kBuiltinModelTypeCount + 1] = {
    {kBuiltinModelTypeNames[0], nullptr, nullptr, nullptr},
    {kBuiltinModelTypeNames[1], nullptr, nullptr, nullptr},
    {kBuiltinModelTypeNames[2], nullptr, nullptr, nullptr},
    {kBuiltinModelTypeNames[3], nullptr, nullptr, nullptr},
    {kBuiltinModelTypeNames[4], nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};
// Has no name, so SetBuiltinModelHandlerType cannot reach it; SetDefaultModelHandlerType fills in
// its create field.
ModelHandlerType g_defaultModelType = {nullptr, nullptr, nullptr, nullptr};
RenderHandlerEntry g_renderHandlers[kBuiltinRenderHandlerCount] = {
    {kBuiltinRenderHandlerNames[0], nullptr},
    {kBuiltinRenderHandlerNames[1], nullptr},
};
ShellHandlerEntry g_shellHandlers[] = {
    {kDefaultShellHandlerName, nullptr},
};

}  // namespace

// Keeps the pointers without copying the rows, so the arrays must outlive their use here.
void HandlerRegistry::SetLists(const ModelHandlerType* modelTypes,
                               const ModelHandlerType* defaultModelType,
                               const RenderHandlerEntry* renderHandlers, int32_t renderCount,
                               const ShellHandlerEntry* shellHandlers, int32_t shellCount) {
    modelTypes_ = modelTypes;
    defaultModelType_ = defaultModelType;
    renderHandlers_ = renderHandlers;
    renderCount_ = renderCount;
    shellHandlers_ = shellHandlers;
    shellCount_ = shellCount;
}

const ModelHandlerType* HandlerRegistry::FindModelType(TextRef name) const {
    if (modelTypes_ != nullptr) {
        // Has no count to go by: the nameless sixth row after the five built-in ones stops the
        // walk.
        for (const ModelHandlerType* row = modelTypes_; row->name != nullptr; ++row)
            if (SameName(row->name, name)) return row;
    }
    // The default row is returned even while its create is null, so a caller has to test the field
    // as well as the row.
    return defaultModelType_;
}

RenderHandlerFactory HandlerRegistry::FindRenderHandler(TextRef name) const {
    // The first row of that name decides, even when its factory is null.
    for (int32_t i = 0; i < renderCount_; ++i)
        if (SameName(renderHandlers_[i].name, name)) return renderHandlers_[i].create;
    return nullptr;
}

ShellHandlerFactory HandlerRegistry::FindShellHandler(TextRef name) const {
    for (int32_t i = 0; i < shellCount_; ++i)
        if (SameName(shellHandlers_[i].name, name)) return shellHandlers_[i].create;
    return nullptr;
}

ShellHandler* HandlerRegistry::CreateShellHandler(TextRef name) {
    const ShellHandlerFactory create = FindShellHandler(name);
    if (create == nullptr) return nullptr;
    ShellHandler* handler = create();
    if (handler != nullptr) AdoptShellHandler(handler);
    return handler;
}

void HandlerRegistry::AdoptShellHandler(ShellHandler* handler) {
    if (owned_.Add(handler) < 0) {
        // Not kept, so not handed out either.
        delete handler;
        return;
    }
    // The handler that was current before is not destroyed here; it stays in owned_.
    current_ = handler;
}

void HandlerRegistry::DestroyObjects() {
    // Cleared before the deletes, so a destructor that asks for the current handler gets null and
    // not an object being destroyed.
    current_ = nullptr;
    for (ShellHandler* handler : owned_) delete handler;
    owned_.clear();
}

void HandlerRegistry::Clear() {
    // Factories installed in the static tables survive this, and InitShellHandlerRegistry makes
    // them reachable again.
    DestroyObjects();
    SetLists(nullptr, nullptr, nullptr, 0, nullptr, 0);
}

void InitShellHandlerRegistry() {
    g_handlerRegistry.SetLists(g_modelTypes, &g_defaultModelType, g_renderHandlers,
                               kBuiltinRenderHandlerCount, g_shellHandlers,
                               int32_t(sizeof(g_shellHandlers) / sizeof(g_shellHandlers[0])));
}

bool SetBuiltinShellHandler(TextRef name, ShellHandlerFactory create) {
    for (ShellHandlerEntry& entry : g_shellHandlers) {
        if (!SameName(entry.name, name)) continue;
        entry.create = create;
        return true;
    }
    return false;
}

bool SetBuiltinRenderHandler(TextRef name, RenderHandlerFactory create) {
    for (RenderHandlerEntry& entry : g_renderHandlers) {
        if (!SameName(entry.name, name)) continue;
        entry.create = create;
        return true;
    }
    return false;
}

bool SetBuiltinModelHandlerType(const ModelHandlerType& row) {
    for (int32_t i = 0; i < kBuiltinModelTypeCount; ++i) {
        if (!SameName(g_modelTypes[i].name, TextRef(row.name))) continue;
        // Everything but the name is overwritten, so a field left at its default in row replaces
        // an earlier value, for example keyTable with 0.
        g_modelTypes[i].create = row.create;
        g_modelTypes[i].createGameData = row.createGameData;
        g_modelTypes[i].extra = row.extra;
        g_modelTypes[i].keyTable = row.keyTable;
        g_modelTypes[i].createCharacter = row.createCharacter;
        return true;
    }
    return false;
}

void SetDefaultModelHandlerType(void* (*create)(void* owner)) {
    g_defaultModelType.create = create;
}

}  // namespace shell
