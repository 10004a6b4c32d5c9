// The view a draw into a layered multiview target covers (a cube face or a shadow layer; -1: every
// view), pushed at byte CUBE_FACE_OFFSET of the vertex stage's push constants
// (render/CubeFaceDraws.h). A shader whose vertex stage has a push-constant block of its own holds
// the face in it and defines CUBE_FACE_VALUE as that member before including this file. A vertex
// of another view goes to one point beside the target, so its primitives cover nothing and are
// never clipped.
#extension GL_EXT_multiview : require
#ifndef CUBE_FACE_VALUE
#ifndef CUBE_FACE_OFFSET
#define CUBE_FACE_OFFSET 0
#endif
layout(push_constant) uniform CubeFace { layout(offset = CUBE_FACE_OFFSET) int face; } cubeFace;
#define CUBE_FACE_VALUE cubeFace.face
#endif

bool cubeFaceSkipped() { return CUBE_FACE_VALUE >= 0 && CUBE_FACE_VALUE != gl_ViewIndex; }
const vec4 kSkippedCubeVertex = vec4(2.0, 2.0, 0.5, 1.0);
