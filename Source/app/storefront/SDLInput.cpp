/*
 * Bridges SDL's game-controller API to the ISteamInput interface, with action bindings loaded from
 * a JSON resource. Action-set and action names get small handles from three HandleNames tables.
 * Data reads turn those handles back into names and look them up in the bindings of the one active
 * set, then read the bound button or axis of the controller whose handle was given. Init must
 * succeed before GetConnectedControllers or RunFrame do anything, and controller handles only
 * become valid once GetConnectedControllers has opened the controllers.
 */
#include "app/storefront/SDLInput.h"

#include <SDL2/SDL.h>

#include <algorithm>
#include <map>
#include <rapidjson/document.h>
#include <vector>

#include "foundation/Files.h"
#include "foundation/Log.h"
#include "foundation/Paths.h"

namespace local_storefront {

namespace {

// The four physical inputs an analog action can be bound to; sticks give x and y, triggers give x
// only.
enum class AnalogSource { LeftStick, RightStick, LeftTrigger, RightTrigger };

// The bindings of one action set, keyed by action name rather than by handle, so that bindings
// read before any handle exists still match later.
struct BoundSet {
  std::map<std::string, SDL_GameControllerButton> digital;
  std::map<std::string, AnalogSource> analog;
};

// Exact, case-sensitive match against the four source names; on no match it returns false and
// leaves `source` untouched.
bool analogSourceForName(const std::string& name, AnalogSource& source) {
  static const std::pair<const char*, AnalogSource> kSources[] = {
      {"leftstick", AnalogSource::LeftStick},
      {"rightstick", AnalogSource::RightStick},
      {"lefttrigger", AnalogSource::LeftTrigger},
      {"righttrigger", AnalogSource::RightTrigger}};
  for (const auto& [text, value] : kSources) {
    if (name == text) {
      source = value;
      return true;
    }
  }
  return false;
}

// Scales SDL's signed 16-bit axis reading to doubles; the clamp is needed because the minimum,
// -32768 / 32767, is about -1.00003 and would otherwise fall just below -1.
double axisValue(SDL_GameController* controller, SDL_GameControllerAxis axis) {
  return std::clamp(SDL_GameControllerGetAxis(controller, axis) / 32767.0, -1.0, 1.0);
}

// A name table handing out 1, 2, 3, ... in order of first use.
class HandleNames {
 public:
  // The next handle is taken from the map's size before the insert, and emplace inserts nothing
  // for a known name; e.g. "menu" gives 1, "game" 2, then "menu" again 1. A null name is stored as
  // the empty string.
  uint64_t handle(const char* name) {
    const std::string key = name ? name : "";
    auto [it, added] = handles_.emplace(key, handles_.size() + 1);
    if (added) names_.push_back(key);
    return it->second;
  }
  // Handle 0, or one never given out, yields null, which every lookup below treats as "not bound".
  const std::string* name(uint64_t handle) const {
    return handle >= 1 && handle <= names_.size() ? &names_[handle - 1] : nullptr;
  }

 private:
  std::map<std::string, uint64_t> handles_;
  std::vector<std::string> names_;
};

class SDLInput final : public ISteamInput {
 public:
  // The flag argument is ignored. A failed subsystem start leaves initialised_ false, so a later
  // call tries again; bindings are read once, on the first success only.
  bool Init(bool) override {
    if (!initialised_) {
      SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
      if (SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) != 0) {
        VXLog("ERROR:Controller input could not start: %s", SDL_GetError());
        return false;
      }
      initialised_ = true;
      loadBindings();
    }
    return true;
  }

  // Handles come out in ascending SDL instance-id order, as open_ is a map; `handles` must have
  // room for STEAM_INPUT_MAX_COUNT entries.
  int GetConnectedControllers(InputHandle_t* handles) override {
    if (!initialised_) return 0;
    // Drop the detached ones, then open every game controller not open yet.
    for (auto it = open_.begin(); it != open_.end();) {
      if (SDL_GameControllerGetAttached(it->second)) {
        ++it;
      } else {
        SDL_GameControllerClose(it->second);
        it = open_.erase(it);
      }
    }
    const int joysticks = SDL_NumJoysticks();
    // Stops opening once STEAM_INPUT_MAX_COUNT controllers are open, so later joysticks stay
    // closed until a slot frees.
    for (int i = 0; i < joysticks && static_cast<int>(open_.size()) < STEAM_INPUT_MAX_COUNT; ++i) {
      if (!SDL_IsGameController(i)) continue;
      const SDL_JoystickID id = SDL_JoystickGetDeviceInstanceID(i);
      // A negative id marks a device SDL cannot identify; an id already in open_ is an open
      // controller and must not be opened twice.
      if (id < 0 || open_.count(id)) continue;
      if (SDL_GameController* controller = SDL_GameControllerOpen(i)) open_.emplace(id, controller);
    }
    int count = 0;
    for (const auto& entry : open_) {
      if (count == STEAM_INPUT_MAX_COUNT) break;
      // Adding 1 keeps 0 free as "no controller": instance id 0 becomes handle 1, and
      // controllerForHandle subtracts it again.
      handles[count++] = static_cast<InputHandle_t>(entry.first) + 1;
    }
    return count;
  }

  void RunFrame() override {
    // Refreshes the button and axis states the Get*ActionData calls read.
    if (initialised_) SDL_GameControllerUpdate();
  }

  InputActionSetHandle_t GetActionSetHandle(const char* name) override { return setNames_.handle(name); }
  InputDigitalActionHandle_t GetDigitalActionHandle(const char* name) override {
    return digitalNames_.handle(name);
  }
  InputAnalogActionHandle_t GetAnalogActionHandle(const char* name) override {
    return analogNames_.handle(name);
  }

  // The controller argument is ignored: one set is active for every controller. Until a set is
  // activated activeSet_ is 0, so every action reads as inactive.
  void ActivateActionSet(InputHandle_t, InputActionSetHandle_t set) override { activeSet_ = set; }

  InputDigitalActionData_t GetDigitalActionData(InputHandle_t controller,
                                                InputDigitalActionHandle_t action) override {
    InputDigitalActionData_t data;
    SDL_GameController* pad = controllerForHandle(controller);
    const SDL_GameControllerButton* button = digitalBinding(activeSet_, action);
    // An unknown controller or an action not bound in the active set returns the default record,
    // inactive and released.
    if (!pad || !button) return data;
    data.bActive = true;
    data.bState = SDL_GameControllerGetButton(pad, *button) != 0;
    return data;
  }

  InputAnalogActionData_t GetAnalogActionData(InputHandle_t controller,
                                              InputAnalogActionHandle_t action) override {
    InputAnalogActionData_t data;
    SDL_GameController* pad = controllerForHandle(controller);
    const BoundSet* set = boundSet(activeSet_);
    const std::string* name = analogNames_.name(action);
    if (!pad || !set || !name) return data;
    // Bound actions whose name is absent from the active set stay inactive with x and y 0.
    auto found = set->analog.find(*name);
    if (found == set->analog.end()) return data;
    double x = 0.0, y = 0.0;
    switch (found->second) {
      case AnalogSource::LeftStick:
        x = axisValue(pad, SDL_CONTROLLER_AXIS_LEFTX);
        // SDL's stick y grows downward; negating it gives the y-up reading, so a stick pushed
        // fully up reads y = 1.
        y = 0.0 - axisValue(pad, SDL_CONTROLLER_AXIS_LEFTY);
        break;
      case AnalogSource::RightStick:
        x = axisValue(pad, SDL_CONTROLLER_AXIS_RIGHTX);
        y = 0.0 - axisValue(pad, SDL_CONTROLLER_AXIS_RIGHTY);
        break;
      // SDL's trigger axes only go from 0 to 32767, so a trigger reads x in [0, 1] and y stays 0.
      case AnalogSource::LeftTrigger: x = axisValue(pad, SDL_CONTROLLER_AXIS_TRIGGERLEFT); break;
      case AnalogSource::RightTrigger: x = axisValue(pad, SDL_CONTROLLER_AXIS_TRIGGERRIGHT); break;
    }
    data.x = static_cast<float>(x);
    data.y = static_cast<float>(y);
    data.bActive = true;
    return data;
  }

  // Unlike the data calls this uses the set passed in, not the active one; it writes at most one
  // origin.
  int GetDigitalActionOrigins(InputHandle_t controller, InputActionSetHandle_t set,
                              InputDigitalActionHandle_t action, int* origins) override {
    const SDL_GameControllerButton* button = digitalBinding(set, action);
    if (!controllerForHandle(controller) || !button) return 0;
    // The origin is the SDL button's enum value, which GetGlyphPNGForActionOrigin casts back to a
    // button.
    origins[0] = static_cast<int>(*button);
    return 1;
  }

  const char* GetGlyphPNGForActionOrigin(int origin, int, uint32_t) override {
    const char* name = SDL_GameControllerGetStringForButton(static_cast<SDL_GameControllerButton>(origin));
    if (!name) return nullptr;
    // The returned pointer points into glyphPath_, so it stays valid only until the next call.
    glyphPath_ = controllerGlyphPath(name);
    return glyphPath_.c_str();
  }

  bool ShowBindingPanel(InputHandle_t) override { return false; }

 private:
  // Read problems are logged and skipped entry by entry: a non-object set, a non-string value or
  // an unknown button or source name drops just that entry.
  void loadBindings() {
    const std::string path = getResourcePath("storefront/controllerActions.json");
    const std::string text = getFileContents(path);
    rapidjson::Document document;
    document.Parse(text.data(), text.size());
    if (document.HasParseError() || !document.IsObject()) {
      VXLog("ERROR:Controller bindings %s could not be read", path);
      return;
    }
    for (auto set = document.MemberBegin(); set != document.MemberEnd(); ++set) {
      if (!set->value.IsObject()) continue;
      // operator[] creates the set's entry even when none of its actions turn out valid, so such a
      // set exists with no bindings.
      BoundSet& bound = sets_[set->name.GetString()];
      if (set->value.HasMember("digital") && set->value["digital"].IsObject()) {
        for (const auto& action : set->value["digital"].GetObject()) {
          if (!action.value.IsString()) continue;
          const SDL_GameControllerButton button = SDL_GameControllerGetButtonFromString(action.value.GetString());
          if (button == SDL_CONTROLLER_BUTTON_INVALID) {
            VXLog("ERROR:Controller bindings: unknown button %s", action.value.GetString());
            continue;
          }
          // A name repeated within the same set ends up with the binding read last.
          bound.digital[action.name.GetString()] = button;
        }
      }
      if (set->value.HasMember("analog") && set->value["analog"].IsObject()) {
        for (const auto& action : set->value["analog"].GetObject()) {
          AnalogSource source;
          if (!action.value.IsString() || !analogSourceForName(action.value.GetString(), source)) {
            VXLog("ERROR:Controller bindings: unknown analog source for %s", action.name.GetString());
            continue;
          }
          bound.analog[action.name.GetString()] = source;
        }
      }
    }
  }

  // Inverse of the +1 in GetConnectedControllers; handle 0 has no controller, and a handle for a
  // detached, closed controller is no longer found.
  SDL_GameController* controllerForHandle(InputHandle_t handle) const {
    if (handle == 0) return nullptr;
    auto found = open_.find(static_cast<SDL_JoystickID>(handle - 1));
    return found == open_.end() ? nullptr : found->second;
  }
  const BoundSet* boundSet(InputActionSetHandle_t set) const {
    const std::string* name = setNames_.name(set);
    if (!name) return nullptr;
    auto found = sets_.find(*name);
    return found == sets_.end() ? nullptr : &found->second;
  }
  const SDL_GameControllerButton* digitalBinding(InputActionSetHandle_t set,
                                                 InputDigitalActionHandle_t action) const {
    const BoundSet* bound = boundSet(set);
    const std::string* name = digitalNames_.name(action);
    if (!bound || !name) return nullptr;
    auto found = bound->digital.find(*name);
    return found == bound->digital.end() ? nullptr : &found->second;
  }

  bool initialised_ = false;
  // The open controllers by SDL instance id; entries are closed and removed in
  // GetConnectedControllers once SDL reports them detached.
  std::map<SDL_JoystickID, SDL_GameController*> open_;
  // Bindings by set name, filled once by loadBindings.
  std::map<std::string, BoundSet> sets_;
  HandleNames setNames_, digitalNames_, analogNames_;
  InputActionSetHandle_t activeSet_ = 0;
  // Storage for the last glyph path handed out as a C string.
  std::string glyphPath_;
};

}  // namespace

ISteamInput& sdlInput() {
  // A function-local static, built on its first call and shared by every caller for the rest of
  // the process.
  static SDLInput input;
  return input;
}

std::string controllerGlyphPath(const std::string& buttonName) {
  return getResourcePath("img/controllerGlyphs/" + buttonName + ".png");
}

}  // namespace local_storefront
