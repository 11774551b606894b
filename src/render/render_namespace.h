// The render library's namespace, and the namespaces of the libraries below
// it whose names its code uses without qualification.
#pragma once

namespace runtime {}
namespace shell {}
namespace geometry {}

namespace render {

using namespace runtime;
using namespace shell;
using namespace geometry;

}  // namespace render
