#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need.
# Idempotent: packages already present are skipped by apt.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libboost1.81-dev
  libboost-program-options1.81-dev libboost-filesystem1.81-dev
  libboost-json1.81-dev libboost-serialization1.81-dev
  libboost-regex1.81-dev libboost-thread1.81-dev libboost-system1.81-dev
  libcurl4-openssl-dev libssl-dev openssl libengine-gost-openssl
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  python3 openssh-client openssh-server util-linux tar coreutils procps qemu-utils
  clang libclang-rt-14-dev
  clang-tidy-14 cppcheck
  lintian
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  SUDO=""
  [[ $(id -u) -eq 0 ]] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
