#include "platform/MessageBox.h"

#include <SDL2/SDL_messagebox.h>

#include <mutex>

namespace platform {
namespace {
std::mutex hookMutex;
MessageBoxHook& currentHook() {
  static MessageBoxHook hook;
  return hook;
}
}  // namespace

void showMessageBox(MessageBoxKind kind, const std::string& title, const std::string& message) {
  MessageBoxHook hook;
  {
    std::lock_guard lock(hookMutex);
    hook = currentHook();
  }
  if (hook) {
    hook(kind, title, message);
    return;
  }
  Uint32 flags = SDL_MESSAGEBOX_ERROR;
  if (kind == MessageBoxKind::Warning) flags = SDL_MESSAGEBOX_WARNING;
  if (kind == MessageBoxKind::Information) flags = SDL_MESSAGEBOX_INFORMATION;
  SDL_ShowSimpleMessageBox(flags, title.c_str(), message.c_str(), nullptr);
}

void setMessageBoxHook(MessageBoxHook hook) {
  std::lock_guard lock(hookMutex);
  currentHook() = std::move(hook);
}

}  // namespace platform
