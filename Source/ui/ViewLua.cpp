// The view classes' script interface: one declarative list of names over thin adapters.
#include "ui/ViewLua.h"

#include "render/RenderTarget.h"
#include "scripting/VXLuaEnvironment.h"
#include "scripting/bind/Bind.h"

namespace {

// Raw lua_CFunction adapters call this to get the C++ view behind the userdata at stack index 1.
// It is resolved through VXView's class info, so an instance of a derived view class also arrives
// here as its VXView base.
VXView* self(lua_State* L) { return static_cast<VXView*>(vxbind::getSelf(L, vxbind::classInfo<VXView>())); }

// ---- Properties ----

glm::dvec2 getSize(const VXView* view) { return view->size; }
// Like getSize, each getter below reads the field directly. Writes from Lua go through the VXView
// setter methods named in registerViewClasses, so any work a setter does besides storing the value
// runs only on assignment.
double getScale(const VXView* view) { return view->scale; }
VXView* getRelativeView(const VXView* view) { return view->relativeView; }
// A view's relative view can only be changed to another view: nil is refused.
void setRelativeView(VXView* view, VXView& relative) { view->setRelativeView(&relative); }
// Returned by value, so the ViewPosition a script reads is detached from the view: changing its h
// or v does not move the view until it is assigned back to relativePosition.
VXViewPosition getRelativePosition(const VXView* view) { return view->relativePosition; }
glm::dvec3 getBaseOffset(const VXView* view) { return view->baseOffset; }
glm::dvec3 getAdditionalOffset(const VXView* view) { return view->additionalOffset; }
bool getHidden(const VXView* view) { return view->hidden; }
double getAlpha(const VXView* view) { return view->alpha; }
glm::dmat3 getRotation(const VXView* view) { return view->rotation; }
double getWindowZOffset(const VXView* view) { return view->windowZOffset; }
glm::dmat3 getWindowRotation(const VXView* view) { return view->windowRotation; }
glm::dvec3 getWindowPosition(const VXView* view) { return view->windowPosition; }

// ---- Methods ----

void removeSubview(VXView* view, VXView& child) { view->removeSubview(&child); }
// The child is taken by reference, as in setRelativeView, so a nil child is refused by the binding
// layer before the view method runs.
void orderFront(VXView* view, VXView& child) { view->orderFront(&child); }
void orderBack(VXView* view, VXView& child) { view->orderBack(&child); }

// getIntersection(origin, direction): nil on a miss, { distance = d } on a hit.
int getIntersection(lua_State* L) {
  // A raw lua_CFunction because a miss and a hit return different Lua types. Argument 1 is the
  // view, 2 the ray origin and 3 its direction, each read as a three-component vector.
  VXView* view = self(L);
  const glm::dvec3 origin = vxbind::Stack<glm::dvec3>::get(L, 2);
  const glm::dvec3 direction = vxbind::Stack<glm::dvec3>::get(L, 3);
  // The -1 never reaches Lua: on a miss nil is pushed instead of any distance.
  double distance = -1.0;
  if (!view->rayIntersection(origin, direction, &distance)) {
    lua_pushnil(L);
    return 1;
  }
  // The table is created with one preallocated hash slot for its single "distance" field.
  lua_createtable(L, 0, 1);
  lua_pushnumber(L, distance);
  lua_setfield(L, -2, "distance");
  return 1;
}

// ---- Callback slots ----

template <VXViewCallback Slot>
int getCallback(lua_State* L) {
  // The slot is indexed by the enum value of the template parameter. The reference names the
  // view's own shared_ptr, so nothing is copied on a read.
  const std::shared_ptr<VXLuaRef>& held = self(L)->callbacks[static_cast<int>(Slot)];
  // An empty slot reads as nil. A stored reference pushes its Lua value back onto the stack.
  if (held) held->push(L);
  else lua_pushnil(L);
  return 1;
}

template <VXViewCallback Slot>
int setCallback(lua_State* L) {
  // A property setter receives the view at index 1 and the assigned value at index 2. Only the
  // value is wrapped and handed to VXView::setCallback.
  self(L)->setCallback(Slot, LuaRef::fromStack(L, 2));
  return 0;
}

// The slot is a compile-time parameter, so each callback name gets its own getter and setter
// functions and the property needs no stored data to know its slot.
template <VXViewCallback Slot>
void addCallback(vxbind::Class<VXView>& viewClass, const char* name) {
  viewClass.addProperty(name, &getCallback<Slot>, &setCallback<Slot>);
}

// Values are pushed with lua_pushnumber, so scripts see plain Lua numbers. Every int32_t converts
// exactly to a double.
void setIntegerGlobal(lua_State* L, const char* name, int32_t value) {
  lua_pushnumber(L, value);
  lua_setglobal(L, name);
}

}  // namespace

void registerViewClasses(VXLuaEnvironment& environment) {
  lua_State* L = environment.state();
  // The enums become flat globals rather than members of a table. ViewPosition's constructor takes
  // two integers, which is what scripts pass from these names.
  setIntegerGlobal(L, "VXPositionOuterLeft", VXPositionOuterLeft);
  setIntegerGlobal(L, "VXPositionInnerLeft", VXPositionInnerLeft);
  setIntegerGlobal(L, "VXPositionCenter", VXPositionCenter);
  setIntegerGlobal(L, "VXPositionInnerRight", VXPositionInnerRight);
  setIntegerGlobal(L, "VXPositionOuterRight", VXPositionOuterRight);
  setIntegerGlobal(L, "VXPositionBelow", VXPositionBelow);
  setIntegerGlobal(L, "VXPositionBottom", VXPositionBottom);
  setIntegerGlobal(L, "VXPositionTop", VXPositionTop);
  setIntegerGlobal(L, "VXPositionAbove", VXPositionAbove);
  setIntegerGlobal(L, "VXHorizontalAlignmentCenter", VXHorizontalAlignmentCenter);
  setIntegerGlobal(L, "VXHorizontalAlignmentLeft", VXHorizontalAlignmentLeft);
  setIntegerGlobal(L, "VXHorizontalAlignmentRight", VXHorizontalAlignmentRight);

  vxbind::Namespace globals = vxbind::getGlobalNamespace(L);
  // ViewPosition and Font expose their fields as directly readable and writable properties.
  // RenderTarget has no constructor or members, so a script can only hold and pass on instances it
  // receives from other calls.
  globals.beginClass<VXViewPosition>("ViewPosition")
      .addConstructor<int32_t, int32_t>()
      .addProperty("h", &VXViewPosition::h)
      .addProperty("v", &VXViewPosition::v)
      .endClass()
      .beginClass<FontNameAndSize>("Font")
      .addConstructor<std::string, int32_t>()
      .addProperty("name", &FontNameAndSize::name)
      .addProperty("size", &FontNameAndSize::size)
      .endClass()
      .beginClass<RenderTarget>("RenderTarget")
      .endClass();

  // The class object is kept in a local because the addCallback calls need it between the two
  // chained runs. View's endClass comes only after the callbacks and the last functions are added.
  vxbind::Class<VXView> view = globals.beginClass<VXView>("View");
  // masksEvents and renderXRay are bound to fields without a getter or setter function, so scripts
  // read and write those members directly.
  view.addStaticFunction("new", &newView<VXView>)
      .addProperty("size", &getSize, &VXView::setSize)
      .addProperty("scale", &getScale, &VXView::setScale)
      .addProperty("relativeView", &getRelativeView, &setRelativeView)
      .addProperty("relativePosition", &getRelativePosition, &VXView::setRelativePosition)
      .addProperty("baseOffset", &getBaseOffset, &VXView::setBaseOffset)
      .addProperty("additionalOffset", &getAdditionalOffset, &VXView::setAdditionalOffset)
      .addProperty("hidden", &getHidden, &VXView::setHidden)
      .addProperty("alpha", &getAlpha, &VXView::setAlpha)
      .addProperty("rotation", &getRotation, &VXView::setRotation)
      .addProperty("windowZOffset", &getWindowZOffset, &VXView::setWindowZOffset)
      .addProperty("windowRotation", &getWindowRotation, &VXView::setWindowRotation)
      .addProperty("windowPosition", &getWindowPosition, &VXView::setWindowPosition)
      .addProperty("masksEvents", &VXView::masksEvents)
      .addProperty("renderXRay", &VXView::renderXRay)
      .addFunction("localPointToWindow", &VXView::localPointToWindow)
      .addFunction("removeSubview", &removeSubview)
      .addFunction("removeAllSubviews", &VXView::removeAllSubviews)
      .addFunction("orderFront", &orderFront)
      .addFunction("orderBack", &orderBack)
      .addFunction("getDescription", &VXView::description)
      .addFunction("getIntersection", &getIntersection);
  // Each callback becomes a property: reading it yields the stored Lua value or nil, and assigning
  // it goes through VXView::setCallback.
  addCallback<VXViewCallback::update>(view, "update");
  addCallback<VXViewCallback::wasRemoved>(view, "wasRemoved");
  addCallback<VXViewCallback::hoverStart>(view, "hoverStart");
  addCallback<VXViewCallback::hoverMoved>(view, "hoverMoved");
  addCallback<VXViewCallback::hoverEnd>(view, "hoverEnd");
  addCallback<VXViewCallback::mouseDown>(view, "mouseDown");
  addCallback<VXViewCallback::mouseUp>(view, "mouseUp");
  addCallback<VXViewCallback::mouseDragged>(view, "mouseDragged");
  addCallback<VXViewCallback::mouseWheel>(view, "mouseWheel");
  addCallback<VXViewCallback::clickOutside>(view, "clickOutside");
  addCallback<VXViewCallback::clickDownOutside>(view, "clickDownOutside");
  addCallback<VXViewCallback::click>(view, "click");
  addCallback<VXViewCallback::rightClick>(view, "rightClick");
  addCallback<VXViewCallback::keyChanged>(view, "keyChanged");
  addCallback<VXViewCallback::hiddenStateChanged>(view, "hiddenStateChanged");
  addCallback<VXViewCallback::userData>(view, "userData");
  // The chain resumes on the same View class object. These functions bind straight to VXView
  // members without adapters.
  view.addFunction("keyChangedInput", &VXView::keyChanged)
      .addFunction("setCircleHitRadius", &VXView::setCircleHitRadius)
      .addFunction("removeCircleHitRadius", &VXView::removeCircleHitRadius)
      .addFunction("setClipChildren", &VXView::setClipChildren)
      .addFunction("setDisableClipping", &VXView::setDisableClipping)
      .endClass();

  // The derived view classes, each through its own registration function, in the order of
  // ViewLua.h.
  registerTextViewClass(L);
  // The derived classes are registered after View's endClass, so the base class that each
  // deriveClass names is already in place.
  registerImageViewClass(L);
  registerRenderTargetViewClass(L);
  registerGameObjectViewClass(L);
  registerColorViewClass(L);
  registerLinesViewClass(L);
  registerTerrainMapViewClass(L);
  registerGlobeViewClass(L);
  registerModelViewClass(L);
  registerModelTextViewClass(L);
  registerModelImageViewClass(L);
}
