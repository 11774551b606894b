// The common base of the native object types that modules create and hand
// to scripts as "object" values: a virtual destructor, a reference count and
// a type descriptor whose first field is the type's name.
#pragma once

#include "script/script_namespace.h"

#include <cstdint>

namespace script {

namespace obj_type {

struct TypeInfo {
    const char* name;
};

class Base {
public:
    Base() = default;
    virtual ~Base() = default;
    Base(const Base&) = delete;
    Base& operator=(const Base&) = delete;

    int32_t referenceCount = 0;
    const TypeInfo* type = nullptr;
};

}  // namespace obj_type

}  // namespace script
