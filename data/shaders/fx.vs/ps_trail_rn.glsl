#program pixel
#sampler 2D cTex0
#sampler 2D cEdge
#include "common.glsl"
// Refracting trail: its image is a normal map, drawn premultiplied into the
// distortion map (neutral grey), whose composite moves the frame by it.
void main() {
    vec4 n = texture(cTex0, vTex0.xy);
    float a = n.a * texture(cEdge, vTex1.xy).a * vColor.a;
    oC0 = vec4(n.rgb * a, a);
}
