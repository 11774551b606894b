// The texts start-up reads from the top level of "script\system.table":
// registry keys, the single-instance lock's name and the online services'
// texts. The entry "ShellHandler" is not kept: it names the shell handler
// to create.
#pragma once

#include "runtime/base/counted_string.h"
#include "shell/shell_namespace.h"

namespace shell {

constexpr char kSystemTableName[] = "script\\system.table";
constexpr char kShellHandlerKey[] = "ShellHandler";

struct SystemKeys {
    String INSTKEY;         // HKEY_LOCAL_MACHINE key holding the DWORD "Language"
    String PROFILEKEY;      // HKEY_CURRENT_USER key holding the string "profile"
    String InstallGuid;     // file name of the single-instance lock
    String TavAPI_WIN32;    // not empty: the publisher interface is on
    String OnlineServer;    // the online client's server
    String Parse_AppID;     // the hosted backend's application id
    String Parse_rest_key;  // the hosted backend's REST key

    // The field a key names (exact case); null for any other name.
    String* Field(TextRef key);
    void Clear();
};

extern SystemKeys g_systemKeys;

// Takes one top-level entry of the system table: "ShellHandler" creates the
// handler registered under the text and makes it current, the seven keys
// take the text (a later entry replaces an earlier one), other names are
// ignored.
void ApplySystemKey(TextRef name, TextRef text);
// Reads data folder + "script\system.table" and applies every top-level
// entry in order, after logging "init_system_info". A missing file leaves
// every key as it was.
void ReadSystemKeys();

}  // namespace shell
