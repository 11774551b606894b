#program pixel
#constant vec4 fogAttn
#constant vec4 fogColor
#sampler 2D cTex0
#sampler 2D cTex1
#include "common.glsl"
// A flare: image 0 in colour 0 plus image 1 in colour 1, both premultiplied
// (blend one, inverse source alpha). The flare passes hand colour 0 and
// colour 1 over in the sky link's fogAttn and fogColor.
void main() {
    oC0 = texture(cTex0, vTex0.xy) * fogAttn + texture(cTex1, vTex1.xy) * fogColor;
}
