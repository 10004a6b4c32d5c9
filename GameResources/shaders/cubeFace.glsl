// The face a draw into a cube target covers (-1: every face), pushed at byte CUBE_FACE_OFFSET of
// the vertex stage's push constants (render/CubeFaceDraws.h). A vertex of another view goes to one
// point beside the target, so its primitives cover nothing and are never clipped.
#extension GL_EXT_multiview : require
#ifndef CUBE_FACE_OFFSET
#define CUBE_FACE_OFFSET 0
#endif
layout(push_constant) uniform CubeFace { layout(offset = CUBE_FACE_OFFSET) int face; } cubeFace;

bool cubeFaceSkipped() { return cubeFace.face >= 0 && cubeFace.face != gl_ViewIndex; }
const vec4 kSkippedCubeVertex = vec4(2.0, 2.0, 0.5, 1.0);
