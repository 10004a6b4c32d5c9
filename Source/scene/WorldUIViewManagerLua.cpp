// The script classes "WorldView" and "WorldUIViewManager": the lists of names, then the bridge.
#include "scene/WorldUIViewManager.h"
#include "scripting/VXLuaEnvironment.h"
#include "scripting/VXLuaModule.h"
#include "scripting/VXLuaRef.h"
#include "scripting/bind/Bind.h"
#include "ui/VXView.h"

namespace {
// Scripts read the record's 64-bit ID as the text that uniqueIDToString makes of it, not as a
// number.
std::string uniqueIDOf(WorldViewRecord* record) { return uniqueIDToString(record->uniqueID); }
void setUniqueIDOf(WorldViewRecord* record, uint64_t id) { record->uniqueID = id; }
// Gives scripts the pointer held in rootView without taking any ownership of the view. The
// property has no setter, so scripts cannot replace the view.
VXView* viewOf(WorldViewRecord* record) { return record->rootView.get(); }
}  // namespace

// Binds the record type as "WorldView" and this manager as "WorldUIViewManager" in the
// environment's global namespace, then hands the manager to the script side.
void WorldUIViewManager::registerLua() {
  // pos and renderedScale are bound straight to the record's fields, so scripts reach them in
  // place. uniqueID and view go through the helpers above.
  vxbind::getGlobalNamespace(environment->state())
      .beginClass<WorldViewRecord>("WorldView")
      .addProperty("uniqueID", &uniqueIDOf, &setUniqueIDOf)
      .addProperty("view", &viewOf)
      .addProperty("pos", &WorldViewRecord::pos)
      .addProperty("renderedScale", &WorldViewRecord::renderedScale)
      .endClass()
      .beginClass<WorldUIViewManager>("WorldUIViewManager")
      .addFunction("addView", &WorldUIViewManager::addView)
      .addFunction("updateView", &WorldUIViewManager::updateView)
      .addFunction("removeView", &WorldUIViewManager::removeView)
      .addFunction("setHidden", &WorldUIViewManager::setHidden)
      .addFunction("setGroupHidden", &WorldUIViewManager::setGroupHidden)
      .addFunction("setMouseInteractionsEnabledForView", &WorldUIViewManager::setMouseInteractionsEnabledForView)
      .addFunction("addDistanceCallback", &WorldUIViewManager::addDistanceCallback)
      .addFunction("scaleForViewAtPos", &WorldUIViewManager::scaleForViewAtPos)
      .addFunction("updatePointerRay", &WorldUIViewManager::updatePointerRay)
      .addFunction("mouseDown", &WorldUIViewManager::mouseDown)
      .addFunction("mouseUp", &WorldUIViewManager::mouseUp)
      .addFunction("vrMouseDown", &WorldUIViewManager::vrMouseDown)
      .addFunction("vrMouseUp", &WorldUIViewManager::vrMouseUp)
      .addFunction("keyChanged", &WorldUIViewManager::keyChanged)
      .addFunction("mouseMoved", &WorldUIViewManager::mouseMoved)
      .endClass();
  // This runs after endClass, so the script module's setBridge receives this pointer as an object
  // of the fully registered WorldUIViewManager class, with every method above callable.
  environment->getModule("mainThread/worldUIViewManager")->callFunction("setBridge", this);
}
