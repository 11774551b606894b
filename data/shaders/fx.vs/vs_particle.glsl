#program vertex
#variants 6 0-5
#constant mat4 mProj
#constant mat4 mViewProj
#constant vec4 mWorld 3
#constant vec4 mView 3
#constant vec4 tex0Scale
#constant vec4 cTex0
#constant vec4 fogAttn
#constant vec4 viewPos
#include "common.glsl"
// Particles in their part's frame. Variant = quad kind (0 camera-facing,
// 1 streak, 2 world-oriented) + 3 x additive. Camera and streak quads give
// every corner the particle's centre and lay the corner offset (inTex1.xy)
// out in the view; oriented quads come with their corners placed.
// inTex0.xy are the grid corner numbers of frames A and B on a sheet of
// (c + 1) points a row: tex0Scale = ((c + 1) cell width, cell height, cell
// width, 1 / (c + 1)). The colour's red scales the colour constant cTex0,
// its alpha is the particle's, its blue blends frame B over frame A.
vec2 CornerUv(float g) {
    float row = floor((g + 0.5) * tex0Scale.w);
    float column = floor(g - row / tex0Scale.w + 0.5);
    return vec2(column * tex0Scale.z, row * tex0Scale.y);
}

vec3 ToView(vec4 p) {
    vec3 world = Rows3(mWorld(0), mWorld(1), mWorld(2), p);
    return Rows3(mView(0), mView(1), mView(2), vec4(world, p.w));
}

void main() {
    vec3 eye = ToView(vec4(inPosition.xyz, 1.0));
#if (VARIANT % 3) == 0
    eye.xy += inTex1.xy;
    gl_Position = vec4(eye, 1.0) * mProj;
#elif (VARIANT % 3) == 1
    vec3 along = ToView(vec4(inNormal, 0.0));
    along = dot(along, along) > 0.0 ? normalize(along) : vec3(0.0, 1.0, 0.0);
    vec3 across = cross(along, eye);
    across = dot(across, across) > 0.0 ? normalize(across) : vec3(1.0, 0.0, 0.0);
    eye += along * inTex1.x + across * inTex1.y;
    gl_Position = vec4(eye, 1.0) * mProj;
#else
    gl_Position = vec4(inPosition.xyz, 1.0) * mViewProj;
#endif
    float d = length(eye);
    vWorld = vec4(eye, d);
    vColor = vec4(cTex0.rgb * inColor.r, inColor.a);
    vTex0 = vec4(CornerUv(inTex0.x), CornerUv(inTex0.y));
    vTex1 = vec4(inColor.b, 0.0, 0.0, 1.0);
    vTex2 = vec4((gl_Position.x + gl_Position.w) * 0.5, (gl_Position.w - gl_Position.y) * 0.5,
                 0.0, gl_Position.w);
    vFog = vec4(FogAmount(fogAttn, d), 0.0, 0.0, 0.0);
}
