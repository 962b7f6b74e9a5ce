#!/usr/bin/env bash
# Installs the Debian 12 packages this project builds and tests with, only those missing.
set -euo pipefail

packages=(
  g++ cmake make
  libtbb-dev libboost1.81-dev
  googletest libgtest-dev
  python3-dev python3-numpy python3-pandas python3-pytest python3-hypothesis
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    SUDO=sudo
  else
    SUDO=
  fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
