#pragma once
// What the view benchmarks share: the render benchmarks' window context with one main-thread
// resource cache whose Lua state has the cache's classes (and so the global "VXCache" every view
// reads) and the view classes.

#include "render/RenderBenchSupport.h"

namespace ui_bench {

render_bench::BenchCache& benchCache();

}  // namespace ui_bench
