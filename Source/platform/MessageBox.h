#pragma once
// Message boxes go through one replaceable hook: under a display server nobody watches (tests,
// CI) a real message box would block, so tests install their own.

#include <functional>
#include <string>

namespace platform {

enum class MessageBoxKind { Error, Warning, Information };

using MessageBoxHook =
    std::function<void(MessageBoxKind kind, const std::string& title, const std::string& message)>;

// Shows a simple message box (SDL's by default) and returns when it is dismissed.
void showMessageBox(MessageBoxKind kind, const std::string& title, const std::string& message);
// Replaces the hook; an empty hook restores SDL's message box.
void setMessageBoxHook(MessageBoxHook hook);

}  // namespace platform
