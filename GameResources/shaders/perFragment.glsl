// Uniform-buffer values that a fragment shader branches or loops on, read through perFragment().
// Mesa's lavapipe compiles a shader again for the values of the uniform-buffer fields that a
// branch or a loop bound depends on alone, each time those buffers change, and keeps every copy:
// a world frame, whose buffers change every frame, then grows the process by tens of megabytes a
// frame. A value read through here also depends on the fragment's place (only in form: no fragment
// lies left of its target), so no branch or loop bound depends on uniforms alone.
#ifndef PER_FRAGMENT_GLSL
#define PER_FRAGMENT_GLSL
int perFragment(int value) { return gl_FragCoord.x < -1.0 ? 0 : value; }
bool perFragment(bool value) { return gl_FragCoord.x < -1.0 ? false : value; }
#endif
