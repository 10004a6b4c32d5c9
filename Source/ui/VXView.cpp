// The view tree: construction and deletion, the tree operations, the per-frame calls, removal,
// hiding, clipping and the callback slots. Layout is in VXViewLayout.cpp, events in
// VXViewEvents.cpp.
#include "ui/VXView.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include <fmt/printf.h>

#include "foundation/Log.h"
#include "render/VXCache.h"
#include "scripting/bind/Stack.h"

namespace {

constexpr int slotIndex(VXViewCallback slot) { return static_cast<int>(slot); }

// Runs each step; a step that throws does not stop the ones after it, and the first exception is
// rethrown at the end (finish()).
class StepsThatMayThrow {
 public:
  template <class F>
  void run(F&& step) {
    try {
      step();
    } catch (...) {
      if (!first_) first_ = std::current_exception();
    }
  }
  void finish() {
    if (first_) std::rethrow_exception(first_);
  }

 private:
  std::exception_ptr first_;
};

}  // namespace

VXView::VXView(lua_State* L, ScreenInfo* windowInfo) : windowInfo(windowInfo), luaState(L) {
  lua_getfield(L, LUA_GLOBALSINDEX, "VXCache");
  try {
    cache = static_cast<VXCache*>(vxbind::getObject(L, -1, vxbind::classInfo<VXCache>(), false));
  } catch (...) {
    lua_pop(L, 1);
    throw;
  }
  lua_pop(L, 1);
}

VXView::~VXView() {
  // Scripts that kept this view must not reach it while it is torn down (a wasRemoved callback
  // below may run).
  releaseLuaHandle();
  // Errors of callbacks run from here were logged by the reference call; a destructor ends the
  // removal regardless.
  StepsThatMayThrow steps;
  if (!removed) {
    if (parent) {
      auto it = std::find(parent->subviews.begin(), parent->subviews.end(), this);
      if (it != parent->subviews.end()) parent->subviews.erase(it);
    }
    steps.run([&] { wasRemoved(); });
  }
  // Views a script created below this one after its removal: removed and deleted with it.
  while (!subviews.empty()) {
    VXView* child = subviews.back();
    subviews.pop_back();
    removedSubviews.insert(child);
    steps.run([&] { child->wasRemoved(); });
  }
  // Views made relative to this one after its removal keep no pointer to it; they are not laid
  // out again.
  for (VXView* dependent : dependents) {
    if (dependent->relativeView == this) dependent->relativeView = nullptr;
  }
  dependents.clear();
  leaveRelativeView();
  // An owner that deletes a removed view itself takes it from the parent's waiting list.
  if (parent) parent->removedSubviews.erase(this);
  std::set<VXView*> doomed;
  doomed.swap(removedSubviews);
  for (VXView* view : doomed) delete view;
}

// ---- Description ----

std::string VXView::description() {
  return fmt::sprintf("VXView %p (%.2f,%.2f)\nsubviews:\n", static_cast<const void*>(this), size.x, size.y) +
         describeSubviews();
}

std::string VXView::describeSubviews() {
  std::string text;
  for (VXView* child : subviews) text += child->description();
  return text;
}

// ---- Per-frame calls ----

void VXView::update(float dt) {
  if (hidden || removed || !needsUpdate) return;
  callCallback(VXViewCallback::update, __FILE__, __LINE__, dt);
  for (size_t i = 0; i < subviews.size(); ++i) subviews[i]->update(dt);
}

void VXView::prepareFrame(FrameCommandBuffers* frame, const RenderPassInfo& target, int32_t variant, double dt,
                          double interpolation, double time) {
  if (hidden || removed) return;
  if (!isWorldView && needsHoverRetest) {
    pointerMoved(lastRayOrigin, lastRayDirection, false, true);
    needsHoverRetest = false;
    if (removed) return;
  }
  if (preparedTarget.renderPass == VK_NULL_HANDLE) {
    preparedTarget = target;
  } else if (preparedTarget.renderPass != target.renderPass || preparedTarget.width != target.width ||
             preparedTarget.height != target.height) {
    releaseDrawable();
    preparedTarget = target;
  }
  ensureDrawable(target, variant);
  for (size_t i = 0; i < subviews.size(); ++i) {
    subviews[i]->prepareFrame(frame, target, variant, dt, interpolation, time);
  }
  deleteRemovedSubviews();
}

void VXView::draw(FrameCommandBuffers* frame, int32_t buffer) {
  if (hidden || removed) return;
  awaitingUniformUpload = true;
  render(frame, buffer);
  for (size_t i = 0; i < subviews.size(); ++i) subviews[i]->draw(frame, buffer);
  deleteRemovedSubviews();
}

void VXView::render(FrameCommandBuffers*, int32_t) {}

void VXView::updateTransforms(float parentAlpha, const glm::dvec3& a, const glm::dvec3& b) {
  if (!wantsUniformUpload()) return;
  if (!hasBeenLaidOut) recalculateLayout(0);
  awaitingUniformUpload = false;
  const float combined = parentAlpha * alpha;
  for (VXView* child : subviews) child->updateTransforms(combined, a, b);
}

void VXView::deleteRemovedSubviews() {
  if (removedSubviews.empty()) return;
  std::set<VXView*> doomed;
  doomed.swap(removedSubviews);
  for (VXView* view : doomed) delete view;
}

void VXView::releaseDrawable() {}

void VXView::ensureDrawable(const RenderPassInfo&, int32_t) {}

// ---- Tree ----

void VXView::addSubview(VXView* child) {
  if (!child) {
    VXLog("Trying to add nil subview");
    return;
  }
  if (std::find(subviews.begin(), subviews.end(), child) != subviews.end()) {
    VXLog("ERROR: Trying to add a view already added.");
    return;
  }
  subviews.push_back(child);
  child->parent = this;
  child->isWorldView = isWorldView;
  child->inheritedWindowZOffset = inheritedWindowZOffset;
  child->renderXRay = renderXRay;
  if (!child->relativeView) child->setRelativeView(this);
  child->effectiveScale = effectiveScale * child->scale;
  child->propagateEffectiveScale();
  if (clipChildren) child->setClippingView(this);
  else if (clippingView) child->setClippingView(clippingView);
}

void VXView::propagateEffectiveScale() {
  for (VXView* child : subviews) {
    child->effectiveScale = effectiveScale * child->scale;
    child->propagateEffectiveScale();
  }
}

void VXView::removeSubview(VXView* child) {
  if (!child) return;
  auto it = std::find(subviews.begin(), subviews.end(), child);
  if (it == subviews.end()) {
    VXLog("View to remove not found in parent:%p", static_cast<const void*>(child));
    return;
  }
  subviews.erase(it);
  // Parked before its removal steps run, so that it is deleted even when a callback fails.
  removedSubviews.insert(child);
  child->wasRemoved();
}

void VXView::removeAllSubviews() {
  while (!subviews.empty()) removeSubview(subviews.back());
}

void VXView::orderFront(VXView* child) {
  auto it = std::find(subviews.begin(), subviews.end(), child);
  if (it == subviews.end()) return;
  std::rotate(it, it + 1, subviews.end());
}

void VXView::orderBack(VXView* child) {
  auto it = std::find(subviews.begin(), subviews.end(), child);
  if (it == subviews.end()) return;
  std::rotate(subviews.begin(), it, it + 1);
}

void VXView::wasRemoved() {
  if (awaitingUniformUpload) VXLog("ERROR:Removing view before UBOs have been sent.");
  if (removed) return;
  removed = true;
  // Every step runs even when a script callback fails; the first error is rethrown at the end.
  StepsThatMayThrow steps;
  // Called, then released with the other fifteen.
  steps.run([&] { callCallback(VXViewCallback::wasRemoved, __FILE__, __LINE__); });
  for (auto& callback : callbacks) callback.reset();
  releaseDrawable();
  while (!subviews.empty()) {
    steps.run([&] { removeSubview(subviews.back()); });
  }
  // Each removal changes the set: take the first remaining dependent every time.
  while (!dependents.empty()) {
    VXView* dependent = *dependents.begin();
    if (dependent->parent) steps.run([&] { dependent->parent->removeSubview(dependent); });
    dependents.erase(dependent);
    if (dependent->relativeView == this) dependent->relativeView = nullptr;
  }
  leaveRelativeView();
  steps.finish();
}

void VXView::leaveRelativeView() {
  if (!relativeView) return;
  relativeView->dependents.erase(this);
  relativeView = nullptr;
}

// ---- Hiding ----

void VXView::setHidden(bool value) {
  if (value == hidden) return;
  hidden = value;
  applyHiddenState(value);
}

void VXView::applyHiddenState(bool value) {
  if (value) {
    if (isHovered) {
      isHovered = false;
      callCallback(VXViewCallback::hoverEnd, __FILE__, __LINE__);
    }
    isPressed = {false, false};
    isPressedInside = {false, false};
    sawMouseDown = {false, false};
  }
  callCallback(VXViewCallback::hiddenStateChanged, "VXView", 338, value);
  const std::vector<VXView*> children = subviews;
  for (VXView* child : children) child->applyHiddenState(value);
}

// ---- Other state ----

void VXView::setAlpha(double value) {
  if (std::abs(value - static_cast<double>(alpha)) < 1e-15) return;
  alpha = static_cast<float>(value);
}

void VXView::setCircleHitRadius(double radius) {
  usesCircleHit = true;
  circleHitRadiusSquared = radius * radius;
}

void VXView::removeCircleHitRadius() { usesCircleHit = false; }

// ---- Clipping ----

void VXView::setClippingView(VXView* view) {
  if ((view == nullptr) != (clippingView == nullptr)) releaseDrawable();
  clippingView = view;
  if (clipChildren) return;
  for (VXView* child : subviews) child->setClippingView(view);
}

void VXView::setClipChildren(bool flag) {
  if (flag == clipChildren) return;
  clipChildren = flag;
  VXView* handedDown = flag ? this : clippingView;
  for (VXView* child : subviews) child->setClippingView(handedDown);
}

void VXView::setDisableClipping(bool flag) {
  if (flag == disableClipping) return;
  disableClipping = flag;
  if (clippingView) releaseDrawable();
}

// ---- Callbacks ----

vxbind::LuaRef VXView::callbackValue(VXViewCallback slot) const {
  const std::shared_ptr<VXLuaRef>& held = callbacks[slotIndex(slot)];
  if (!held) return vxbind::LuaRef(luaState);
  return held->get();
}

void VXView::setCallback(VXViewCallback slot, const vxbind::LuaRef& value) {
  std::shared_ptr<VXLuaRef>& held = callbacks[slotIndex(slot)];
  const bool had = held != nullptr;
  held.reset();
  if (!value.isNilOrFalse()) held = std::make_shared<VXLuaRef>(value);
  if (slot == VXViewCallback::update && had != (held != nullptr)) updateNeedsUpdateAfterCallbackChange();
}

bool VXView::anySubviewNeedsUpdate() const {
  return std::any_of(subviews.begin(), subviews.end(), [](const VXView* child) { return child->needsUpdate; });
}

void VXView::updateNeedsUpdateAfterCallbackChange() {
  bool needs = callbacks[slotIndex(VXViewCallback::update)] != nullptr || anySubviewNeedsUpdate();
  if (needs == needsUpdate) return;
  needsUpdate = needs;
  for (VXView* p = parent; p; p = p->parent) {
    needs = needs || p->callbacks[slotIndex(VXViewCallback::update)] != nullptr || p->anySubviewNeedsUpdate();
    if (needs == p->needsUpdate) return;
    p->needsUpdate = needs;
  }
}
