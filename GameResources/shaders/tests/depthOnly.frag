#version 450
// Depth-only passes: the rasterised depth is all there is to write.
void main() {}
