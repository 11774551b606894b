// Single-precision wrappers of the C library's maths.
#pragma once

#include <cmath>

namespace runtime {

inline float CeilFloat(float x) {
    return std::ceil(x);
}
inline float SqrtFloat(float x) {
    return std::sqrt(x);
}

}  // namespace runtime
