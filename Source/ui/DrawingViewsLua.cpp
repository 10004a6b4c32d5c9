// The script classes of the plain drawing views ("TextView", "ImageView", "RenderTargetView",
// "ColorView", "LinesView"): one declarative list per class over thin adapters.
#include <string>
#include <vector>

#include "render/Textures.h"
#include "scripting/LuaVectors.h"
#include "scripting/bind/Bind.h"
#include "ui/VXColorView.h"
#include "ui/VXImageView.h"
#include "ui/VXLinesView.h"
#include "ui/VXTerrainMapView.h"
#include "ui/VXRenderTargetView.h"
#include "ui/VXTextView.h"
#include "ui/ViewLua.h"

namespace {

// A data member of a base class, seen as one of the registered class (the binding layer takes
// members of the class itself).
template <class T, class B, class V>
V T::*memberOf(V B::*member) {
  return static_cast<V T::*>(member);
}

// ---- TextView ----

FontNameAndSize getFont(const VXTextView* view) { return view->font; }
// A nil font is refused ("attempting to perform get on nil userdata value").
void setFont(VXTextView* view, FontNameAndSize& value) { view->setFont(value); }
std::string getText(const VXTextView* view) { return view->text; }
// The model text view's argument list; here the material index has no use and the text replaces
// the view's text as the `text` property does.
void setTextWithMaterial(VXTextView* view, const std::string& value, int32_t) { view->setText(value); }
int32_t getTextAlignment(const VXTextView* view) { return view->textAlignment; }
int32_t getWrapWidth(const VXTextView* view) { return view->wrapWidth; }
double getFontGeometryScale(const VXTextView* view) { return view->fontGeometryScale; }

// ---- ImageView and RenderTargetView ----

template <class V>
glm::dvec2 getImageSize(const V* view) {
  return view->imageSize;
}
template <class V>
glm::dvec2 getImageOffset(const V* view) {
  return view->imageOffset;
}
ImageTexture* getImageTexture(const VXImageView* view) { return view->imageTexture; }
void setImageTexture(VXImageView* view, ImageTexture& texture) { view->setImageTexture(&texture); }
RenderTarget* getRenderTarget(const VXRenderTargetView* view) { return view->renderTarget; }
void setRenderTarget(VXRenderTargetView* view, RenderTarget& target) { view->setRenderTarget(&target); }
template <class V>
void setImageSize(V* view, const glm::dvec2& value) {
  view->setImageSize(value);
}
template <class V>
void setImageOffset(V* view, const glm::dvec2& value) {
  view->setImageOffset(value);
}

// ---- ColorView and LinesView ----

template <class V>
glm::dvec4 getColor(const V* view) {
  return view->color;
}
template <class V>
void setColor(V* view, const glm::dvec4& value) {
  view->color = value;
}

// setLines(list): the vec2 entries from index 1 up to the first nil; nil or an empty table clears
// the points. A wrong entry raises an error and leaves the points as they were.
void setLines(VXLinesView* view, const LuaRef& list) {
  std::vector<glm::vec2> points;
  if (!list.isNil() && !list.isTable()) {
    throw vxbind::LuaArgError(2, std::string("table of vec2 expected, got ") + lua_typename(list.state(), list.type()));
  }
  if (!list.isNil()) {
    for (int i = 1;; ++i) {
      LuaRef entry = list[i].get();
      if (entry.isNil()) break;
      points.emplace_back(luaRefToVec2(entry));
    }
  }
  view->setPoints(std::move(points));
}

// setLineBuffer(buffer, lineCount): lineCount lines of four doubles each from an FFI array of
// doubles that holds at least that many; anything else raises an argument error and leaves the
// points as they were.
int setLineBuffer(lua_State* L) {
  auto* view = static_cast<VXLinesView*>(vxbind::getSelf(L, vxbind::classInfo<VXLinesView>()));
  const int32_t lineCount = vxbind::Stack<int32_t>::get(L, 3);
  if (lineCount < 0) throw vxbind::LuaArgError(3, "line count must not be negative");
  const int64_t available = luaDoubleArrayLength(L, 2);
  if (available < 0) {
    throw vxbind::LuaArgError(2, std::string("double array expected, got ") + vxbind::typeNameAt(L, 2));
  }
  if (available < int64_t(lineCount) * 4) {
    throw vxbind::LuaArgError(2, "the array holds " + std::to_string(available) + " doubles, " +
                                     std::to_string(int64_t(lineCount) * 4) + " needed for " +
                                     std::to_string(lineCount) + " lines");
  }
  view->setLineCoordinates(static_cast<const double*>(lua_topointer(L, 2)), static_cast<size_t>(lineCount));
  return 0;
}

}  // namespace

void registerTextViewClass(lua_State* L) {
  vxbind::getGlobalNamespace(L)
      .deriveClass<VXTextView, VXView>("TextView")
      .addStaticFunction("new", &newView<VXTextView>)
      .addFunction("setText", &setTextWithMaterial)
      .addProperty("text", &getText, &VXTextView::setText)
      .addFunction("addColoredText", &VXTextView::addColoredText)
      .addProperty("font", &getFont, &setFont)
      .addProperty("color", &VXTextView::color)
      .addProperty("textAlignment", &getTextAlignment, &VXTextView::setTextAlignment)
      .addProperty("wrapWidth", &getWrapWidth, &VXTextView::setWrapWidth)
      .addProperty("fontGeometryScale", &getFontGeometryScale, &VXTextView::setFontGeometryScale)
      .addFunction("setDepthTestEnabled", &VXTextView::setDepthTestEnabled)
      .addFunction("getRectForCharAtIndex", &VXTextView::getRectForCharAtIndex)
      .endClass();
}

void registerImageViewClass(lua_State* L) {
  vxbind::getGlobalNamespace(L)
      .deriveClass<VXImageView, VXView>("ImageView")
      .addStaticFunction("new", &newView<VXImageView>)
      .addProperty("color", memberOf<VXImageView>(&VXQuadView::color))
      .addProperty("imageTexture", &getImageTexture, &setImageTexture)
      .addProperty("imageSize", &getImageSize<VXImageView>, &setImageSize<VXImageView>)
      .addProperty("imageOffset", &getImageOffset<VXImageView>, &setImageOffset<VXImageView>)
      .endClass();
}

void registerRenderTargetViewClass(lua_State* L) {
  vxbind::getGlobalNamespace(L)
      .deriveClass<VXRenderTargetView, VXView>("RenderTargetView")
      .addStaticFunction("new", &newView<VXRenderTargetView>)
      .addProperty("color", memberOf<VXRenderTargetView>(&VXQuadView::color))
      .addProperty("renderTarget", &getRenderTarget, &setRenderTarget)
      .addProperty("imageSize", &getImageSize<VXRenderTargetView>, &setImageSize<VXRenderTargetView>)
      .addProperty("imageOffset", &getImageOffset<VXRenderTargetView>, &setImageOffset<VXRenderTargetView>)
      .endClass();
}

void registerColorViewClass(lua_State* L) {
  vxbind::getGlobalNamespace(L)
      .deriveClass<VXColorView, VXView>("ColorView")
      .addStaticFunction("new", &newView<VXColorView>)
      .addProperty("color", &getColor<VXColorView>, &setColor<VXColorView>)
      .addFunction("setShader", &VXShaderRectView::setShader)
      .addProperty("shaderUniformA", memberOf<VXColorView>(&VXShaderRectView::shaderUniformA))
      .addProperty("shaderUniformB", memberOf<VXColorView>(&VXShaderRectView::shaderUniformB))
      .endClass();
}

void registerLinesViewClass(lua_State* L) {
  vxbind::getGlobalNamespace(L)
      .deriveClass<VXLinesView, VXView>("LinesView")
      .addStaticFunction("new", &newView<VXLinesView>)
      .addProperty("color", &getColor<VXLinesView>, &setColor<VXLinesView>)
      .addFunction("setShader", &VXShaderRectView::setShader)
      .addProperty("shaderUniformA", memberOf<VXLinesView>(&VXShaderRectView::shaderUniformA))
      .addProperty("shaderUniformB", memberOf<VXLinesView>(&VXShaderRectView::shaderUniformB))
      .addFunction("setLines", &setLines)
      .addFunction("setLineBuffer", &setLineBuffer)
      .endClass();
}

// ---- TerrainMapView ----

namespace {

// setLocation(position, faces, up): two vec3 values and the cell table (TerrainMapMesh.h).
int setTerrainMapLocation(lua_State* L) {
  auto* view = static_cast<VXTerrainMapView*>(vxbind::getSelf(L, vxbind::classInfo<VXTerrainMapView>()));
  double position[3], up[3];
  luaReadDoubles(L, 2, position, 3, "vec3");
  luaReadDoubles(L, 4, up, 3, "vec3");
  view->setLocation(L, glm::dvec3(position[0], position[1], position[2]), 3, glm::dvec3(up[0], up[1], up[2]));
  return 0;
}

}  // namespace

void registerTerrainMapViewClass(lua_State* L) {
  vxbind::getGlobalNamespace(L)
      .deriveClass<VXTerrainMapView, VXView>("TerrainMapView")
      .addStaticFunction("new", &newView<VXTerrainMapView>)
      .addFunction("setShader", &VXTerrainMapView::setShader)
      .addProperty("shaderUniformA", &VXTerrainMapView::shaderUniformA)
      .addProperty("shaderUniformB", &VXTerrainMapView::shaderUniformB)
      .addFunction("setLocation", &setTerrainMapLocation)
      .endClass();
}
