// The renderer's part of the content services: the shader package the data
// context keeps (the device's own block, read once) and the texture
// packages of the texture catalog with their device objects.
#pragma once

#include "render/render_namespace.h"

namespace runtime {
struct ContentServices;
}  // namespace runtime

namespace render {

void AddRenderContentServices(ContentServices* services);

}  // namespace render
