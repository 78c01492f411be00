#!/usr/bin/env bash
# Installs the Debian packages that building and testing need. Does nothing when all are present.
# Boost is named by version: the unversioned libboost-*-dev packages are 1.74 and conflict with 1.81.
set -euo pipefail
pkgs=(g++ cmake ninja-build ccache pkg-config libboost1.81-dev libboost-url1.81-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev libwebkit2gtk-4.1-dev libgtk-3-dev libbrotli-dev brotli
  libsodium-dev libssl-dev libcurl4-openssl-dev xvfb xauth git python3 nodejs npm webkit2gtk-driver imagemagick dbus-daemon)
# The window tests type into the window's own file dialog through the X test extension.
pkgs+=(libxtst-dev)
# The install test validates the desktop entry; the icons are rendered from their source picture.
pkgs+=(desktop-file-utils librsvg2-bin)
# The fuzz targets are built with clang and its libFuzzer runtime.
pkgs+=(clang-16 libclang-rt-16-dev)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
# npm and nodejs may already come from elsewhere on the machine; only ask apt for them when the commands are absent.
filtered=()
for p in "${missing[@]}"; do
  case "$p" in
    nodejs) command -v node >/dev/null || filtered+=("$p") ;;
    npm) command -v npm >/dev/null || filtered+=("$p") ;;
    python3) command -v python3 >/dev/null || filtered+=("$p") ;;
    *) filtered+=("$p") ;;
  esac
done
[ ${#filtered[@]} -eq 0 ] && exit 0
SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${filtered[@]}"
