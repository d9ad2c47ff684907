#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the demo need,
# only those that are missing.  Uses sudo when not run as root.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config binutils
  libpurple-dev libjson-glib-dev libglib2.0-dev
  googletest libgtest-dev
  clang libclang-rt-14-dev valgrind
  finch pidgin tmux xvfb xauth dbus x11-apps imagemagick procps
  bitlbee-libpurple python3
  debhelper dpkg-dev lintian fakeroot
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
