// The script library's part of the content services: the data context's
// table cache and the rows of the tables the model catalog reads.
#pragma once

#include "script/script_namespace.h"

namespace runtime {
struct ContentServices;
}  // namespace runtime

namespace script {

void AddScriptContentServices(ContentServices* services);
// The global script shell reads its tables and images through the current
// data context's table cache; done again whenever the data context is set
// up, since a restart makes the shell anew.
void LinkScriptShellToDataContext();

}  // namespace script
