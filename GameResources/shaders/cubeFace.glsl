// The view of a layered target (a cube face or a shadow layer) that a vertex is drawn for:
// cubeFaceView(). The layer that the pass draws alone is pushed at byte CUBE_FACE_OFFSET of the
// vertex stage's push constants (render/CubeFaceDraws.h): -1 in a multiview pass of every layer,
// where the view is the view index, else the layer of a pass of one view (whose view index is 0).
// A shader whose vertex stage has a push-constant block of its own holds the layer in it and
// defines CUBE_FACE_VALUE as that member before including this file. Every shader of these passes
// takes its view from here, never from gl_ViewIndex itself.
#extension GL_EXT_multiview : require
#ifndef CUBE_FACE_VALUE
#ifndef CUBE_FACE_OFFSET
#define CUBE_FACE_OFFSET 0
#endif
layout(push_constant) uniform CubeFace { layout(offset = CUBE_FACE_OFFSET) int face; } cubeFace;
#define CUBE_FACE_VALUE cubeFace.face
#endif

int cubeFaceView() { return CUBE_FACE_VALUE >= 0 ? CUBE_FACE_VALUE : int(gl_ViewIndex); }
