/*
 * Frees the payloads of the two message queues by their codes, and tears down a client world
 * record that was never taken over. Each free function deletes the payload through the type its
 * code fixes and then nulls the pointer, so freeing the same message twice does nothing. Call and
 * result records go through freePendingFunctionCall, which abandons a callback owned by another
 * thread instead of releasing it there.
 */
#include "logic/LogicMessages.h"

#include <thread>
#include <utility>

#include "logic/ClientWorldInterface.h"
#include "logic/ParticleManagerInterface.h"
#include "objects/Physics.h"

namespace {

// T must be the type the message's code fixes; deleting through any other type is undefined.
template <class T>
void deletePayload(LogicThreadMessage& message) {
  delete static_cast<T*>(message.payload);
  message.payload = nullptr;
}

void freeCallPayload(LogicThreadMessage& message) {
  // A null payload becomes an empty pointer, which freePendingFunctionCall ignores.
  freePendingFunctionCall(std::unique_ptr<PendingFunctionCall>(static_cast<PendingFunctionCall*>(message.payload)));
  message.payload = nullptr;
}

void freeResultPayload(LogicThreadMessage& message) {
  std::unique_ptr<FunctionCallResult> result(static_cast<FunctionCallResult*>(message.payload));
  message.payload = nullptr;
  // Only the inner call record needs the thread check; the result's string goes with the result.
  if (result) freePendingFunctionCall(std::move(result->call));
}

}  // namespace

ClientWorldStart::ClientWorldStart() = default;

ClientWorldStart::~ClientWorldStart() {
  // The terrain before the manager, the manager (which takes its bodies out of the physics world)
  // before the physics world.
  terrain.reset();
  objects.reset();
  physics.reset();
  particles.reset();
}

void freePendingFunctionCall(std::unique_ptr<PendingFunctionCall> call) {
  if (!call) return;
  // On the owning thread, reset releases the callback together with the record.
  if (call->callback && call->callback->ownerThread() != std::this_thread::get_id()) call->callback->abandon();
  call.reset();
}

// Codes with no payload fall to the default case, as do unknown codes.
void freeLogicInputPayload(LogicThreadMessage& message) {
  if (!message.payload) return;
  switch (message.type) {
    case LOGIC_INPUT_UPDATE:
      deletePayload<LogicFrameInput>(message);
      break;
    case LOGIC_INPUT_DOWNLOAD_SERVER_FILES:
      deletePayload<std::vector<ModNameAndVersion>>(message);
      break;
    case LOGIC_INPUT_INITIALIZE:
      deletePayload<ClientWorldStart>(message);
      break;
    case LOGIC_INPUT_CALL_SERVER_FUNCTION:
    case LOGIC_INPUT_CALL_LOGIC_THREAD_FUNCTION:
      freeCallPayload(message);
      break;
    case LOGIC_INPUT_MAIN_THREAD_FUNCTION_RESULT:
      freeResultPayload(message);
      break;
    default:
      break;
  }
}

void freeLogicOutputPayload(LogicThreadMessage& message) {
  if (!message.payload) return;
  switch (message.type) {
    case LOGIC_OUTPUT_WORLD_INFO:
      deletePayload<ClientWorldInfo>(message);
      break;
    case LOGIC_OUTPUT_LOAD_STATE:
      deletePayload<LoadStateUpdate>(message);
      break;
    case LOGIC_OUTPUT_WORLD_TIME:
      deletePayload<WorldTimeUpdate>(message);
      break;
    case LOGIC_OUTPUT_CALL_MAIN_THREAD_FUNCTION:
      freeCallPayload(message);
      break;
    case LOGIC_OUTPUT_LOGIC_THREAD_FUNCTION_RESULT:
    case LOGIC_OUTPUT_SERVER_FUNCTION_RESULT:
      freeResultPayload(message);
      break;
    case LOGIC_OUTPUT_DISCONNECTED:
      deletePayload<uint8_t>(message);
      break;
    case LOGIC_OUTPUT_ANIMATION_CHANGES:
      deletePayload<AnimationChangeBatch>(message);
      break;
    case LOGIC_OUTPUT_JOIN_REFUSED:
      deletePayload<JoinRefusal>(message);
      break;
    default:
      break;
  }
}
