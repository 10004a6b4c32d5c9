#pragma once
// The rules for specially named nodes of model files. Artists place empty, named nodes to mark a
// bounding sphere, collider shapes, path-finding boxes, attachment points (placeholders) and the
// camera of a model's icon; these functions turn a node's name and transform into what it means
// in the Model. Names are matched case-sensitively. Used by the model reader only.

#include <string>

#include "objects/Model.h"

// A rotation turned by -pi/2 about the x axis (q * rotation(-pi/2, x)): cones and the icon
// camera point along the node's -y axis this way.
glm::quat turnedToConeAxis(const glm::quat& rotation);

ColliderSphere sphereFromTransform(const NodeTransform& transform);
ColliderBox boxFromTransform(const NodeTransform& transform);
ColliderCone coneFromTransform(const NodeTransform& transform);

// A node of any depth: "icon_camera" (turned to the cone axis) and "icon_camera2" (as it is) set
// the placeholder "icon_camera"; a later one overwrites. Other names change nothing.
void applyIconCameraNode(Model& model, const std::string& name, const NodeTransform& transform);

// A named root node without children and without a mesh: placeholders, the bounding sphere, the
// dynamic shapes, the "<group>_sphere|box|cone..." shapes, or (for any name that makes no shape)
// growth of the bounds. "Lamp", "Camera" and "Light" are ignored.
void applyRootSpecialNode(Model& model, const std::string& name, const NodeTransform& transform);

// After the last file: a lone dynamic box or sphere stands in for the static shapes, and the
// path colliders default to the static boxes and spheres.
void applyColliderFallbacks(Model& model);
