#program vertex
#variants 2 0-1
#constant vec4 viewPort
#constant vec4 transform 4
#include "common.glsl"
// Coverage pass of vector shapes: variant 0 moves by an offset record
// (scale x, scale y, offset x, offset y), variant 1 by a matrix.
void main() {
#if VARIANT == 0
    vec2 p = inPosition.xy * transform(0).xy + transform(0).zw;
#else
    vec2 p = (vec4(inPosition.xy, 0.0, 1.0) * mat4(transform(0), transform(1), transform(2),
                                                    transform(3))).xy;
#endif
    gl_Position = vec4((p - viewPort.xy) * viewPort.zw + vec2(-1.0, 1.0), 0.0, 1.0);
    vColor = inColor;
    vTex0 = inTex0;
}
