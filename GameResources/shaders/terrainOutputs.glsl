layout(location = 0) out vec3 outNormal;
layout(location = 1) out vec3 outColour;
layout(location = 2) out vec4 outShadowCoord;
layout(location = 3) out vec3 outPosition;
layout(location = 4) out vec2 outTexture;
