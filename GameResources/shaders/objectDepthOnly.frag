#version 450
// The depth-only passes of the game-object renderer (depth pre-pass, shadow cascades, SSAO
// depth): nothing but depth is written.
void main() {}
