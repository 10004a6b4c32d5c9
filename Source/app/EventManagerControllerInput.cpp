// The event manager's controller input: the scripts' action sets over the storefront's
// controller layer.
#include <lua.hpp>

#include "app/Controller.h"
#include "app/EventManager.h"
#include "app/storefront/SteamAPI.h"
#include "app/storefront/VXSteam.h"
#include "foundation/Log.h"
#include "scripting/VXLuaRef.h"

namespace {

// Every bit set is the controller layer's handle for all controllers, so activating a set applies
// it to each connected controller, not only the first.
constexpr InputHandle_t kAllControllers = ~InputHandle_t(0);
// Size of the origin buffer handed to GetDigitalActionOrigins; only the first origin found is
// turned into a glyph path.
constexpr int kMaxOrigins = 8;

// A table key as the action's name: strings as they are, numbers as Lua writes them; false for
// any other kind.
bool keyName(lua_State* L, int index, std::string& name) {
  const int type = lua_type(L, index);
  // Booleans, tables and other kinds are refused, so readActions and readMapping can reject the
  // whole mapping instead of inventing a name.
  if (type != LUA_TSTRING && type != LUA_TNUMBER) return false;
  lua_pushvalue(L, index);  // converting a number in place would disturb lua_next
  size_t length = 0;
  const char* text = lua_tolstring(L, -1, &length);
  name.assign(text, length);
  lua_pop(L, 1);
  return true;
}

// Names and callbacks are collected here before any handle is asked for, so a mapping that fails
// to read leaves the existing sets untouched.
struct PendingAction {
  std::string name;
  LuaRef callback;
};

struct PendingSet {
  std::string name;
  std::vector<PendingAction> digital;
  std::vector<PendingAction> analog;
};

// The actions of the table at the top of the stack (nothing when it is no table). False when a
// key is neither string nor number.
bool readActions(lua_State* L, std::vector<PendingAction>& actions) {
  // A nil "digital" or "analog" field counts as an empty action list, not as an error.
  if (!lua_istable(L, -1)) return true;
  lua_pushnil(L);
  // lua_next leaves the key at -2 and the value at -1; popFromStack takes the value and leaves the
  // key for the next lua_next call.
  while (lua_next(L, -2) != 0) {
    std::string name;
    if (!keyName(L, -2, name)) {
      // Pops both key and value so that the caller's single lua_pop removes only the field it
      // pushed.
      lua_pop(L, 2);
      return false;
    }
    actions.push_back({std::move(name), LuaRef::popFromStack(L)});
  }
  return true;
}

// The sets of the mapping table: mapping[0], mapping[1], ... up to the first nil. Raw reads only,
// so nothing here can raise. False (with an "ERROR:" line) when a set's name or an action key
// is neither string nor number.
bool readMapping(const LuaRef& mapping, std::vector<PendingSet>& sets) {
  lua_State* L = mapping.state();
  // Every exit restores this top, and the mapping table sits at top + 1 for the raw index reads.
  const int top = lua_gettop(L);
  mapping.push();
  if (!lua_istable(L, -1)) {
    lua_settop(L, top);
    VXLog("ERROR:setControllerMapping expects a table of action sets");
    return false;
  }
  // Counting starts at 0, not Lua's usual 1: a plain list literal {setA, setB} has nil at index 0,
  // so it yields no sets at all.
  for (int i = 0;; ++i) {
    lua_rawgeti(L, top + 1, i);
    if (lua_isnil(L, -1)) break;
    PendingSet set;
    bool valid = lua_istable(L, -1);
    if (valid) {
      lua_pushliteral(L, "setName");
      lua_rawget(L, -2);
      valid = keyName(L, -1, set.name);
      lua_pop(L, 1);
    }
    if (valid) {
      lua_pushliteral(L, "digital");
      lua_rawget(L, -2);
      valid = readActions(L, set.digital);
      lua_pop(L, 1);
    }
    if (valid) {
      lua_pushliteral(L, "analog");
      lua_rawget(L, -2);
      valid = readActions(L, set.analog);
      lua_pop(L, 1);
    }
    // One bad element rejects the whole mapping; the caller discards the sets read so far and
    // builds nothing.
    if (!valid) {
      lua_settop(L, top);
      VXLog("ERROR:Controller mapping element %d needs a text setName and text action names", i);
      return false;
    }
    sets.push_back(std::move(set));
    // Pops the element table so the next read still indexes the mapping at top + 1.
    lua_pop(L, 1);
  }
  lua_settop(L, top);
  return true;
}

// Calls a controller callback; a script error (logged by the call) ends neither the pump nor the
// remaining actions.
template <class A>
void callAction(VXLuaRef& callback, const A& argument) {
  // Only LuaException is swallowed; any other exception still leaves the pump.
  try {
    VXLuaRefCall(callback, argument);
  } catch (const LuaException&) {
  }
}

}  // namespace

void EventManager::startControllerInput() {
  // Without an initialised storefront, steamInputReady stays false and the connected count stays
  // 0, so every pump just drops the sets and returns.
  if (!controller || !controller->steam || !controller->steam->initialised) return;
  ISteamInput* input = SteamInput();
  if (!input || !input->Init(true)) return;
  // Fills at most the 16 handle slots; this count decides whether sets are built.
  connectedControllerCount = input->GetConnectedControllers(controllerHandles.data());
  steamInputReady = true;
}

ControllerActionSet* EventManager::currentActionSet() {
  // Scripts may store any index; an out-of-range one means no actions are read, not an error.
  if (actionSetIndex < 0 || actionSetIndex >= static_cast<int>(actionSets.size())) return nullptr;
  return &actionSets[static_cast<size_t>(actionSetIndex)];
}

void EventManager::dropControllerActionSets() {
  // Moved out first: releasing a reference must not meet a half-emptied list.
  std::vector<ControllerActionSet> sets;
  sets.swap(actionSets);
  for (ControllerActionSet& set : sets) {
    for (ControllerDigitalAction& action : set.digitalActions) action.callback.reset();
    for (ControllerAnalogAction& action : set.analogActions) action.callback.reset();
  }
}

void EventManager::buildControllerActionSets() {
  // Returns when sets already exist, so sets are built again only after dropControllerActionSets
  // has emptied the list.
  if (!controllerMapping || connectedControllerCount < 1 || !actionSets.empty()) return;
  // A rejected mapping is not read again on every pump; setControllerMapping and
  // releaseControllerInput clear the flag.
  if (controllerMappingRejected) return;
  ISteamInput* input = SteamInput();
  if (!input) return;
  std::vector<PendingSet> pending;
  if (!readMapping(controllerMapping->get(), pending)) {
    controllerMappingRejected = true;
    return;
  }
  // Built into a local list and moved in whole, so actionSets goes straight from empty to
  // complete.
  std::vector<ControllerActionSet> built;
  for (PendingSet& source : pending) {
    ControllerActionSet set;
    set.handle = input->GetActionSetHandle(source.name.c_str());
    for (PendingAction& action : source.digital) {
      ControllerDigitalAction digital;
      digital.handle = input->GetDigitalActionHandle(action.name.c_str());
      digital.callback = std::make_unique<VXLuaRef>(std::move(action.callback));
      // If two keys give the same name (the number 1 and the string "1"), the later action's
      // handle is the one kept for icon lookups.
      set.digitalActionHandles[action.name] = digital.handle;
      set.digitalActions.push_back(std::move(digital));
    }
    for (PendingAction& action : source.analog) {
      ControllerAnalogAction analog;
      analog.handle = input->GetAnalogActionHandle(action.name.c_str());
      analog.callback = std::make_unique<VXLuaRef>(std::move(action.callback));
      set.analogActions.push_back(std::move(analog));
    }
    built.push_back(std::move(set));
  }
  actionSets = std::move(built);
}

void EventManager::updateControllerInput() {
  // When the controller layer is not ready, the last known count is kept.
  ISteamInput* input = steamInputReady ? SteamInput() : nullptr;
  if (input) connectedControllerCount = input->GetConnectedControllers(controllerHandles.data());
  // With no controller, the sets are dropped so that a reconnect rebuilds them from the mapping.
  if (connectedControllerCount < 1) {
    dropControllerActionSets();
    return;
  }
  buildControllerActionSets();
  ControllerActionSet* set = currentActionSet();
  if (!input || !set) return;
  // The current set is activated and the frame run before every read, so the data read below
  // reflects this pump.
  input->ActivateActionSet(kAllControllers, set->handle);
  input->RunFrame();
  // Only the first connected controller's actions are read.
  const InputHandle_t first = controllerHandles[0];
  // By index: a callback may give a new mapping or switch sets, never while the sets are rebuilt.
  const size_t setIndex = static_cast<size_t>(actionSetIndex);
  // The bound is re-tested on each pass, so a callback that empties actionSets ends the loop
  // instead of reaching freed entries.
  for (size_t i = 0; setIndex < actionSets.size() && i < actionSets[setIndex].analogActions.size(); ++i) {
    ControllerAnalogAction& action = actionSets[setIndex].analogActions[i];
    const InputAnalogActionData_t data = input->GetAnalogActionData(first, action.handle);
    if (!data.bActive) continue;
    callAction(*action.callback, glm::dvec2(static_cast<double>(data.x), static_cast<double>(data.y)));
  }
  for (size_t i = 0; setIndex < actionSets.size() && i < actionSets[setIndex].digitalActions.size(); ++i) {
    ControllerDigitalAction& action = actionSets[setIndex].digitalActions[i];
    const InputDigitalActionData_t data = input->GetDigitalActionData(first, action.handle);
    if (!data.bActive) continue;
    // After a set switch, the first active read only records the state: a button held through the
    // switch (true) reports nothing now and calls back with false on its release.
    if (action.needsBaseline) {
      action.needsBaseline = false;
      action.lastState = data.bState;
      continue;
    }
    // Digital actions call back only on a change of state.
    if (data.bState == action.lastState) continue;
    action.lastState = data.bState;
    callAction(*action.callback, data.bState);
  }
}

void EventManager::setControllerMapping(const LuaRef& mapping) {
  // The old reference is released before the new one is made.
  controllerMapping.reset();
  controllerMapping = std::make_unique<VXLuaRef>(mapping);
  // A new mapping gets a fresh read even if the previous one was rejected.
  controllerMappingRejected = false;
  buildControllerActionSets();
}

void EventManager::setControllerActionSetIndex(int index) {
  if (index == actionSetIndex) return;
  actionSetIndex = index;
  // Without a controller, only the index is stored; the next pump activates it.
  if (connectedControllerCount < 1) return;
  ControllerActionSet* set = currentActionSet();
  ISteamInput* input = steamInputReady ? SteamInput() : nullptr;
  if (!set || !input) return;
  input->ActivateActionSet(kAllControllers, set->handle);
  input->RunFrame();
  // Held states are taken now so a held button causes no press callback; actions inactive at this
  // moment get their baseline on their first active read instead.
  for (ControllerDigitalAction& action : set->digitalActions) {
    const InputDigitalActionData_t data = input->GetDigitalActionData(controllerHandles[0], action.handle);
    if (data.bActive) {
      action.lastState = data.bState;
      action.needsBaseline = false;
    } else {
      action.needsBaseline = true;
    }
  }
}

void EventManager::showControllerBindingPanel() {
  ISteamInput* input = steamInputReady ? SteamInput() : nullptr;
  if (input && connectedControllerCount > 0) input->ShowBindingPanel(controllerHandles[0]);
}

std::string EventManager::getPathForActionIconImage(int setIndex, const std::string& name) {
  ISteamInput* input = steamInputReady ? SteamInput() : nullptr;
  if (!input || connectedControllerCount < 1) return "";
  if (setIndex < 0 || setIndex >= static_cast<int>(actionSets.size())) return "";
  ControllerActionSet& set = actionSets[static_cast<size_t>(setIndex)];
  // operator[] also adds an unknown name to the map.
  const uint64_t action = set.digitalActionHandles[name];  // unknown names look up handle 0
  int origins[kMaxOrigins] = {};
  if (input->GetDigitalActionOrigins(controllerHandles[0], set.handle, action, origins) < 1) return "";
  const char* path = input->GetGlyphPNGForActionOrigin(origins[0], 2, 0);
  // A null glyph path gives "", the same as every other failure here.
  return path ? std::string(path) : std::string();
}

void EventManager::releaseControllerInput() {
  // Callbacks are released before the mapping, while the environment still exists.
  dropControllerActionSets();
  controllerMapping.reset();
  controllerMappingRejected = false;
  // hasControllerConnected reports false until the next pump's GetConnectedControllers call
  // restores the count.
  connectedControllerCount = 0;
}
