#!/usr/bin/env bash
# Set-up, build, then start the engine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/setup.sh"
"$root/tools/build.sh"
build=${PELMORA_BUILD_DIR:-$root/build}
exec "$build/bin/pelmora"
