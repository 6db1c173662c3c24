#!/usr/bin/env bash
# Installs everything a fresh Debian 12 machine needs to build, run and test Tessaline.
# Idempotent: packages already present are skipped, npm installs only when the lock changed.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  # build
  build-essential cmake ninja-build pkg-config git ca-certificates
  # the Linux builds' linker (faster than GNU ld)
  lld
  # C++ libraries
  libasio-dev nlohmann-json3-dev libfmt-dev libcurl4-openssl-dev libssl-dev libbrotli-dev brotli
  # full Unicode case mapping
  libicu-dev
  googletest libgtest-dev libgmock-dev
  # desktop host
  libgtk-3-dev libwebkit2gtk-4.1-dev libx11-dev
  # the fuzz run's libFuzzer runtime
  libclang-rt-14-dev
  # windows cross build and its test runner (openssl: the TLS server its WinHTTP test refuses)
  g++-mingw-w64-x86-64 wine64 wine openssl
  # tunnels (live stand-ins and namespace tests)
  wireguard-tools wireguard-go iproute2 procps nftables iputils-ping
  # headless GUI and browser tests
  xvfb xauth openbox dbus dbus-x11 x11-utils xdotool imagemagick chromium
  # a system-tray host for the tray icon's window tests
  trayer
  # web
  nodejs npm
)

missing=()
for p in "${packages[@]}"; do
  # A Node.js build that carries its own npm (e.g. NodeSource's) conflicts with Debian's npm package.
  if [[ "$p" == npm ]] && command -v npm >/dev/null; then continue; fi
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Node packages, reinstalled only when the lock file changed.
for dir in web; do
  if [[ -f "$dir/package-lock.json" ]]; then
    stamp="$dir/node_modules/.lock-stamp"
    sum=$(sha256sum "$dir/package-lock.json" | cut -d' ' -f1)
    if [[ ! -f "$stamp" || "$(cat "$stamp")" != "$sum" ]]; then
      echo "installing the web packages ($dir)"
      (cd "$dir" && npm ci --no-audit --no-fund)
      echo "$sum" > "$stamp"
    fi
  fi
done
