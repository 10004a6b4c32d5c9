#!/usr/bin/env bash
# Set-up, build, then every test under CTest inside one Xvfb display, on Mesa's software Vulkan.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/setup.sh"
"$root/tools/build.sh"
build=${PELMORA_BUILD_DIR:-$root/build}
jobs=${PELMORA_JOBS:-$(nproc)}

export SDL_VIDEODRIVER=x11
export SDL_AUDIODRIVER=disk
export SDL_DISKAUDIOFILE=/dev/null
export LP_NUM_THREADS=2
export VK_DRIVER_FILES=/usr/share/vulkan/icd.d/lvp_icd.x86_64.json
cd "$build"
# -noreset: Xvfb would otherwise reset whenever its last client leaves, and a test connecting
# during the reset finds no display.
exec xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" ctest --output-on-failure -j "$jobs" "$@"
