// Engine texts as std::string, for comparisons and failure messages in
// tests.
#pragma once

#include <cstddef>
#include <string>

#include "runtime/base/counted_string.h"

using namespace runtime;

namespace test_support {

// The bytes of the text (a String converts to its view); empty for a null
// text.
inline std::string Str(TextRef text) {
    return std::string(text.data != nullptr ? text.data : "", size_t(text.length));
}

}  // namespace test_support
