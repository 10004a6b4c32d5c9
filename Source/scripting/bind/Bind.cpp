#include "scripting/bind/Bind.h"

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>

namespace vxbind {

namespace {

// Addresses used as light-userdata keys in class metatables and the registry.
char kInfoKey, kMethodsKey, kGettersKey, kSettersKey, kParentKey, kStaticsKey, kMainThreadKey;
char kGcKey, kNewIndexKey, kToStringKey, kEqKey;
// Each class's lookup cache (in its metatable), the registry's set of them, and whether any holds
// an entry.
char kLookupCacheKey, kLookupCachesKey, kLookupCachesFilledKey;
// The state's makers of Lua-side __index functions and member readers (or false where the state
// lacks what they need), and the registry's set of every class's reader table.
char kIndexMakersKey, kReaderTablesKey;

// The start of every object userdata. `info` is the class whose metatable the userdata carries,
// for the lean member read (it checks the receiver without asking Lua for its metatable).
struct UserdataHeader {
  void* object;
  void (*destroy)(void*);
  const ClassInfo* info;
};

size_t storageOffset(size_t align) {
  size_t offset = sizeof(UserdataHeader);
  if (align < alignof(UserdataHeader)) align = alignof(UserdataHeader);
  return (offset + align - 1) / align * align;
}

// The class of a bound userdata whose Lua type the caller read already, or null for any other value.
const ClassInfo* boundClassOfType(lua_State* L, int index, int type) {
  if (type != LUA_TUSERDATA || !lua_getmetatable(L, index)) return nullptr;
  lua_pushlightuserdata(L, &kInfoKey);
  lua_rawget(L, -2);
  const ClassInfo* info = static_cast<const ClassInfo*>(lua_touserdata(L, -1));
  lua_pop(L, 2);
  return info;
}

// The class of a bound userdata, or null for any other value.
const ClassInfo* boundClassAt(lua_State* L, int index) { return boundClassOfType(L, index, lua_type(L, index)); }

UserdataHeader* headerAt(lua_State* L, int index) {
  return static_cast<UserdataHeader*>(lua_touserdata(L, index));
}

// A stack index after `pushed` more values (pseudo-indices stay as they are).
int relative(int index, int pushed) {
  return index < 0 && index > LUA_REGISTRYINDEX ? index - pushed : index;
}

void rawGetKey(lua_State* L, int table, void* key) {
  lua_pushlightuserdata(L, key);
  lua_rawget(L, relative(table, 1));
}

void rawSetKey(lua_State* L, int table, void* key) {  // value on top, popped
  lua_pushlightuserdata(L, key);
  lua_insert(L, -2);
  lua_rawset(L, relative(table, 1));
}

int runDirectGetter(lua_State* L, const detail::DirectGetter& getter);

// LuaJIT aligns a userdata block to 8 bytes only, and the getter record needs more: the record
// sits at the first suitably aligned address of a block one alignment larger than itself.
constexpr size_t kDirectGetterBlock = sizeof(detail::DirectGetter) + alignof(detail::DirectGetter);
detail::DirectGetter* alignedDirectGetter(void* block) {
  size_t space = kDirectGetterBlock;
  return static_cast<detail::DirectGetter*>(
      std::align(alignof(detail::DirectGetter), sizeof(detail::DirectGetter), block, space));
}
const detail::DirectGetter& directGetterAt(lua_State* L, int index) {
  return *alignedDirectGetter(lua_touserdata(L, index));
}

// Records `key` (a stack index) -> the value on top (popped) in the lookup cache at `cache`.
void cacheLookup(lua_State* L, int cache, int key) {
  lua_pushvalue(L, key);
  lua_insert(L, -2);
  lua_rawset(L, cache);
  lua_pushboolean(L, 1);
  rawSetKey(L, LUA_REGISTRYINDEX, &kLookupCachesFilledKey);
}

// A key's identity for the member table below: the address of a string's one interned copy (as
// long as the string lives, the same name gives the same address), null for nil, booleans and
// numbers. Tables, functions and other objects give addresses of their own, which no live name
// shares; only a light userdata made to hold a name's very address would pass for that name.
const void* memberKey(lua_State* L, int index) { return lua_topointer(L, index); }

// Beside each class's lookup cache (a Lua table, for every key and member kind), a small table of
// the members read most plainly, found with one hashed probe on the key's address: the class's
// own data members of numbers, booleans and enums (read from the receiver without a Lua call) and
// methods (held at `method` in the member table's method list, a Lua table). Entries are added
// when the walk finds a member for a string key; every name held is also a key of the lookup
// cache, which keeps the string and the getter record alive. Emptied with the lookup caches.
struct MemberTable {
  static constexpr uint32_t kSlots = 64;
  static constexpr uint32_t kProbes = 8;
  struct Entry {
    const void* key;
    const detail::DirectGetter* getter;  // a data member; null for a method
    int method;
  };
  const ClassInfo* info;  // the class whose __index holds the table
  int methodCount;
  Entry entries[kSlots];

  static uint32_t home(const void* key) {
    return static_cast<uint32_t>((reinterpret_cast<uintptr_t>(key) * 0x9E3779B97F4A7C15ull) >> 58);
  }
  const Entry* find(const void* key) const {
    if (!key) return nullptr;
    for (uint32_t probe = 0, slot = home(key); probe < kProbes; ++probe, slot = (slot + 1) % kSlots) {
      if (entries[slot].key == key) return &entries[slot];
      if (!entries[slot].key) return nullptr;
    }
    return nullptr;
  }
  // A free slot for `key` (not held yet), or null when its probes are all taken.
  Entry* freeSlot(const void* key) {
    for (uint32_t probe = 0, slot = home(key); probe < kProbes; ++probe, slot = (slot + 1) % kSlots) {
      if (!entries[slot].key) return &entries[slot];
    }
    return nullptr;
  }
  void clear() {
    methodCount = 0;
    for (Entry& entry : entries) entry = Entry{nullptr, nullptr, 0};
  }
};
static_assert(std::is_trivially_copyable_v<MemberTable>);

// The upvalues of a class's C __index.
constexpr int kLookupCacheUpvalue = 1;
constexpr int kMemberTableUpvalue = 2;
constexpr int kMethodListUpvalue = 3;
constexpr int kReaderTableUpvalue = 4;  // nil where the class's __index is the C function itself

// Where the state allows it (the base library's type and getmetatable, LuaJIT's FFI), a class's
// __index is a Lua function in front of the C one, so that a script's read of a plain data member
// stays inside Lua, where the JIT compiler can follow it, instead of a call into C. It reads a
// member found in the class's reader table (name -> reader, filled by the C __index as the walk
// finds the class's own data members of numbers and booleans) straight from the object, after the
// checks of the C path's short read: a full userdata (not a light one) carrying this very
// metatable, whose header names this class and holds an object. (The C path also checks the
// userdata's size, which Lua cannot see; only the debug library can give the metatable to a
// userdata the binding did not make.) A method found before comes from the lookup cache. Anything
// else, and every error, is the C __index's, reached by a tail call so that it runs in the frame
// Lua made for the metamethod: its messages name the same function and script line as before.
// The FFI and the base functions are the chunk's own upvalues, taken before any script ran; mod
// scripts reach nothing new through them. Compiled, a read is a few loads; interpreted (the
// compiler switched off with jit.off), the FFI makes it several times dearer than the C path.
constexpr char kIndexMakersChunk[] = R"lua(
local type, getmetatable, cast, typeof = ...
-- No const in these types: the engine changes these fields between reads, and nothing may let
-- the compiler take them for read-only memory.
local headerOf = typeof("char **")  -- object, destructor, class
local pointerTo = { typeof("double *"), typeof("float *"), typeof("int32_t *"), typeof("uint32_t *"),
                    typeof("bool *") }
local function makeIndex(metatable, class, readers, lookups, walk, light)
  class = cast("char *", class)
  return function(object, key)
    local read = readers[key]
    -- A light userdata passes for a full one here unless every light userdata carries this
    -- metatable (the debug library can give them one): then each read takes the checked path.
    if read and type(object) == "userdata" and getmetatable(object) == metatable
        and getmetatable(light) ~= metatable then
      local header = cast(headerOf, object)
      local self = header[0]
      if self ~= nil and header[2] == class then return read(self) end
    end
    local method = lookups[key]
    if type(method) == "function" then return method end
    return walk(object, key)
  end
end
local function makeReader(kind, offset)
  local pointer = pointerTo[kind]
  return function(self) return cast(pointer, self + offset)[0] end
end
return makeIndex, makeReader
)lua";
// The reader kinds of the chunk's pointerTo, in its order.
static_assert(static_cast<int>(detail::PlainKind::kDouble) == 1 && static_cast<int>(detail::PlainKind::kFloat) == 2 &&
              static_cast<int>(detail::PlainKind::kInt32) == 3 && static_cast<int>(detail::PlainKind::kUInt32) == 4 &&
              static_cast<int>(detail::PlainKind::kBool) == 5);

// Pushes the state's LuaJIT FFI module, loading it as require would; false (nothing pushed) where
// the state has none.
bool pushFfiModule(lua_State* L) {
  lua_getfield(L, LUA_REGISTRYINDEX, "_LOADED");
  if (lua_istable(L, -1)) {
    lua_getfield(L, -1, LUA_FFILIBNAME);
    lua_remove(L, -2);
    if (lua_istable(L, -1)) return true;
  }
  lua_pop(L, 1);
  lua_getfield(L, LUA_REGISTRYINDEX, "_PRELOAD");
  if (lua_istable(L, -1)) {
    lua_getfield(L, -1, LUA_FFILIBNAME);
    lua_remove(L, -2);
    if (lua_isfunction(L, -1)) {
      lua_pushstring(L, LUA_FFILIBNAME);
      if (lua_pcall(L, 1, 1, 0) == 0 && lua_istable(L, -1)) return true;
    }
  }
  lua_pop(L, 1);
  return false;
}

// Pushes a global that must be one of the base library's functions; false (nothing pushed) if
// it is not a C function.
bool pushBaseFunction(lua_State* L, const char* name) {
  lua_getfield(L, LUA_GLOBALSINDEX, name);
  if (lua_iscfunction(L, -1)) return true;
  lua_pop(L, 1);
  return false;
}

// The state's makers table (in the registry): [1] the makeReader of the chunk's first run, which
// makes the readers of every class, [2..5] the values the chunk runs with (type, getmetatable,
// cast, typeof).

// Runs the chunk anew with the values of the makers table at `makers`: pushes a makeIndex and a
// makeReader of prototypes of their own, or nothing (false). Each class's __index comes from a
// run of its own: the compiler specialises a trace to a function's closure only while few
// closures of its prototype exist, and with one per class it can take the class's metatable,
// reader table and pointer types as constants.
bool runIndexMakersChunk(lua_State* L, int makers) {
  const int top = lua_gettop(L);
  if (luaL_loadbuffer(L, kIndexMakersChunk, sizeof kIndexMakersChunk - 1, "=[bound class index]") != 0) {
    lua_settop(L, top);
    return false;
  }
  for (int i = 2; i <= 5; ++i) lua_rawgeti(L, makers, i);
  if (lua_pcall(L, 4, 2, 0) == 0 && lua_isfunction(L, -2) && lua_isfunction(L, -1)) return true;
  lua_settop(L, top);
  return false;
}

// Pushes the state's makers table, made at the state's first class; false (nothing pushed) where
// the state cannot run the chunk.
bool pushIndexMakers(lua_State* L) {
  rawGetKey(L, LUA_REGISTRYINDEX, &kIndexMakersKey);
  if (lua_istable(L, -1)) return true;
  const bool tried = !lua_isnil(L, -1);
  lua_pop(L, 1);
  if (tried) return false;
  const int top = lua_gettop(L);
  bool made = false;
  if (pushBaseFunction(L, "type") && pushBaseFunction(L, "getmetatable") && pushFfiModule(L)) {
    lua_getfield(L, -1, "cast");
    lua_getfield(L, -2, "typeof");
    lua_remove(L, -3);  // top + 1..4: type, getmetatable, cast, typeof
    if (lua_isfunction(L, -1) && lua_isfunction(L, -2)) {
      lua_createtable(L, 5, 0);
      for (int i = 1; i <= 4; ++i) {
        lua_pushvalue(L, top + i);
        lua_rawseti(L, -2, i + 1);
      }
      lua_replace(L, top + 1);
      lua_settop(L, top + 1);
      made = runIndexMakersChunk(L, top + 1);
      if (made) {
        lua_rawseti(L, top + 1, 1);
        lua_pop(L, 1);
      }
    }
  }
  if (!made) {
    lua_settop(L, top);
    lua_pushboolean(L, 0);
  }
  lua_pushvalue(L, -1);
  rawSetKey(L, LUA_REGISTRYINDEX, &kIndexMakersKey);
  if (made) return true;
  lua_pop(L, 1);
  return false;
}

// Adds the reader of a data member found for the string key at 2 to the reader table of the
// running C __index, where it has one.
void addReader(lua_State* L, const detail::DirectGetter& getter) {
  if (getter.kind == detail::PlainKind::kOther || !lua_istable(L, lua_upvalueindex(kReaderTableUpvalue))) return;
  if (!pushIndexMakers(L)) return;
  lua_rawgeti(L, -1, 1);
  lua_pushinteger(L, static_cast<lua_Integer>(getter.kind));
  lua_pushinteger(L, static_cast<lua_Integer>(getter.offset));
  lua_call(L, 2, 1);
  lua_pushvalue(L, 2);
  lua_insert(L, -2);
  lua_rawset(L, lua_upvalueindex(kReaderTableUpvalue));
  lua_pop(L, 1);
}

MemberTable& memberTableOfIndex(lua_State* L) {
  return *static_cast<MemberTable*>(lua_touserdata(L, lua_upvalueindex(kMemberTableUpvalue)));
}

// The function at `function` (a stack index), a method found for the string key at 2, into the
// member table.
void addMethodEntry(lua_State* L, int function) {
  MemberTable& table = memberTableOfIndex(L);
  const void* key = memberKey(L, 2);
  MemberTable::Entry* entry = key ? table.freeSlot(key) : nullptr;
  if (!entry) return;
  const int method = table.methodCount + 1;
  lua_pushvalue(L, function);
  lua_rawseti(L, lua_upvalueindex(kMethodListUpvalue), method);
  table.methodCount = method;
  *entry = MemberTable::Entry{key, nullptr, method};
}

void addDataMemberEntry(lua_State* L, const detail::DirectGetter& getter) {
  if (!getter.pushFrom) return;
  MemberTable& table = memberTableOfIndex(L);
  const void* key = memberKey(L, 2);
  if (MemberTable::Entry* entry = key ? table.freeSlot(key) : nullptr) *entry = MemberTable::Entry{key, &getter, 0};
  addReader(L, getter);
}

// (object, key, lookup cache) for a key the cache does not hold: methods first, then property
// getters, then the base class. A data member's getter is run here directly; any other getter is
// a Lua function called with the object. What is found goes into the cache: a method or a data
// member's getter record as it is, a getter function inside a table of one element; methods and
// the class's own plain data members also into the member table, those of numbers and booleans
// into the reader table too. Only what the class's own
// objects find is remembered: the __index of one class called by hand with an object of another
// finds that object's member, which the class's own objects may lack.
int indexWalk(lua_State* L) {
  if (!lua_getmetatable(L, 1)) return 0;  // 4: class metatable
  rawGetKey(L, 4, &kInfoKey);
  const bool ownClass = static_cast<const ClassInfo*>(lua_touserdata(L, -1)) == memberTableOfIndex(L).info;
  lua_pop(L, 1);
  const bool stringKey = lua_type(L, 2) == LUA_TSTRING;
  for (int depth = 0; depth < 64; ++depth) {
    rawGetKey(L, 4, &kMethodsKey);  // 5
    lua_pushvalue(L, 2);
    lua_rawget(L, 5);  // 6
    if (!lua_isnil(L, 6)) {
      if (lua_isfunction(L, 6) && ownClass) {
        lua_pushvalue(L, 6);
        cacheLookup(L, 3, 2);
        if (stringKey) addMethodEntry(L, 6);
      }
      return 1;
    }
    lua_pop(L, 2);
    rawGetKey(L, 4, &kGettersKey);
    lua_pushvalue(L, 2);
    lua_rawget(L, 5);
    if (lua_type(L, 6) == LUA_TUSERDATA) {
      const detail::DirectGetter& getter = directGetterAt(L, 6);
      if (ownClass) {
        lua_pushvalue(L, 6);
        cacheLookup(L, 3, 2);
        if (stringKey && depth == 0) addDataMemberEntry(L, getter);
      }
      return runDirectGetter(L, getter);
    }
    if (lua_isfunction(L, 6)) {
      if (ownClass) {
        lua_createtable(L, 1, 0);
        lua_pushvalue(L, 6);
        lua_rawseti(L, -2, 1);
        cacheLookup(L, 3, 2);
      }
      lua_pushvalue(L, 1);
      lua_call(L, 1, 1);
      return 1;
    }
    lua_pop(L, 2);
    rawGetKey(L, 4, &kParentKey);
    if (!lua_istable(L, -1)) return 0;
    lua_replace(L, 4);
  }
  return 0;
}

template <class V>
V readField(const char* field) {
  V value;
  std::memcpy(&value, field, sizeof(V));
  return value;
}

// A class's C __index (behind the Lua one where the state has it): a closure over the class's
// member table and lookup cache, so that a member found once is found again without walking the class's tables and its bases. A plain data member
// of the class's own object is read with a handful of Lua calls: the key's address, the receiver's
// header (a userdata of this very class, checked by its size and the class it records) and the
// push of the value; anything else takes the checked path, with its errors. A hit works on the
// top of the stack as Lua called it (object, key); only the walk needs the fixed layout.
int indexMeta(lua_State* L) {
  const MemberTable& table = memberTableOfIndex(L);
  if (const MemberTable::Entry* entry = table.find(memberKey(L, 2))) {
    if (!entry->getter) {
      lua_rawgeti(L, lua_upvalueindex(kMethodListUpvalue), entry->method);
      return 1;
    }
    const auto* header = static_cast<const UserdataHeader*>(lua_touserdata(L, 1));
    if (header && lua_objlen(L, 1) >= sizeof(UserdataHeader) && header->info == table.info && header->object) {
      const detail::DirectGetter& getter = *entry->getter;
      const char* field = static_cast<const char*>(header->object) + getter.offset;
      switch (getter.kind) {
        case detail::PlainKind::kDouble: lua_pushnumber(L, readField<double>(field)); return 1;
        case detail::PlainKind::kFloat: lua_pushnumber(L, readField<float>(field)); return 1;
        case detail::PlainKind::kInt32: lua_pushnumber(L, readField<int32_t>(field)); return 1;
        case detail::PlainKind::kUInt32: lua_pushnumber(L, readField<uint32_t>(field)); return 1;
        case detail::PlainKind::kBool: lua_pushboolean(L, readField<bool>(field)); return 1;
        default: getter.pushFrom(L, header->object, getter.payload); return 1;
      }
    }
  }
  lua_pushvalue(L, 2);
  lua_rawget(L, lua_upvalueindex(kLookupCacheUpvalue));
  switch (lua_type(L, -1)) {
    case LUA_TFUNCTION:  // a method
      return 1;
    case LUA_TUSERDATA:  // a data member
      return runDirectGetter(L, directGetterAt(L, -1));
    case LUA_TTABLE:  // a getter function
      lua_rawgeti(L, -1, 1);
      lua_pushvalue(L, 1);
      lua_call(L, 1, 1);
      return 1;
    default:
      lua_settop(L, 2);
      lua_pushvalue(L, lua_upvalueindex(kLookupCacheUpvalue));  // 3
      return indexWalk(L);
  }
}

// Empties every class's lookup cache of the state (a member was added or replaced, which may
// change what a derived class finds). Nothing to do while no lookup has run yet.
void clearLookupCaches(lua_State* L) {
  rawGetKey(L, LUA_REGISTRYINDEX, &kLookupCachesFilledKey);
  const bool filled = lua_toboolean(L, -1);
  lua_pop(L, 1);
  if (!filled) return;
  rawGetKey(L, LUA_REGISTRYINDEX, &kLookupCachesKey);
  if (lua_istable(L, -1)) {
    const int caches = lua_gettop(L);
    lua_pushnil(L);
    while (lua_next(L, caches)) {  // lookup cache -> member table (its method list as environment)
      // The member table first: its names stay alive through the lookup cache until it is empty.
      MemberTable* table = static_cast<MemberTable*>(lua_touserdata(L, -1));
      const int methods = table->methodCount;
      table->clear();
      lua_getfenv(L, -1);
      for (int method = 1; method <= methods; ++method) {
        lua_pushnil(L);
        lua_rawseti(L, -2, method);
      }
      lua_pop(L, 2);
      const int cache = lua_gettop(L);
      lua_pushnil(L);
      while (lua_next(L, cache)) {
        lua_pop(L, 1);
        lua_pushvalue(L, -1);
        lua_pushnil(L);
        lua_rawset(L, cache);
      }
    }
  }
  lua_pop(L, 1);
  rawGetKey(L, LUA_REGISTRYINDEX, &kReaderTablesKey);
  if (lua_istable(L, -1)) {
    const int readerTables = lua_gettop(L);
    lua_pushnil(L);
    while (lua_next(L, readerTables)) {  // reader table -> true
      lua_pop(L, 1);
      const int readers = lua_gettop(L);
      lua_pushnil(L);
      while (lua_next(L, readers)) {
        lua_pop(L, 1);
        lua_pushvalue(L, -1);
        lua_pushnil(L);
        lua_rawset(L, readers);
      }
    }
  }
  lua_pop(L, 1);
  lua_pushboolean(L, 0);
  rawSetKey(L, LUA_REGISTRYINDEX, &kLookupCachesFilledKey);
}

// Pushes a new table kept in the registry's set at `setKey` (made at its first use).
void pushTableInRegistrySet(lua_State* L, void* setKey) {
  lua_newtable(L);
  rawGetKey(L, LUA_REGISTRYINDEX, setKey);
  if (!lua_istable(L, -1)) {
    lua_pop(L, 1);
    lua_newtable(L);
    lua_pushvalue(L, -1);
    rawSetKey(L, LUA_REGISTRYINDEX, setKey);
  }
  lua_pushvalue(L, -2);
  lua_pushboolean(L, 1);
  lua_rawset(L, -3);
  lua_pop(L, 1);
}

// Sets a new class's __index (its metatable on top): the C closure over an empty lookup cache,
// kept in the metatable and in the registry's set of caches (mapped to the class's member table),
// an empty member table with its method list and, where the state has the makers, an empty reader
// table (in the registry's set of them); with the makers, the Lua function in front of it.
void setIndexMeta(lua_State* L, const ClassInfo& info) {
  const int metatable = lua_gettop(L);
  const bool lean = pushIndexMakers(L);  // metatable + 1 where made
  const int cache = lua_gettop(L) + 1;
  lua_newtable(L);  // lookup cache
  lua_pushvalue(L, cache);
  rawSetKey(L, metatable, &kLookupCacheKey);
  auto* table = static_cast<MemberTable*>(lua_newuserdata(L, sizeof(MemberTable)));
  table->info = &info;
  table->clear();
  lua_newtable(L);  // method list
  lua_pushvalue(L, -1);
  lua_setfenv(L, -3);
  rawGetKey(L, LUA_REGISTRYINDEX, &kLookupCachesKey);
  if (!lua_istable(L, -1)) {
    lua_pop(L, 1);
    lua_newtable(L);
    lua_pushvalue(L, -1);
    rawSetKey(L, LUA_REGISTRYINDEX, &kLookupCachesKey);
  }
  lua_pushvalue(L, cache);
  lua_pushvalue(L, cache + 1);
  lua_rawset(L, -3);
  lua_pop(L, 1);
  if (lean) pushTableInRegistrySet(L, &kReaderTablesKey);
  else lua_pushnil(L);
  const int readers = lua_gettop(L);
  lua_pushvalue(L, cache);
  lua_pushvalue(L, cache + 1);
  lua_pushvalue(L, cache + 2);
  lua_pushvalue(L, readers);
  lua_pushcclosure(L, indexMeta, 4);
  if (lean && runIndexMakersChunk(L, metatable + 1)) {
    lua_pop(L, 1);  // this run's makeReader
    lua_insert(L, -2);
    const int walk = lua_gettop(L);
    lua_pushvalue(L, walk - 1);  // makeIndex(metatable, class, readers, lookups, walk, light)
    lua_pushvalue(L, metatable);
    lua_pushlightuserdata(L, const_cast<ClassInfo*>(&info));
    lua_pushvalue(L, readers);
    lua_pushvalue(L, cache);
    lua_pushvalue(L, walk);
    lua_pushlightuserdata(L, nullptr);
    lua_call(L, 6, 1);
  }
  lua_setfield(L, metatable, "__index");
  lua_settop(L, metatable);
}

// (object, key, value): the nearest setter; no setter is an error.
int newIndexMeta(lua_State* L) {
  if (lua_getmetatable(L, 1)) {  // 4
    for (int depth = 0; depth < 64; ++depth) {
      rawGetKey(L, 4, &kSettersKey);  // 5
      lua_pushvalue(L, 2);
      lua_rawget(L, 5);  // 6
      if (lua_isfunction(L, 6)) {
        lua_pushvalue(L, 1);
        lua_pushvalue(L, 3);
        lua_call(L, 2, 0);
        return 0;
      }
      lua_pop(L, 2);
      rawGetKey(L, 4, &kParentKey);
      if (!lua_istable(L, -1)) break;
      lua_replace(L, 4);
    }
  }
  const char* key = lua_type(L, 2) == LUA_TSTRING ? lua_tostring(L, 2) : luaL_typename(L, 2);
  return luaL_error(L, "no writable variable '%s'", key);
}

int gcMeta(lua_State* L) {
  UserdataHeader* header = headerAt(L, 1);
  if (header && header->destroy) {
    void (*destroy)(void*) = header->destroy;
    void* object = header->object;
    header->destroy = nullptr;
    header->object = nullptr;
    destroy(object);
  }
  return 0;
}

int toStringMeta(lua_State* L) {
  const ClassInfo* info = boundClassAt(L, 1);
  UserdataHeader* header = headerAt(L, 1);
  lua_pushfstring(L, "%s: %p", info && info->name ? info->name : "userdata",
                  header ? header->object : nullptr);
  return 1;
}

// Two userdata for one engine object are equal.
int eqMeta(lua_State* L) {
  UserdataHeader* a = headerAt(L, 1);
  UserdataHeader* b = headerAt(L, 2);
  lua_pushboolean(L, a && b && boundClassAt(L, 1) && boundClassAt(L, 2) && a->object == b->object);
  return 1;
}

// One closure per metamethod and state, so that every class shares it (Lua compares __eq
// handlers by identity).
void pushShared(lua_State* L, void* key, lua_CFunction fn) {
  rawGetKey(L, LUA_REGISTRYINDEX, key);
  if (lua_isnil(L, -1)) {
    lua_pop(L, 1);
    lua_pushcfunction(L, fn);
    lua_pushvalue(L, -1);
    rawSetKey(L, LUA_REGISTRYINDEX, key);
  }
}

void setShared(lua_State* L, const char* field, void* key, lua_CFunction fn) {  // mt on top
  pushShared(L, key, fn);
  lua_setfield(L, -2, field);
}

void registerMainThread(lua_State* L) {
  if (lua_pushthread(L) != 1) {  // only the main thread is recorded
    lua_pop(L, 1);
    return;
  }
  rawSetKey(L, LUA_REGISTRYINDEX, &kMainThreadKey);
}

void addToTable(const LuaRef& metatable, void* key, const char* name) {  // function on top
  lua_State* L = metatable.state();
  clearLookupCaches(L);
  metatable.push();
  rawGetKey(L, -1, key);
  lua_pushstring(L, name);
  lua_pushvalue(L, -4);
  lua_rawset(L, -3);
  lua_pop(L, 3);
}

}  // namespace

// The state that owns the registry references: the main thread, also for a coroutine's state.
lua_State* mainThreadOf(lua_State* L) {
  int isMain = lua_pushthread(L);
  lua_pop(L, 1);
  if (isMain) return L;
  rawGetKey(L, LUA_REGISTRYINDEX, &kMainThreadKey);
  lua_State* main = lua_tothread(L, -1);
  lua_pop(L, 1);
  return main ? main : L;
}

// ---- Boundary ----

namespace {

// Runs `body` and turns a C++ exception into a Lua error. Lua errors (foreign exceptions) raised
// inside `body` are not caught and keep unwinding to their protected call.
template <class Body>
int runProtected(lua_State* L, Body&& body) {
  int arg = 0;
  try {
    return body();
  } catch (const LuaArgError& e) {
    arg = e.arg();
    lua_pushstring(L, e.what());
  } catch (const std::exception& e) {
    lua_pushstring(L, e.what());
  }
  // Raised here, after the C++ exception is gone.
  if (arg > 0) return luaL_argerror(L, arg, lua_tostring(L, -1));
  luaL_where(L, 1);
  lua_insert(L, -2);
  lua_concat(L, 2);
  return lua_error(L);
}

// Called by indexMeta, declared above it. The getter reads the object at index 1 and pushes the
// value, which the caller returns from the top.
int runDirectGetter(lua_State* L, const detail::DirectGetter& getter) {
  return runProtected(L, [&] {
    getter.push(L, getter.payload);
    return 1;
  });
}

}  // namespace

int callProtected(lua_State* L, lua_CFunction body) {
  return runProtected(L, [&] { return body(L); });
}

namespace detail {

void pushDirectGetter(lua_State* L, void (*push)(lua_State*, const void*),
                      void (*pushFrom)(lua_State*, const void*, const void*), PlainKind kind, ptrdiff_t offset,
                      const void* payload, size_t size) {
  if (size > sizeof(DirectGetter::payload)) throw std::logic_error("getter payload too large");
  auto* getter = new (alignedDirectGetter(lua_newuserdata(L, kDirectGetterBlock))) DirectGetter{};
  getter->push = push;
  getter->pushFrom = pushFrom;
  getter->kind = pushFrom ? kind : PlainKind::kOther;
  getter->offset = offset;
  std::memset(getter->payload, 0, sizeof(getter->payload));
  std::memcpy(getter->payload, payload, size);
}

}  // namespace detail

// ---- Objects ----

const char* typeNameAt(lua_State* L, int index) {
  const ClassInfo* info = boundClassAt(L, index);
  if (info && info->name) return info->name;
  return luaL_typename(L, index);
}

void throwTypeError(lua_State* L, int index, const char* expected) {
  std::string message = std::string(expected) + " expected, got " + typeNameAt(L, index);
  throw LuaArgError(index > 0 ? index : 0, message);
}

namespace {

// A new non-owning userdata for `object` (not null).
void pushNewObjectUserdata(lua_State* L, void* object, const ClassInfo& info) {
  rawGetKey(L, LUA_REGISTRYINDEX, const_cast<ClassInfo*>(&info));
  if (!lua_istable(L, -1)) {
    lua_pop(L, 1);
    throw std::logic_error(std::string("class not registered in this Lua state: ") +
                           (info.name ? info.name : "(unnamed)"));
  }
  UserdataHeader* header = static_cast<UserdataHeader*>(lua_newuserdata(L, sizeof(UserdataHeader)));
  header->object = object;
  header->destroy = nullptr;
  header->info = &info;
  lua_insert(L, -2);
  lua_setmetatable(L, -2);
}

// Whether `ancestor` is a strict base of `info`.
bool derivesFrom(const ClassInfo& info, const ClassInfo* ancestor) {
  for (const ClassInfo* current = info.parent; current; current = current->parent) {
    if (current == ancestor) return true;
  }
  return false;
}

}  // namespace

// The one userdata of an engine-owned object (`object` is `owned` as a pointer to the class
// `info`, not null), made at the first push.
void pushEngineOwned(lua_State* L, EngineOwned* owned, void* object, const ClassInfo& info) {
  lua_State* main = mainThreadOf(L);
  if (owned->handleState_) {
    if (owned->handleState_ != main) {
      throw std::logic_error(std::string("an engine-owned object reaches one Lua state only: ") +
                             (info.name ? info.name : "(unnamed)"));
    }
    lua_rawgeti(L, LUA_REGISTRYINDEX, owned->handleRef_);
    const ClassInfo* held = boundClassAt(L, -1);
    if (held != &info && derivesFrom(info, held)) {
      // First pushed as a base class: the handle becomes one of the derived class.
      rawGetKey(L, LUA_REGISTRYINDEX, const_cast<ClassInfo*>(&info));
      if (lua_istable(L, -1)) {
        lua_setmetatable(L, -2);
        headerAt(L, -1)->object = object;
        headerAt(L, -1)->info = &info;
      } else {
        lua_pop(L, 1);
      }
    }
    return;
  }
  pushNewObjectUserdata(L, object, info);
  lua_pushvalue(L, -1);
  owned->handleRef_ = luaL_ref(L, LUA_REGISTRYINDEX);
  owned->handleState_ = main;
}

void pushObject(lua_State* L, void* object, const ClassInfo& info) {
  if (!object) {
    lua_pushnil(L);
  } else if (info.toEngineOwned) {
    pushEngineOwned(L, info.toEngineOwned(object), object, info);
  } else {
    pushNewObjectUserdata(L, object, info);
  }
}

void EngineOwned::releaseLuaHandle() noexcept {
  if (!handleState_) return;
  lua_State* L = handleState_;
  lua_rawgeti(L, LUA_REGISTRYINDEX, handleRef_);
  if (UserdataHeader* header = headerAt(L, -1)) header->object = nullptr;
  lua_pop(L, 1);
  luaL_unref(L, LUA_REGISTRYINDEX, handleRef_);
  handleState_ = nullptr;
  handleRef_ = LUA_NOREF;
}

void* pushValueStorage(lua_State* L, const ClassInfo& info, size_t size, size_t align) {
  rawGetKey(L, LUA_REGISTRYINDEX, const_cast<ClassInfo*>(&info));
  if (!lua_istable(L, -1)) {
    lua_pop(L, 1);
    throw std::logic_error(std::string("class not registered in this Lua state: ") +
                           (info.name ? info.name : "(unnamed)"));
  }
  size_t offset = storageOffset(align);
  // Lua's allocator aligns blocks for doubles and pointers; larger alignments are not supported.
  if (align > alignof(std::max_align_t)) {
    lua_pop(L, 1);
    throw std::logic_error("over-aligned class cannot be held by value in Lua");
  }
  char* block = static_cast<char*>(lua_newuserdata(L, offset + size));
  UserdataHeader* header = reinterpret_cast<UserdataHeader*>(block);
  header->object = block + offset;
  header->destroy = nullptr;
  header->info = &info;
  lua_insert(L, -2);
  lua_setmetatable(L, -2);
  return header->object;
}

void setValueDestructor(lua_State* L, int index, void (*destroy)(void*)) {
  headerAt(L, index)->destroy = destroy;
}

namespace {

// getObject, with the message for nil, which is also the one for the emptied handle of a deleted
// engine-owned object.
void* objectAt(lua_State* L, int index, const ClassInfo& wanted, bool allowNil, const char* nilMessage) {
  const int type = lua_type(L, index);
  if (type == LUA_TNIL || type == LUA_TNONE) {
    if (allowNil) return nullptr;
    throw LuaArgError(0, nilMessage);
  }
  const char* wantedName = wanted.name ? wanted.name : "object";
  const ClassInfo* actual = boundClassOfType(L, index, type);
  if (!actual) throwTypeError(L, index, wantedName);
  void* object = headerAt(L, index)->object;
  if (!object) throw LuaArgError(0, nilMessage);
  const ClassInfo* current = actual;
  while (current != &wanted) {
    if (!current->parent || !current->toParent) throwTypeError(L, index, wantedName);
    object = current->toParent(object);
    current = current->parent;
  }
  return object;
}

}  // namespace

void* getObject(lua_State* L, int index, const ClassInfo& wanted, bool allowNil) {
  return objectAt(L, index, wanted, allowNil, "attempting to perform get on nil userdata value");
}

void* getSelf(lua_State* L, const ClassInfo& wanted) {
  return objectAt(L, 1, wanted, false, "calling function on nil object");
}

// ---- Identifiers ----

uint64_t readUniqueID(lua_State* L, int index) {
  if (!lua_isstring(L, index)) throwTypeError(L, index, "string");
  size_t length = 0;
  const char* text = lua_tolstring(L, index, &length);
  std::string first(text, std::min<size_t>(length, 16));
  try {
    return std::stoull(first, nullptr, 16);
  } catch (const std::invalid_argument&) {
    throw std::invalid_argument("invalid hexadecimal identifier '" + first + "'");
  } catch (const std::out_of_range&) {
    throw std::invalid_argument("hexadecimal identifier out of range '" + first + "'");
  }
}

void pushUniqueID(lua_State* L, uint64_t id) {
  char text[24];
  int length = std::snprintf(text, sizeof text, "%" PRIx64, id);
  lua_pushlstring(L, text, static_cast<size_t>(length));
}

// ---- Class tables ----

namespace detail {

namespace {
// Guards the process-wide ClassInfo records, written once when a class is first registered.
std::mutex classInfoMutex;
}  // namespace

void setClassParent(ClassInfo& info, const ClassInfo& parent, void* (*toParent)(void*)) {
  std::lock_guard lock(classInfoMutex);
  if (info.parent) return;
  info.parent = &parent;
  info.toParent = toParent;
}

void setEngineOwned(ClassInfo& info, EngineOwned* (*toEngineOwned)(void*)) {
  std::lock_guard lock(classInfoMutex);
  info.toEngineOwned = toEngineOwned;
}

void openClass(lua_State* L, const LuaRef& ns, const char* name, ClassInfo& info,
               const ClassInfo* parent, LuaRef& metatable, LuaRef& statics) {
  {
    std::lock_guard lock(classInfoMutex);
    if (!info.name) info.name = name;
  }
  rawGetKey(L, LUA_REGISTRYINDEX, &info);
  if (lua_istable(L, -1)) {
    // Reopened: keep the tables, add members to them.
    rawGetKey(L, -1, &kStaticsKey);
    statics = LuaRef::popFromStack(L);
    metatable = LuaRef::popFromStack(L);
  } else {
    lua_pop(L, 1);
    if (parent) {
      rawGetKey(L, LUA_REGISTRYINDEX, const_cast<ClassInfo*>(parent));
      if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        throw std::logic_error(std::string("base class of ") + name + " is not registered");
      }
    }
    lua_newtable(L);  // metatable
    if (parent) {
      lua_pushvalue(L, -2);
      rawSetKey(L, -2, &kParentKey);
      lua_remove(L, -2);
    }
    lua_pushlightuserdata(L, &info);
    rawSetKey(L, -2, &kInfoKey);
    lua_newtable(L);
    rawSetKey(L, -2, &kMethodsKey);
    lua_newtable(L);
    rawSetKey(L, -2, &kGettersKey);
    lua_newtable(L);
    rawSetKey(L, -2, &kSettersKey);
    lua_newtable(L);
    rawSetKey(L, -2, &kStaticsKey);
    setIndexMeta(L, info);
    setShared(L, "__newindex", &kNewIndexKey, newIndexMeta);
    setShared(L, "__gc", &kGcKey, gcMeta);
    setShared(L, "__tostring", &kToStringKey, toStringMeta);
    setShared(L, "__eq", &kEqKey, eqMeta);
    lua_pushvalue(L, -1);
    rawSetKey(L, LUA_REGISTRYINDEX, &info);
    rawGetKey(L, -1, &kStaticsKey);
    statics = LuaRef::popFromStack(L);
    metatable = LuaRef::popFromStack(L);
  }
  ns.push();
  lua_pushstring(L, name);
  statics.push();
  lua_rawset(L, -3);
  lua_pop(L, 1);
}

void addMethod(const LuaRef& metatable, const char* name) {
  addToTable(metatable, &kMethodsKey, name);
}
void addGetter(const LuaRef& metatable, const char* name) {
  addToTable(metatable, &kGettersKey, name);
}
void addSetter(const LuaRef& metatable, const char* name) {
  addToTable(metatable, &kSettersKey, name);
}

void setConstructor(const LuaRef& statics) {
  lua_State* L = statics.state();
  statics.push();
  if (!lua_getmetatable(L, -1)) {
    lua_newtable(L);
    lua_pushvalue(L, -1);
    lua_setmetatable(L, -3);
  }
  lua_pushvalue(L, -3);
  lua_setfield(L, -2, "__call");
  lua_pop(L, 3);
}

}  // namespace detail

// ---- Namespaces ----

Namespace getGlobalNamespace(lua_State* L) {
  registerMainThread(L);
  lua_pushvalue(L, LUA_GLOBALSINDEX);
  return Namespace(L, LuaRef::popFromStack(L), nullptr);
}

Namespace Namespace::beginNamespace(const char* name) {
  table_.push();
  lua_getfield(L_, -1, name);
  if (!lua_istable(L_, -1)) {
    lua_pop(L_, 1);
    lua_newtable(L_);
    lua_pushstring(L_, name);
    lua_pushvalue(L_, -2);
    lua_rawset(L_, -4);
  }
  LuaRef child = LuaRef::popFromStack(L_);
  lua_pop(L_, 1);
  return Namespace(L_, std::move(child), std::make_shared<Namespace>(*this));
}

Namespace Namespace::endNamespace() const {
  if (!parent_) throw std::logic_error("endNamespace called on the global namespace");
  return *parent_;
}

Namespace& Namespace::addCFunction(const char* name, lua_CFunction fn) {
  detail::pushClosure(L_, &protectedEntry<&detail::runRawFunction>, fn);
  setField(name);
  return *this;
}

void Namespace::setField(const char* name) {
  table_.push();
  lua_pushstring(L_, name);
  lua_pushvalue(L_, -3);
  lua_rawset(L_, -3);
  lua_pop(L_, 2);
}

// ---- LuaRef ----

LuaRef::LuaRef(const LuaRef& other)
    : L_(other.L_), ref_(other.ref_), type_(other.type_), number_(other.number_) {
  if (ref_ >= 0) {
    other.push();
    ref_ = luaL_ref(L_, LUA_REGISTRYINDEX);
  }
}

LuaRef& LuaRef::operator=(const LuaRef& other) {
  if (this == &other) return *this;
  LuaRef copy(other);
  return *this = std::move(copy);
}

LuaRef& LuaRef::operator=(LuaRef&& other) noexcept {
  if (this == &other) return *this;
  release();
  L_ = other.L_;
  ref_ = other.ref_;
  type_ = other.type_;
  number_ = other.number_;
  other.ref_ = LUA_REFNIL;
  other.type_ = LUA_TNIL;
  return *this;
}

void LuaRef::release() {
  if (ref_ >= 0) luaL_unref(L_, LUA_REGISTRYINDEX, ref_);
  ref_ = LUA_REFNIL;
  type_ = LUA_TNIL;
}

LuaRef LuaRef::fromStack(lua_State* L, int index) {
  if (index > 0 && index > lua_gettop(L)) return LuaRef(mainThreadOf(L));
  lua_pushvalue(L, index);
  return popFromStack(L);
}

LuaRef LuaRef::popFromStack(lua_State* L) {
  LuaRef ref(mainThreadOf(L));
  ref.take(L);
  return ref;
}

LuaRef LuaRef::getGlobal(lua_State* L, const char* name) {
  lua_getfield(L, LUA_GLOBALSINDEX, name);
  return popFromStack(L);
}

LuaRef LuaRef::newTable(lua_State* L) {
  lua_newtable(L);
  return popFromStack(L);
}

std::string LuaRef::tostring() const {
  int top = lua_gettop(L_);
  lua_getfield(L_, LUA_GLOBALSINDEX, "tostring");
  push();
  std::string text;
  if (lua_pcall(L_, 1, 1, 0) == 0) {
    size_t length = 0;
    const char* s = lua_tolstring(L_, -1, &length);
    if (s) text.assign(s, length);
  }
  lua_settop(L_, top);
  return text;
}

int LuaRef::length() const {
  push();
  int n = static_cast<int>(lua_objlen(L_, -1));
  lua_pop(L_, 1);
  return n;
}

bool LuaRef::rawEquals(const LuaRef& other) const {
  push();
  other.push(L_);
  bool equal = lua_rawequal(L_, -1, -2) != 0;
  lua_pop(L_, 2);
  return equal;
}

void TableItem::push() const {
  lua_State* L = state();
  table_.push();
  key_.push();
  lua_gettable(L, -2);
  lua_remove(L, -2);
}

TableItem::operator LuaRef() const {
  push();
  return LuaRef::popFromStack(state());
}

void TableItem::setFromTop() {
  lua_State* L = state();
  table_.push();
  lua_insert(L, -2);
  key_.push();
  lua_insert(L, -2);
  lua_rawset(L, -3);
  lua_pop(L, 1);
}

void Stack<LuaRef>::push(lua_State* L, const LuaRef& ref) { ref.push(L); }

LuaRef Stack<LuaRef>::get(lua_State* L, int index) { return LuaRef::fromStack(L, index); }

}  // namespace vxbind
