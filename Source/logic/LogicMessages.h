#pragma once
// The messages between the main thread and the logic thread.
//
// Both directions are a ThreadSafeQueue<LogicThreadMessage>: the main thread is the only producer
// of the input queue and the only consumer of the output queue, the logic thread the other way
// round. A message is a type code and a pointer to a heap payload whose type the code fixes (null
// where a code carries none). Pushing hands the payload over: the sender no longer touches it and
// the receiver frees it after handling, unless a code says otherwise.

#include <cstdint>

// Main thread to logic thread.
enum LogicInputType : uint8_t {
  LOGIC_INPUT_UPDATE = 0,
  LOGIC_INPUT_DOWNLOAD_SERVER_FILES = 1,
  LOGIC_INPUT_INITIALIZE = 2,
  LOGIC_INPUT_CALL_SERVER_FUNCTION = 3,
  LOGIC_INPUT_CALL_LOGIC_THREAD_FUNCTION = 4,
  LOGIC_INPUT_MAIN_THREAD_FUNCTION_RESULT = 5,
  LOGIC_INPUT_ALLOW_LAN_CONNECTIONS = 6,
  LOGIC_INPUT_DISALLOW_LAN_CONNECTIONS = 7,
  LOGIC_INPUT_SHUTDOWN = 8,  // always the last message
};

// Logic thread to main thread.
enum LogicOutputType : uint8_t {
  LOGIC_OUTPUT_WORLD_INFO = 0,
  LOGIC_OUTPUT_LOAD_STATE = 1,
  LOGIC_OUTPUT_READY_TO_LOAD_WORLD = 2,
  LOGIC_OUTPUT_READY_TO_DISPLAY_WORLD = 3,
  LOGIC_OUTPUT_WORLD_TIME = 4,
  LOGIC_OUTPUT_CALL_MAIN_THREAD_FUNCTION = 5,
  LOGIC_OUTPUT_LOGIC_THREAD_FUNCTION_RESULT = 6,
  // Payload: one byte made with `new uint8_t`, the network connection's disconnect code (1); the
  // receiver deletes it.
  LOGIC_OUTPUT_DISCONNECTED = 7,
  LOGIC_OUTPUT_SERVER_FUNCTION_RESULT = 8,
  LOGIC_OUTPUT_ANIMATION_CHANGES = 9,
  LOGIC_OUTPUT_SERVER_SIGNAL = 10,
};

struct LogicThreadMessage {
  uint8_t type = 0;
  void* payload = nullptr;
};
