// The script fuzz targets' source: the input preprocessed with the names
// the game's scripts test, so that one corpus serves both targets.
#pragma once

#include "runtime/base/counted_string.h"
#include "script/compiler/script_preprocessor.h"

using namespace runtime;
using namespace script;

inline String PreprocessFuzzScript(TextRef source) {
    ScriptPreprocessor pre(source);
    pre.Define(String::FromCString("ON"), String::FromCString("1"));
    pre.Define(String::FromCString("OFF"), String::FromCString("0"));
    pre.Preprocess();
    return pre.OutputText();
}
