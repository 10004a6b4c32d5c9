#pragma once
// The storefront's controller layer ("SteamInput006") of our local stand-in, over SDL's
// game-controller API.
//
// - Init starts SDL's game-controller subsystem, with background joystick events allowed so that
//   controllers keep reporting while the window lacks the focus.
// - GetConnectedControllers opens every joystick SDL reports as a game controller (at most 16)
//   and closes those that were detached; a controller's handle is its SDL instance id + 1.
// - RunFrame updates SDL's controllers.
// - Handles of action sets and actions are non-zero and stable per name for the run.
// - The bindings come from the resource file "storefront/controllerActions.json":
//     { "<set name>": { "digital": { "<action>": "<SDL button name>" },
//                       "analog":  { "<action>": "leftstick" | "rightstick" |
//                                                 "lefttrigger" | "righttrigger" } } }
//   An action is active when it is bound in the activated set. Sticks read in [-1, 1] with y up;
//   triggers read x in [0, 1] and y 0. A digital action's one origin is its SDL button, whose
//   glyph is the resource "img/controllerGlyphs/<button name>.png". There is no binding panel.
//
// Main thread only.

#include <string>

#include "app/storefront/SteamAPI.h"

namespace local_storefront {

// The stand-in's input interface (one for the process).
ISteamInput& sdlInput();
// The resource path of the glyph image of an SDL button name.
std::string controllerGlyphPath(const std::string& buttonName);

}  // namespace local_storefront
