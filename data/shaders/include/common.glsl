// The interface between the two stages, the same for every program, so any
// vertex program links with any pixel program.
#ifdef VERTEX_PROGRAM
#define VARYING out
layout(location = POSITION0) in vec4 inPosition;
layout(location = NORMAL0) in vec3 inNormal;
layout(location = COLOR0) in vec4 inColor;
layout(location = TEXCOORD0) in vec4 inTex0;
layout(location = TEXCOORD1) in vec4 inTex1;
layout(location = TEXCOORD2) in vec4 inTex2;
layout(location = TEXCOORD3) in vec4 inTex3;
layout(location = TEXCOORD4) in vec4 inTex4;
layout(location = BLENDINDICES0) in vec4 inBones;
layout(location = BLENDWEIGHT0) in vec4 inWeights;
#else
#define VARYING in
#endif
VARYING vec4 vColor;
VARYING vec4 vTex0;
VARYING vec4 vTex1;
VARYING vec4 vTex2;
VARYING vec4 vWorld;   // world position; w: distance to the eye
VARYING vec4 vNormal;  // world normal
VARYING vec4 vLight;   // light vector scaled by the light's inverse radii
VARYING vec4 vFog;     // x: fog amount, y: fog amount of the light pass

float Luminance(vec3 rgb) { return dot(rgb, vec3(0.299, 0.587, 0.114)); }
// The view's fog ramp: (-start/d, 1/d, amount, 0).
float FogAmount(vec4 ramp, float d) { return clamp(d * ramp.y + ramp.x, 0.0, 1.0) * ramp.z; }
// Rows of a 3x4 matrix applied to a point.
vec3 Rows3(vec4 r0, vec4 r1, vec4 r2, vec4 p) { return vec3(dot(r0, p), dot(r1, p), dot(r2, p)); }
