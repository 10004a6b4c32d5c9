// The script classes of the audio system: "VXAudio" and the sound classes. None has a Lua
// constructor; sounds reach the scripts as pointers from the load functions and are never
// deleted by the garbage collector.
#include "render/VXAudio.h"
#include "render/VXSound.h"
#include "scripting/VXLuaRef.h"
#include "scripting/bind/Bind.h"

namespace {

// Raw Lua function: it reads the VXAudio self from the stack and leaves exactly one result, the
// path of the queued or playing song as a string, or nil when queuedOrPlayingSong returns null.
int getQueuedOrPlayingSong(lua_State* L) {
  auto* audio = static_cast<VXAudio*>(vxbind::getSelf(L, vxbind::classInfo<VXAudio>()));
  if (const std::string* path = audio->queuedOrPlayingSong()) {
    // Pushed with its explicit length, so the Lua string keeps the whole path, including any
    // embedded zero bytes.
    lua_pushlstring(L, path->data(), path->size());
  } else {
    lua_pushnil(L);
  }
  // One value is pushed on either branch.
  return 1;
}

using CompletionCallback = LuaCallbackProperty<VXSound, &VXSound::completionCallback>;

}  // namespace

// Registers the audio classes in the global namespace. VXSound is registered before VXSound2D,
// VXSound3D and VXSong, which name it as their base, so each sound class also has the shared
// functions and the completionCallback property. Each derived class adds its own "play", and only
// VXSound3D adds "setPos".
void registerAudioClasses(lua_State* L) {
  // Each beginClass or deriveClass is closed by endClass before the next class begins.
  vxbind::getGlobalNamespace(L)
      .beginClass<VXAudio>("VXAudio")
      .addProperty("overallVolume", &VXAudio::getOverallVolume, &VXAudio::setOverallVolume)
      .addProperty("musicVolume", &VXAudio::getMusicVolume, &VXAudio::setMusicVolume)
      .addProperty("soundVolume", &VXAudio::getSoundVolume, &VXAudio::setSoundVolume)
      .addFunction("loadSound2D", &VXAudio::loadSound2D)
      .addFunction("loadSound3D", &VXAudio::loadSound3D)
      .addFunction("loadSong", &VXAudio::loadSong)
      .addFunction("getQueuedOrPlayingSong", &getQueuedOrPlayingSong)
      .addFunction("fadeOutAnyCurrentSong", &VXAudio::fadeOutAnyCurrentSong)
      .endClass()
      .beginClass<VXSound>("VXSound")
      .addFunction("setLooping", &VXSound::setLooping)
      .addFunction("stop", &VXSound::stop)
      .addFunction("setPaused", &VXSound::setPaused)
      .addFunction("setPitch", &VXSound::setPitch)
      .addFunction("setLowPassFilter", &VXSound::setLowPassFilter)
      .addFunction("setVolume", &VXSound::setVolume)
      .addFunction("setPriority", &VXSound::setPriority)
      .addProperty("completionCallback", &CompletionCallback::get, &CompletionCallback::set)
      .endClass()
      .deriveClass<VXSound2D, VXSound>("VXSound2D")
      .addFunction("play", &VXSound2D::play)
      .endClass()
      .deriveClass<VXSound3D, VXSound>("VXSound3D")
      .addFunction("play", &VXSound3D::play)
      .addFunction("setPos", &VXSound3D::setPos)
      .endClass()
      .deriveClass<VXSong, VXSound>("VXSong")
      .addFunction("play", &VXSong::play)
      .endClass();
}
