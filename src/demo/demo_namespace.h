// The demo library's namespace, and the namespaces of the libraries below it
// whose names its code uses without qualification.
#pragma once

namespace runtime {}
namespace shell {}
namespace script {}
namespace geometry {}
namespace render {}
namespace model {}
namespace effects {}
namespace character {}

namespace demo {

using namespace runtime;
using namespace shell;
using namespace script;
using namespace geometry;
using namespace render;
using namespace model;
using namespace effects;
using namespace character;

}  // namespace demo
