// The build line the log and the crash text begin with: "  build %04X (%s)"
// with the program's link stamp and its asctime text, or "  build %04X" when
// the stamp cannot be converted. Composed before the program starts, so that
// the crash text only reads it.
#pragma once

#include "shell/shell_namespace.h"

#include <cstdint>

namespace shell {

constexpr int kBuildLineSize = 64;
const char* BuildLine();
// Composes the build line for a given stamp into out (kBuildLineSize bytes).
void ComposeBuildLine(uint32_t stamp, char* out);

}  // namespace shell
