// The script library's namespace, and the namespaces of the libraries below
// it whose names its code uses without qualification.
#pragma once

namespace runtime {}
namespace shell {}

namespace script {

using namespace runtime;
using namespace shell;

}  // namespace script
