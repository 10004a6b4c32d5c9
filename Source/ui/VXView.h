#pragma once
// VXView (Lua class "View"): the base of every user-interface view. A view is one rectangle with
// its layout inputs, its place in a tree of views, its pointer and key state and the Lua
// functions scripts attach to it; it carries the per-frame calls and the input events down the
// tree. It draws nothing itself: drawing views derive from it.
//
// Trees. The application builds the screen root (the window's size, relative position (Center,
// Center)) and drives it every frame; the world-space view manager builds one root per view
// placed in the world, marks it isWorldView and gives it a window transform each frame
// (applyWindowTransform). Scripts build everything below the roots with the `new` function of a
// view class (ViewLua.h: newView), which always adds the new view to a parent. Roots are deleted
// by their owners; every other view is deleted by its former parent: removeSubview (or the
// removal of an ancestor, or of the view it is laid out against) runs wasRemoved and parks the
// view in the parent's removedSubviews, which the parent deletes at the end of its next
// prepareFrame or draw, or in its destructor. A removed view ignores per-frame calls and events.
// Scripts hold views through one Lua userdata per view (vxbind::EngineOwned): the destructor
// empties it, so a handle used after the deletion raises "calling function on nil object".
//
// Per frame, from the application: prepareFrame on the root (builds drawables, replays the
// pointer after a layout change), draw on the root inside the render pass (sets
// awaitingUniformUpload, records commands), then updateTransforms(1, 0, 0) after the draw and
// before submission (writes the uniform blocks of the views drawn in that frame). update(1/60)
// runs on the root in each fixed step, only down branches whose needsUpdate is set.
//
// Layout (VXViewLayout.cpp) is eager: every setter that changes a layout input lays the view and
// everything laid out against it out again before it returns. A view is laid out against its
// relativeView (by default its parent) by the codes of relativePosition; its rectangle in its own
// frame spans (0, 0) to size x effectiveScale, y growing upwards.
//
// Input (VXViewEvents.cpp) arrives as a ray in the tree's window or world space; each view
// intersects it with its plane (z = 0 of its frame) in single precision, keeps hover and press
// state, calls its script callbacks with points in its unscaled units, and passes the event on
// to its subviews (front-most first, except mouseUp and hitTest).
//
// Writing a subclass:
// - Construct with (luaState, windowInfo) like the base, and register the class in
//   registerViewClasses (ViewLua.cpp) as deriving from "View", with `new` from newView<T>.
// - The virtual operations below are in slot order; override the drawing ones:
//   ensureDrawable(target, variant): build the drawables for this render pass and pipeline
//     variant when missing; pick the clipping pipeline when clippingView is set and
//     disableClipping is clear (the shader then gets clippingView->finalTransform and the
//     clipping view's size x effectiveScale, and cuts away what lies outside).
//   releaseDrawable(): free the drawables (through the context's deferred release) so that the
//     next ensureDrawable builds them again; called on removal, on a change of clipping and when
//     prepareFrame meets a render target of another pass or size than the one prepared for.
//   prepareFrame: do the own work first (buffers, uploads), then call VXView::prepareFrame.
//   render(frame, buffer): record the draw commands (the base's draw calls it, then the
//     subviews' draw).
//   updateTransforms(alpha, a, b): read wantsUniformUpload(), call VXView::updateTransforms, then,
//     when it was true, write the uniform block "v0" of the current swapchain image from
//     finalTransform, alpha x this->alpha and the own data. A view drawn this frame wants its
//     uniforms even if it was hidden or removed after its draw.
//   description(): the own first line, then describeSubviews() (see Algorithms 8 in the code).
//   setSize / setScale: call the base, then react (text views lay their text out again, ...).
//   containsRay: override for a hit shape of the own (the base tests the rectangle or circle).
// - Hidden and removed views get no per-frame or event calls from the base; a subclass that
//   overrides an event operation returns false for them as the base does.
// - Subclasses read windowInfo (pixel size, projection), cache, finalTransform, size,
//   effectiveScale, alpha, clippingView, disableClipping, renderXRay, isWorldView and
//   inheritedWindowZOffset; they change layout inputs only through the setters.
// - A destructor of a subclass frees its own GPU objects through the deferred release. The
//   base's destructor empties the Lua handle first, then detaches and deletes the removed
//   subviews; scripts never see a half-destroyed view.
//
// Main thread only; nothing is locked. Callbacks are thread-checked VXLuaRefs: a use from another
// thread stops the process. A Lua error in a callback is logged by the reference call and
// propagates as LuaException to the caller of the view operation (through a Lua entry the
// binding layer turns it into a Lua error); state changes made before the call stay.

#include <array>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <glm/mat3x3.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "render/RenderTarget.h"
#include "scripting/VXLuaRef.h"
#include "scripting/bind/EngineOwned.h"

class FrameCommandBuffers;
class VXCache;
struct ScreenInfo;

// Relative position codes (Lua globals of the same names). Horizontal: OuterLeft to OuterRight;
// vertical: Center and Below to Above. A code that does not belong to an axis places the view
// like InnerLeft (horizontally) or Bottom (vertically).
enum VXPositionCode : int32_t {
  VXPositionOuterLeft = 0,   // right edge on the relative view's left edge
  VXPositionInnerLeft = 1,   // left edges together
  VXPositionCenter = 2,      // centres together
  VXPositionInnerRight = 3,  // right edges together
  VXPositionOuterRight = 4,  // left edge on the relative view's right edge
  VXPositionBelow = 5,       // top edge on the relative view's bottom edge
  VXPositionBottom = 6,      // bottom edges together
  VXPositionTop = 7,         // top edges together
  VXPositionAbove = 8,       // bottom edge on the relative view's top edge
};

// Lua class "ViewPosition": the horizontal and the vertical code.
struct VXViewPosition {
  int32_t h = VXPositionCenter;
  int32_t v = VXPositionCenter;
  VXViewPosition() = default;
  VXViewPosition(int32_t horizontal, int32_t vertical) : h(horizontal), v(vertical) {}
};

// The callback slots of a view, in their order (Lua property names in lower camel case).
enum class VXViewCallback : int {
  update,
  wasRemoved,
  hoverStart,
  hoverMoved,
  hoverEnd,
  mouseDown,
  mouseUp,
  mouseDragged,
  mouseWheel,
  click,
  rightClick,
  clickOutside,
  clickDownOutside,
  keyChanged,
  hiddenStateChanged,
  userData,  // never called: keeps a script value with the view
};
inline constexpr int kViewCallbackCount = 16;

class VXView : public vxbind::EngineOwned {
 public:
  // Reads the resource cache from the Lua global "VXCache" (a Lua argument error "attempting to
  // perform get on nil userdata value" when it is nil). The view is attached nowhere.
  VXView(lua_State* luaState, ScreenInfo* windowInfo);

  // ---- Virtual operations, in slot order ----

  // Slot 0. Empties the Lua handle; a view that was not removed detaches itself (wasRemoved;
  // taken out of its parent's subviews but not parked); then deletes the removed subviews. Only
  // roots and removed views are deleted by their owners.
  virtual ~VXView();
  // Slot 1: "VXView %p (%.2f,%.2f)\nsubviews:\n" (address, size) and the subviews' descriptions.
  virtual std::string description();
  // Slot 2: ignored when both components differ from size by less than 1e-15; else stores and
  // lays out.
  virtual void setSize(glm::dvec2 newSize);
  // Slot 3: ignored within 1e-15; else stores, recomputes effectiveScale down the subtree and
  // lays this view out.
  virtual void setScale(double newScale);
  // Slot 4: the `update` callback with dt, then the subviews', down branches with needsUpdate.
  virtual void update(float dt);
  // Slot 5: hover retest on a screen root after a layout, ensureDrawable, the subviews, then the
  // deletion of removedSubviews. Records the first target; a later one of another render pass,
  // width or height releases the drawables and is kept.
  virtual void prepareFrame(FrameCommandBuffers* frame, const RenderPassInfo& target, int32_t variant, double dt,
                            double interpolation, double time);
  // Slot 6: sets awaitingUniformUpload, render, the subviews' draw, the deletion of
  // removedSubviews.
  virtual void draw(FrameCommandBuffers* frame, int32_t buffer);
  // Slot 7: records the view's own draw commands (nothing in the base).
  virtual void render(FrameCommandBuffers* frame, int32_t buffer);
  // Slot 8: lays out a view never laid out, clears awaitingUniformUpload and goes down with
  // alpha x this->alpha; a and b pass unchanged (world-space trees give a render origin in a).
  virtual void updateTransforms(float alpha, const glm::dvec3& a, const glm::dvec3& b);
  // Slot 9: the ray's local point lies strictly inside the rectangle (or within the circle).
  virtual bool containsRay(const glm::dvec3& origin, const glm::dvec3& direction);
  // Slot 10: visible, alpha >= 0.001, and (masksEvents and containsRay, or a subview's hitTest).
  virtual bool hitTest(const glm::dvec3& origin, const glm::dvec3& direction);
  // Slots 11 to 14: the pointer events; true when the event was consumed below this view.
  virtual bool pointerMoved(const glm::dvec3& origin, const glm::dvec3& direction, bool consumed, bool isRetest);
  virtual bool mouseDown(const glm::dvec3& origin, const glm::dvec3& direction, bool consumed, int32_t button);
  virtual bool mouseUp(const glm::dvec3& origin, const glm::dvec3& direction, int32_t button);
  virtual bool mouseWheel(const glm::dvec3& origin, const glm::dvec3& direction, const glm::dvec2& delta);
  // Slots 15 to 18: a window point (x, y) as the ray from (x, y, 100) along (0, 0, -1). The three
  // event forms do nothing and return false while the cache's VR flag is set.
  virtual bool hitTestAtWindowPoint(const glm::dvec2& point);
  virtual bool pointerMovedAtWindowPoint(const glm::dvec2& point, bool consumed);
  virtual bool mouseDownAtWindowPoint(const glm::dvec2& point, int32_t button, bool consumed);
  virtual bool mouseUpAtWindowPoint(const glm::dvec2& point, int32_t button);
  // Slot 19: subviews front-most first (the first true consumes), then the `keyChanged` callback
  // (consumes only when it returns exactly true).
  virtual bool keyChanged(bool isDown, int32_t keyCode, int32_t modifiers, bool isRepeat);
  // Slot 20: true when the ray hits a masking view of this subtree; `distance` (may be null)
  // ends with the nearest hit distance when it held a value <= 0 or a larger one.
  virtual bool rayIntersection(const glm::dvec3& origin, const glm::dvec3& direction, double* distance);
  // Slot 21: the nearest ancestor with clipChildren (or null), handed down to the subviews that do
  // not clip themselves. Releases the drawables when clipping starts or stops.
  virtual void setClippingView(VXView* view);
  // Slot 22: the removal steps (wasRemoved callback, callbacks released, drawables released,
  // subviews removed, views laid out against this one removed, this view leaves its relative
  // view's dependents).
  virtual void wasRemoved();
  // Slots 23 and 24: nothing in the base (see "Writing a subclass").
  virtual void releaseDrawable();
  virtual void ensureDrawable(const RenderPassInfo& target, int32_t variant);

  // ---- Tree ----

  // Appends child as the front-most subview and lays it out against this view when it has no
  // relative view. Logs "Trying to add nil subview" for null and "ERROR: Trying to add a view
  // already added." for a subview. Not offered to scripts.
  void addSubview(VXView* child);
  // Removes child (wasRemoved) and parks it for deletion; its parent pointer stays. Null does
  // nothing; a view that is not a subview logs "View to remove not found in parent:%p".
  void removeSubview(VXView* child);
  void removeAllSubviews();
  // Moves a subview to the front (end of subviews) or the back (start); others are ignored.
  void orderFront(VXView* child);
  void orderBack(VXView* child);

  // ---- Layout inputs (each setter lays out when the value changes) ----

  void setRelativeView(VXView* view);
  void setRelativePosition(const VXViewPosition& position);
  void setBaseOffset(const glm::dvec3& offset);        // ignored within 1e-15 per component
  void setAdditionalOffset(const glm::dvec3& offset);  // ignored within 1e-15 per component
  void setRotation(const glm::dmat3& value);
  void setWindowRotation(const glm::dmat3& value);
  void setWindowPosition(const glm::dvec3& value);
  // Sets windowZOffset and inheritedWindowZOffset.
  void setWindowZOffset(double value);
  // The layout of this view and, recursively, of the views laid out against it (depth 0 from the
  // setters; past depth 1000 it logs "ERROR:Circular view heirachy or > 1000 views").
  void recalculateLayout(int depth);
  // World-space roots: finalTransform = m x treeTransform for this view and every view depending
  // on it; no layout runs.
  void applyWindowTransform(const glm::dmat4& m);

  // ---- Other state ----

  // Ignored within 1e-15 (compared in double); stored in single precision.
  void setAlpha(double value);
  // A change runs the hiding walk: hover ended and press state cleared when hiding, then
  // `hiddenStateChanged` on this view and every descendant, parents first.
  void setHidden(bool value);
  void setClipChildren(bool flag);
  void setDisableClipping(bool flag);
  void setCircleHitRadius(double radius);
  void removeCircleHitRadius();

  // ---- Callbacks ----

  // The slot's value, or nil when it is empty.
  vxbind::LuaRef callbackValue(VXViewCallback slot) const;
  // Empties the slot, then stores a new reference to a value that is neither nil nor false.
  // Writing `update` keeps needsUpdate of this view and its ancestors.
  void setCallback(VXViewCallback slot, const vxbind::LuaRef& value);

  // ---- Geometry helpers ----

  // The ray's point in this view's plane, in scaled local units (single precision, as hit tests
  // use it).
  glm::dvec2 localPointForRay(const glm::dvec3& origin, const glm::dvec3& direction);
  // finalTransform x (point rounded to single precision, 1), x and y.
  glm::dvec2 localPointToWindow(const glm::dvec3& point) const;

  // ---- Fields. Public for subclasses, the owners of roots and tests to read; layout inputs
  // change only through the setters above. What a world view's root reads and writes every frame
  // (the window and final transforms, the uniform walk's flags and lists) comes first, in the
  // object's first eight cache lines: spread through the object, it was more than a dozen lines
  // per view and frame. ----

  VXCache* cache = nullptr;          // the main thread's resource cache (not owned)
  ScreenInfo* windowInfo = nullptr;  // the window record shared by the tree (not owned)
  lua_State* luaState = nullptr;     // the main thread's Lua state
  float alpha = 1.0f;
  bool masksEvents = false;
  bool hidden = false;
  bool removed = false;
  bool awaitingUniformUpload = false;  // drawn, uniforms not yet written
  bool hasBeenLaidOut = false;
  bool hasWindowTransform = false;
  glm::dmat4 treeTransform{1.0};    // frame in tree space, additionalOffset included
  glm::dmat4 windowTransform{1.0};  // tree space to window or world space (world trees)
  glm::dmat4 finalTransform{1.0};   // windowTransform x treeTransform, or treeTransform
  // Counts the layouts that set finalTransform: a drawing view keeps what it derived from
  // finalTransform while the count stays the same.
  uint64_t transformGeneration = 0;
  std::vector<VXView*> subviews;  // owned, back to front
  std::set<VXView*> dependents;   // views laid out against this one (not owned)

  RenderPassInfo preparedTarget;    // the render target the drawables were prepared for
  glm::dmat4 anchorTransform{1.0};  // frame without additionalOffset
  glm::dmat3 rotation{1.0};
  glm::dmat3 windowRotation{1.0};
  glm::dvec3 windowPosition{0.0};
  double effectiveScale = 1.0;  // scale x parent's effectiveScale
  double inheritedWindowZOffset = 0.0;
  double windowZOffset = 0.0;
  glm::dvec2 size{-100.0, -100.0};
  bool renderXRay = false;
  bool isHovered = false;
  std::array<bool, 2> isPressed{};        // per button (0 left, 1 right)
  std::array<bool, 2> isPressedInside{};  // pressed inside and not left since
  std::array<bool, 2> sawMouseDown{};     // the press reached the view while visible
  bool disableClipping = false;
  bool isWorldView = false;
  bool needsHoverRetest = false;  // on a root: replay the pointer at the next prepareFrame
  glm::dvec3 lastRayOrigin{0.0};
  glm::dvec3 lastRayDirection{0.0};
  glm::dvec2 pressPoint{0.0};
  bool movedSincePress = false;
  // Shared only so that a callback that replaces or clears its own slot while it runs keeps its
  // reference alive until the call returns; the view is the one owner otherwise.
  std::array<std::shared_ptr<VXLuaRef>, kViewCallbackCount> callbacks;
  VXViewPosition relativePosition;
  VXView* relativeView = nullptr;  // not owned; this view is in its dependents
  glm::dvec3 baseOffset{0.0};
  glm::dvec3 additionalOffset{0.0};
  double scale = 1.0;
  double circleHitRadiusSquared = 0.0;
  bool usesCircleHit = false;
  bool clipChildren = false;
  VXView* clippingView = nullptr;  // nearest ancestor with clipChildren
  bool needsUpdate = false;        // own `update` callback or a subview's needsUpdate
  VXView* parent = nullptr;
  std::set<VXView*> removedSubviews;  // owned, waiting for deletion

 protected:
  // Whether updateTransforms has uniforms to write: the view was drawn since the last
  // updateTransforms, or it is visible and not removed. Read it before calling the base, which
  // clears awaitingUniformUpload.
  bool wantsUniformUpload() const { return awaitingUniformUpload || !(hidden || removed); }
  // The descriptions of the subviews, in order (for subclasses' description()).
  std::string describeSubviews();
  // Calls the slot's callback, if set, with the arguments; the result (nil when empty). `file`
  // and `line` name the call in the log lines of the reference call.
  template <class... A>
  vxbind::LuaRef callCallback(VXViewCallback slot, const char* file, int line, const A&... args);

 private:
  void propagateEffectiveScale();
  void applyHiddenState(bool value);
  void updateNeedsUpdateAfterCallbackChange();
  bool anySubviewNeedsUpdate() const;
  void deleteRemovedSubviews();
  // Leaves relativeView's dependents and forgets it (no layout).
  void leaveRelativeView();
  void applyWindowTransformAtDepth(const glm::dmat4& m, int depth);
  // The single-precision inverse of finalTransform, computed again only when finalTransform
  // changed.
  const glm::mat4& inverseFinalTransform();
  bool pressState(const std::array<bool, 2>& state, int32_t button) const;
  void setPressState(std::array<bool, 2>& state, int32_t button, bool value);

  glm::dmat4 inverseSource_{1.0};
  glm::mat4 inverse_{1.0f};
  uint64_t inverseGeneration_ = 1;  // counts the inverses computed
  // The latest ray's local point: an event asks for it several times (containsRay, then the
  // callbacks' point).
  glm::dvec3 pointRayOrigin_{0.0};
  glm::dvec3 pointRayDirection_{0.0};
  glm::dvec2 pointForRay_{0.0};
  uint64_t pointGeneration_ = 0;  // inverseGeneration_ the point was computed with; 0 none
};

template <class... A>
vxbind::LuaRef VXView::callCallback(VXViewCallback slot, const char* file, int line, const A&... args) {
  // A copy: the callback may replace or clear its own slot while it runs.
  std::shared_ptr<VXLuaRef> ref = callbacks[static_cast<int>(slot)];
  if (!ref) return vxbind::LuaRef(luaState);
  return ref->callAt(file, line, args...);
}
