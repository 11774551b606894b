#program pixel
#constant vec4 light_dir
#constant vec4 light_dir2
#constant vec4 effect1
#constant vec4 effect2
#constant vec4 rcolor
#sampler 2D cTex0
#include "common.glsl"
// Two directional lights (colour in each w as grey), an ambient term
// (effect1), a flash toward effect2's colour by its w, and a rim colour.
void main() {
    vec4 t = texture(cTex0, vTex0.xy) * vColor;
    vec3 n = normalize(vNormal.xyz);
    float l1 = max(dot(n, -normalize(light_dir.xyz)), 0.0) * light_dir.w;
    float l2 = max(dot(n, -normalize(light_dir2.xyz)), 0.0) * light_dir2.w;
    vec3 col = t.rgb * (effect1.rgb + vec3(l1 + l2));
    col = mix(col, effect2.rgb, effect2.w);
    col += rcolor.rgb * rcolor.w * pow(1.0 - abs(n.z), 2.0);
    oC0 = vec4(col, t.a);
}
