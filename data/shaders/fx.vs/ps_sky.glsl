#program pixel
#constant vec4 fogColor
#sampler 2D cTex0
#sampler 2D cTex1
#include "common.glsl"
// Clouds over the sky image, then the horizon fog.
void main() {
    vec4 sky = texture(cTex0, vTex0.xy);
    vec4 clouds = texture(cTex1, vTex1.xy);
    vec3 col = mix(sky.rgb, clouds.rgb, clouds.a) * vColor.rgb;
    oC0 = vec4(mix(col, fogColor.rgb, vFog.x), sky.a * vColor.a);
}
