// The shell library's namespace, and the namespaces of the libraries below
// it whose names its code uses without qualification.
#pragma once

namespace runtime {}

namespace shell {

using namespace runtime;

}  // namespace shell
