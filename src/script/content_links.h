// The script library's part of the content services: the data context's
// table cache and the rows of the tables the model catalog reads.
#pragma once

struct ContentServices;

void AddScriptContentServices(ContentServices* services);
