#pragma once
// Message boxes go through one replaceable hook: under a display server nobody watches (tests,
// CI) a real message box would block, so tests install their own.
//
// The default box is drawn with Xlib in the calling thread, on a display connection of its own,
// and blocks that thread until the player closes it: its "OK" button (a click, or Return, Space
// or Escape) or the window's close button. It is a window of the calling process, not a helper
// program, so it goes with the process however the process ends. Its title is also the first
// line of its text, because without a window manager no title bar shows it. It needs only the X
// server's core font "fixed". Where no X display can be opened, SDL's simple message box shows
// the same text; where that fails too, the title and message go to standard error.

#include <functional>
#include <string>

namespace platform {

enum class MessageBoxKind { Error, Warning, Information };

using MessageBoxHook =
    std::function<void(MessageBoxKind kind, const std::string& title, const std::string& message)>;

// Shows a simple message box (the default box above, unless a hook is set) and returns when it is
// dismissed.
void showMessageBox(MessageBoxKind kind, const std::string& title, const std::string& message);
// Replaces the hook; an empty hook restores the default box.
void setMessageBoxHook(MessageBoxHook hook);

}  // namespace platform
