#program pixel
#constant vec4 fogColor
#constant vec4 cTex0
#sampler 2D skyImage 0
#sampler 2D cTex1 1
#include "common.glsl"
// Clouds over the sky image in the sky's exposure colour (cTex0), then the
// horizon fog in the view's fog colour.
void main() {
    vec4 sky = texture(skyImage, vTex0.xy);
    vec4 clouds = texture(cTex1, vTex1.xy);
    vec3 col = mix(sky.rgb, clouds.rgb, clouds.a) * vColor.rgb * cTex0.rgb;
    oC0 = vec4(mix(col, fogColor.rgb, vFog.x), sky.a * vColor.a * cTex0.a);
}
