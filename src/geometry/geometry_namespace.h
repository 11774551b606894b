// The geometry library's namespace, and the namespaces of the libraries below
// it whose names its code uses without qualification.
#pragma once

namespace runtime {}

namespace geometry {

using namespace runtime;

}  // namespace geometry
