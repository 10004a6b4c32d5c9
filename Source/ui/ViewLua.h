#pragma once
// The script interface of the view tree: the position and alignment globals, the value classes
// "ViewPosition" and "Font", the opaque "RenderTarget", the base class "View" and the classes
// derived from it.
//
// registerViewClasses runs once for each new main-thread Lua environment, after the resource
// cache's classes (VXCache::registerLuaClasses, which sets the global "VXCache" that every view
// constructor reads) and before the application builds the root view. No other thread's state
// gets the view classes.
//
// Derived view classes: each drawing view has its own registration function, called from
// registerViewClasses at its place in this order: TextView, ImageView, RenderTargetView,
// GameObjectView, ColorView, LinesView, TerrainMapView, GlobeView, ModelView, ModelTextView,
// ModelImageView. Such a function registers its class as deriving from "View":
//
//   vxbind::getGlobalNamespace(L)
//       .deriveClass<VXColorView, VXView>("ColorView")
//       .addStaticFunction("new", &newView<VXColorView>)
//       .addProperty("color", ...)
//       .endClass();
//
// Every view reaches Lua as its one userdata (vxbind::EngineOwned): after the view is deleted a
// script's handle raises "calling function on nil object".

#include <cstdint>
#include <string>
#include <utility>

#include "ui/VXView.h"

class VXLuaEnvironment;

// Lua class "Font": a font of the resource cache's font list and the requested pixel size. A
// text view takes a copy through its `font` property.
struct FontNameAndSize {
  std::string name;
  int32_t size = 0;
  FontNameAndSize() = default;
  FontNameAndSize(std::string fontName, int32_t fontSize) : name(std::move(fontName)), size(fontSize) {}
};

// The horizontal text alignments (Lua globals VXHorizontalAlignmentLeft, ...Center, ...Right).
enum VXHorizontalAlignment : int32_t {
  VXHorizontalAlignmentLeft = 0,
  VXHorizontalAlignmentCenter = 1,
  VXHorizontalAlignmentRight = 2,
};

void registerViewClasses(VXLuaEnvironment& environment);

// The registration functions of the derived classes (DrawingViewsLua.cpp, ...), in their order.
void registerTextViewClass(lua_State* L);
void registerImageViewClass(lua_State* L);
void registerRenderTargetViewClass(lua_State* L);
void registerGameObjectViewClass(lua_State* L);  // VXGameObjectView.cpp
void registerColorViewClass(lua_State* L);
void registerLinesViewClass(lua_State* L);
void registerTerrainMapViewClass(lua_State* L);  // VXTerrainMapView.cpp
void registerGlobeViewClass(lua_State* L);  // VXGlobeView.cpp
void registerModelViewClass(lua_State* L);  // VXModelView.cpp
void registerModelTextViewClass(lua_State* L);  // VXModelTextView.cpp
void registerModelImageViewClass(lua_State* L);  // VXModelImageView.cpp

// The `new` of a view class: a view of class V (constructed with the parent's Lua state and
// window record, and any further arguments of the class's `new`) added to the parent as its
// front-most subview. A nil parent is refused by the binding layer ("attempting to perform get on
// nil userdata value") before anything is made.
template <class V, class... A>
V* newView(VXView& parent, A... args) {
  V* view = new V(parent.luaState, parent.windowInfo, args...);
  parent.addSubview(view);
  return view;
}
