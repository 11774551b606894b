/*
 * Reads the system table and routes its entries, either to the handler registry or to a string in
 * the global key record. A visitor first gathers the entries into a local list; they are then
 * applied in table order and their strings released. Other code reads the results straight from
 * g_systemKeys.
 */
#include "shell/app/system_keys.h"

#include <cstring>

#include "runtime/base/debug_log.h"
#include "runtime/files/path.h"
#include "runtime/files/project_folders.h"
#include "shell/app/handler_registry.h"
#include "shell/app/startup_services.h"

namespace shell {

SystemKeys g_systemKeys;

namespace {

bool SameName(const char* known, TextRef name) {
    // The length test comes first, so the comparison stays within both texts and the view needs no
    // terminator.
    return strlen(known) == size_t(name.length) &&
           memcmp(known, name.data, size_t(name.length)) == 0;
}

}  // namespace

String* SystemKeys::Field(TextRef key) {
    if (SameName("INSTKEY", key)) return &INSTKEY;
    if (SameName("PROFILEKEY", key)) return &PROFILEKEY;
    if (SameName("InstallGuid", key)) return &InstallGuid;
    if (SameName("TavAPI_WIN32", key)) return &TavAPI_WIN32;
    if (SameName("OnlineServer", key)) return &OnlineServer;
    if (SameName("Parse_AppID", key)) return &Parse_AppID;
    if (SameName("Parse_rest_key", key)) return &Parse_rest_key;
    return nullptr;
}

void SystemKeys::Clear() {
    INSTKEY.Release();
    PROFILEKEY.Release();
    InstallGuid.Release();
    TavAPI_WIN32.Release();
    OnlineServer.Release();
    Parse_AppID.Release();
    Parse_rest_key.Release();
}

void ApplySystemKey(TextRef name, TextRef text) {
    if (SameName(kShellHandlerKey, name)) {
        g_handlerRegistry.CreateShellHandler(text);
        return;
    }
    if (String* field = g_systemKeys.Field(name)) field->AssignRef(text);
}

void ReadSystemKeys() {
    const Path path = Path::Combine(g_projectFolders.dataFolder, TextRef(kSystemTableName));
    // The table is read whole before any entry is taken.
    struct Entry {
        String name;
        String text;
    };
    baseArray<Entry> entries;
    // The lambda captures nothing, which lets it convert to the plain function pointer the service
    // takes; the list travels through the user pointer.
    auto collect = [](void* user, TextRef name, TextRef text) {
        auto* list = static_cast<baseArray<Entry>*>(user);
        const int index = list->Grow(1);
        // A negative index drops this one entry and lets the visit go on.
        if (index < 0) return;
        new (&list->data[index]) Entry{String::FromRef(name), String::FromRef(text)};
    };
    if (Startup().forEachTableEntry != nullptr)
        Startup().forEachTableEntry(path, collect, &entries);
    g_debugLog.Write("init_system_info");
    for (Entry& entry : entries) {
        ApplySystemKey(entry.name.View(), entry.text.View());
        // Released only now, because the views handed out above belong to these strings.
        entry.name.Release();
        entry.text.Release();
    }
}

}  // namespace shell
