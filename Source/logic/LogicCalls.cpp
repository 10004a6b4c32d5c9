// Script functions called across threads: the logic thread runs what the main thread and the
// server call on it, forwards the main thread's server calls and matches their answers, and posts
// its own scripts' calls to the main thread. Arguments and results cross as serialised values; a
// callback is called and released only on the thread whose Lua state made it.
#include <climits>
#include <utility>

#include "foundation/Log.h"
#include "logic/Logic.h"
#include "scripting/LuaSerialization.h"
#include "scripting/VXLuaEnvironment.h"

namespace {

void registerFunction(std::map<std::string, std::unique_ptr<VXLuaRef>>& functions, const std::string& name,
                      const LuaRef& function) {
  // Nil or false keeps what is registered under the name.
  if (function.isNilOrFalse()) return;
  functions[name] = std::make_unique<VXLuaRef>(function);
}

}  // namespace

LuaRef Logic::runRegisteredFunction(VXLuaRef& function, const std::string& serializedArgument) {
  LuaRef argument(luaEnvironment->state());
  // A text that does not decode is logged by the decoder and passes as nil.
  if (!serializedArgument.empty()) deserializeLuaValue(argument, serializedArgument);
  return VXLuaRefCall(function, argument);
}

void Logic::registerLogicThreadLocalFunction(const std::string& name, const LuaRef& function) {
  registerFunction(localFunctions, name, function);
}

void Logic::registerLogicThreadNetFunction(const std::string& name, const LuaRef& function) {
  registerFunction(netFunctions, name, function);
}

void Logic::callMainThreadFunction(const std::string& name, const LuaRef& argument, const LuaRef& callback) {
  auto call = std::make_unique<PendingFunctionCall>();
  call->functionName = name;
  if (!argument.isNilOrFalse()) call->serializedArgument = serializeLuaValue(argument);
  if (!callback.isNilOrFalse()) call->callback = std::make_unique<VXLuaRef>(callback);
  postOutput(LOGIC_OUTPUT_CALL_MAIN_THREAD_FUNCTION, call.release());
}

void Logic::callServerFunction(const std::string& name, const LuaRef& argument, const LuaRef& callback) {
  if (!callback.isNilOrFalse()) VXLog("callbacks not yet implemented in callServerFunction");
  FunctionCallRequest request;
  request.functionName = name;
  if (!argument.isNil()) request.serializedArgument = serializeLuaValue(argument);
  request.wantsResponse = false;
  const std::string body = encodeFunctionCallRequest(request);
  sendToServer(CLIENT_DATA_TYPE_CALL_SERVER_FUNCTION, body.data(), body.size());
}

void Logic::handleCallMessage(LogicThreadMessage& message) {
  switch (message.type) {
    case LOGIC_INPUT_CALL_SERVER_FUNCTION: {
      std::unique_ptr<PendingFunctionCall> call(static_cast<PendingFunctionCall*>(message.payload));
      message.payload = nullptr;
      if (call) forwardServerCall(std::move(call));
      break;
    }
    case LOGIC_INPUT_CALL_LOGIC_THREAD_FUNCTION: {
      std::unique_ptr<PendingFunctionCall> call(static_cast<PendingFunctionCall*>(message.payload));
      message.payload = nullptr;
      if (call) callLogicThreadFunction(std::move(call));
      break;
    }
    case LOGIC_INPUT_MAIN_THREAD_FUNCTION_RESULT: {
      std::unique_ptr<FunctionCallResult> result(static_cast<FunctionCallResult*>(message.payload));
      message.payload = nullptr;
      if (result) mainThreadFunctionReturned(std::move(result));
      break;
    }
    default:
      break;
  }
}

int32_t Logic::takeServerCallID() {
  // Wraps to 0 after the largest id and passes over ids whose calls still wait.
  int32_t id = nextServerCallID;
  while (pendingServerCalls.count(id)) id = id == INT32_MAX ? 0 : id + 1;
  nextServerCallID = id == INT32_MAX ? 0 : id + 1;
  return id;
}

void Logic::forwardServerCall(std::unique_ptr<PendingFunctionCall> call) {
  FunctionCallRequest request;
  request.functionName = call->functionName;
  request.serializedArgument = call->serializedArgument;
  request.wantsResponse = call->callback != nullptr;
  if (call->callback) {
    call->callID = takeServerCallID();
    request.callID = call->callID;
    pendingServerCalls[call->callID] = std::move(call);
  }
  const std::string body = encodeFunctionCallRequest(request);
  sendToServer(CLIENT_DATA_TYPE_CALL_SERVER_FUNCTION, body.data(), body.size());
  // A call without a callback is done with here (its record has nothing of a Lua state).
}

void Logic::callLogicThreadFunction(std::unique_ptr<PendingFunctionCall> call) {
  auto found = localFunctions.find(call->functionName);
  if (found == localFunctions.end()) {
    VXLog("ERROR:Main thread attempting to call unregistered logic thread function named:%s", call->functionName);
    // Its callback is the main thread's: abandoned here, never released on this thread.
    freePendingFunctionCall(std::move(call));
    return;
  }
  LuaRef result(luaEnvironment->state());
  try {
    result = runRegisteredFunction(*found->second, call->serializedArgument);
  } catch (...) {
    freePendingFunctionCall(std::move(call));
    throw;
  }
  if (!call->callback) return;
  auto* answer = new FunctionCallResult;
  if (!result.isNilOrFalse()) answer->serializedResult = serializeLuaValue(result);
  answer->call = std::move(call);
  postOutput(LOGIC_OUTPUT_LOGIC_THREAD_FUNCTION_RESULT, answer);
}

void Logic::mainThreadFunctionReturned(std::unique_ptr<FunctionCallResult> result) {
  std::unique_ptr<PendingFunctionCall> call = std::move(result->call);
  if (!call || !call->callback) return;
  // The callback is this thread's: called here and released with the record.
  VXLuaRef& callback = *call->callback;
  if (result->serializedResult.empty()) {
    VXLuaRefCall(callback);
    return;
  }
  LuaRef value(luaEnvironment->state());
  deserializeLuaValue(value, result->serializedResult);
  VXLuaRefCall(callback, value);
}

FunctionCallResponse Logic::callNetFunction(const FunctionCallRequest& request) {
  FunctionCallResponse response;
  response.callID = request.callID;
  auto found = netFunctions.find(request.functionName);
  if (found == netFunctions.end()) {
    VXLog("ERROR:Server attempting to call unregistered function on client logic thread named:%s",
          request.functionName);
    return response;
  }
  LuaRef result = runRegisteredFunction(*found->second, request.serializedArgument);
  if (request.wantsResponse && !result.isNil()) response.serializedResult = serializeLuaValue(result);
  return response;
}
