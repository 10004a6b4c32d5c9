// View layout: a view's matrices from its relative view, its position codes, offsets, rotations
// and window placement; the setters that lay out, and the spread to the views that depend on it.
#include <cmath>

#include <glm/gtc/matrix_transform.hpp>

#include "foundation/Log.h"
#include "render/AffineTransform.h"
#include "ui/VXView.h"

namespace {

constexpr double kLayoutThreshold = 1e-15;
constexpr int kMaxLayoutDepth = 1000;

glm::dmat4 translation(const glm::dvec3& v) { return glm::translate(glm::dmat4(1.0), v); }

bool differs(const glm::dvec3& a, const glm::dvec3& b) {
  return std::abs(a.x - b.x) >= kLayoutThreshold || std::abs(a.y - b.y) >= kLayoutThreshold ||
         std::abs(a.z - b.z) >= kLayoutThreshold;
}

// The window transform times a tree transform. Both are affine for every world view (its window
// transform is a look-at, a translation, a scale and a rotation; layout builds tree transforms of
// translations and rotations only): their product skips the bottom row's zeros. Any other window
// transform gets the full product.
[[gnu::always_inline]] inline glm::dmat4 windowTimesTree(const glm::dmat4& window, const glm::dmat4& tree) {
  if (isAffineTransform(window) && isAffineTransform(tree)) return affineProduct(window, tree);
  return window * tree;
}

}  // namespace

void VXView::recalculateLayout(int depth) {
  if (depth > kMaxLayoutDepth) {
    VXLog("ERROR:Circular view heirachy or > 1000 views");
    return;
  }
  // The reference frame: the relative view's frame (its treeTransform when it is the parent, so
  // that the parent's additionalOffset carries over to its subviews), its scale and its size.
  glm::dmat4 base(1.0);
  double a = effectiveScale;
  double w = 0.0;
  double h = 0.0;
  if (const VXView* r = relativeView) {
    base = r == parent ? r->treeTransform : r->anchorTransform;
    a = r->effectiveScale;
    w = static_cast<double>(static_cast<float>(r->size.x));
    h = static_cast<double>(static_cast<float>(r->size.y));
  }
  const glm::dmat4 m = base * translation(windowPosition) * glm::dmat4(windowRotation);

  // The anchor point p on the relative view and the pivot q of this view's rectangle.
  const double s = effectiveScale;
  glm::dvec3 p(a * baseOffset.x, a * baseOffset.y, a * baseOffset.z + windowZOffset);
  glm::dvec3 q(0.0);
  switch (relativePosition.h) {
    case VXPositionOuterLeft: q.x = -size.x * s; break;
    case VXPositionCenter:
      p.x = w * 0.5 * a + p.x;
      q.x = -size.x * 0.5 * s;
      break;
    case VXPositionInnerRight:
      p.x = w * a + p.x;
      q.x = -size.x * s;
      break;
    case VXPositionOuterRight: p.x = w * a + p.x; break;
    default: break;  // InnerLeft and codes of the other axis
  }
  switch (relativePosition.v) {
    case VXPositionCenter:
      p.y = h * 0.5 * a + p.y;
      q.y = -size.y * 0.5 * s;
      break;
    case VXPositionBelow: q.y = -size.y * s; break;
    case VXPositionTop:
      p.y = h * a + p.y;
      q.y = -size.y * s;
      break;
    case VXPositionAbove: p.y = h * a + p.y; break;
    default: break;  // Bottom and codes of the other axis
  }

  anchorTransform = m * translation(p) * glm::dmat4(rotation) * translation(q);
  treeTransform = anchorTransform * translation(additionalOffset * a);
  finalTransform = hasWindowTransform ? windowTimesTree(windowTransform, treeTransform) : treeTransform;
  ++transformGeneration;

  for (VXView* dependent : dependents) dependent->recalculateLayout(depth + 1);

  if (!isWorldView) {
    VXView* root = this;
    while (root->parent) root = root->parent;
    root->needsHoverRetest = true;
  }
  hasBeenLaidOut = true;
}

void VXView::applyWindowTransform(const glm::dmat4& m) { applyWindowTransformAtDepth(m, 0); }

void VXView::applyWindowTransformAtDepth(const glm::dmat4& m, int depth) {
  // A cycle of relative views would recurse for ever; it stops where layout stops.
  if (depth > kMaxLayoutDepth) {
    VXLog("ERROR:Circular view heirachy or > 1000 views");
    return;
  }
  hasWindowTransform = true;
  windowTransform = m;
  finalTransform = windowTimesTree(windowTransform, treeTransform);
  ++transformGeneration;
  for (VXView* dependent : dependents) dependent->applyWindowTransformAtDepth(m, depth + 1);
}

void VXView::setRelativeView(VXView* view) {
  if (relativeView) relativeView->dependents.erase(this);
  hasWindowTransform = false;
  relativeView = view;
  if (view) {
    view->dependents.insert(this);
    if (view->hasWindowTransform) {
      windowTransform = view->windowTransform;
      hasWindowTransform = true;
    }
  }
  recalculateLayout(0);
}

void VXView::setSize(glm::dvec2 newSize) {
  if (std::abs(newSize.x - size.x) < kLayoutThreshold && std::abs(newSize.y - size.y) < kLayoutThreshold) return;
  size = newSize;
  recalculateLayout(0);
}

void VXView::setScale(double newScale) {
  if (std::abs(newScale - scale) < kLayoutThreshold) return;
  scale = newScale;
  effectiveScale = parent ? scale * parent->effectiveScale : scale;
  propagateEffectiveScale();
  recalculateLayout(0);
}

void VXView::setRelativePosition(const VXViewPosition& position) {
  if (position.h == relativePosition.h && position.v == relativePosition.v) return;
  relativePosition = position;
  recalculateLayout(0);
}

void VXView::setBaseOffset(const glm::dvec3& offset) {
  if (!differs(offset, baseOffset)) return;
  baseOffset = offset;
  recalculateLayout(0);
}

void VXView::setAdditionalOffset(const glm::dvec3& offset) {
  if (!differs(offset, additionalOffset)) return;
  additionalOffset = offset;
  recalculateLayout(0);
}

void VXView::setRotation(const glm::dmat3& value) {
  rotation = value;
  recalculateLayout(0);
}

void VXView::setWindowRotation(const glm::dmat3& value) {
  windowRotation = value;
  recalculateLayout(0);
}

void VXView::setWindowPosition(const glm::dvec3& value) {
  windowPosition = value;
  recalculateLayout(0);
}

void VXView::setWindowZOffset(double value) {
  windowZOffset = value;
  inheritedWindowZOffset = value;
  recalculateLayout(0);
}
