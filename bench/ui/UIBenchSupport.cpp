/*
 * Builds the shared bench cache once, on first call, with the cache's and the view classes
 * registered in its Lua state.
 */
#include "ui/UIBenchSupport.h"

#include "ui/ViewLua.h"

namespace ui_bench {

render_bench::BenchCache& benchCache() {
  static render_bench::BenchCache* shared = [] {
    auto* bench = new render_bench::BenchCache;
    VXCache::registerLuaClasses(bench->cache.get(), bench->environment.get());
    registerViewClasses(*bench->environment);
    return bench;
  }();
  return *shared;
}

}  // namespace ui_bench
