#!/usr/bin/env bash
# Installs whatever of the project's Debian packages is missing. Works as root and through sudo.
set -euo pipefail

PACKAGES=(
  cmake ninja-build g++ pkg-config ccache
  libsdl2-dev libvulkan-dev mesa-vulkan-drivers vulkan-validationlayers vulkan-tools xvfb xauth glslc spirv-tools
  libluajit-5.1-dev libbullet-dev libenet-dev liblmdb-dev libcivetweb-dev civetweb
  libcereal-dev rapidjson-dev libfmt-dev libglm-dev libstb-dev libutfcpp-dev
  libbackward-cpp-dev libdw-dev libzip-dev zipcmp zipmerge ziptool
  libssl-dev openssl ca-certificates libgtest-dev libgmock-dev libbenchmark-dev python3-botocore
  libfreetype-dev fonts-dejavu-core
  vorbis-tools
  # The linker CMake picks when present (much faster links than the default one).
  mold
  # The start-up message box is drawn with Xlib.
  libx11-dev
  # Screenshots of the test display (xwd) for the test that runs `pelmora` itself.
  x11-apps
  # A window manager for the display-change test's case with one.
  openbox
  # Peer glTF loader for the model-reading benchmark only.
  libtinygltf-dev
)

missing=()
for pkg in "${PACKAGES[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)
  [ "$status" = "installed" ] || missing+=("$pkg")
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then
  SUDO=()
elif command -v sudo >/dev/null 2>&1; then
  SUDO=(sudo)
else
  echo "Missing packages and neither root nor sudo: ${missing[*]}" >&2
  exit 1
fi
"${SUDO[@]}" apt-get update
"${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
