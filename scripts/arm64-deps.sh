#!/usr/bin/env bash
# The arm64 cross build's Debian packages, for `make arm64` only (never from `make deps`): Debian's
# cross compiler, qemu-user to run arm64 programs here, and the arm64 builds of the libraries the
# programs link (multiarch: `dpkg --add-architecture arm64`, which changes this
# machine's package configuration for good). Idempotent; refuses an installation that would remove a
# package.
set -euo pipefail
host_pkgs=(crossbuild-essential-arm64 qemu-user-static)
arm_pkgs=(libturbojpeg0-dev:arm64 libstb-dev:arm64)
missing=()
for p in "${host_pkgs[@]}" "${arm_pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "arm64-deps: all packages present"
  exit 0
fi
sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  echo "arm64-deps: adding the arm64 architecture to dpkg"
  "${sudo_cmd[@]}" dpkg --add-architecture arm64
fi
"${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=600 update
plan=$("${sudo_cmd[@]}" apt-get -s install --no-install-recommends "${missing[@]}")
if echo "$plan" | grep -q '^Remv '; then
  echo "$plan" | grep '^Remv ' >&2
  echo "arm64-deps: installing ${missing[*]} would remove the packages above; not done" >&2
  exit 1
fi
echo "arm64-deps: installing ${missing[*]}"
"${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends "${missing[@]}"
