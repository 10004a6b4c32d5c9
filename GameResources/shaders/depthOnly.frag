#version 450
// Depth passes: the depth is all they write.
void main() {}
