#!/usr/bin/env bash
# Installs the Debian packages the project needs to build, test and run.
# Safe to run again: it only installs what is missing.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# What the installed program needs at run time (also the Debian package's dependencies).
mapfile -t runtime < <(sed -e 's/#.*//' -e 's/[[:space:]]//g' -e '/^$/d' "$root/scripts/runtime-packages")

packages=(
  "${runtime[@]}"
  # toolchain
  build-essential cmake ninja-build pkg-config
  # C++ libraries
  nlohmann-json3-dev libspdlog-dev libfmt-dev libcpp-httplib-dev libboost-dev
  libcurl4-openssl-dev libssl-dev libbrotli-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # fuzz targets and sanitizer builds (libFuzzer ships in clang's runtime package)
  clang libclang-rt-14-dev llvm
  # desktop shell (the build names gtk+-3.0 itself); xvfb-run needs xauth
  libwebkit2gtk-4.1-dev libgtk-3-dev xvfb xauth
  # OCR engine tests: /usr/bin/python3 comes from python3-minimal
  python3-minimal python3-pytest
  # the second Uchen face, compiled into the window; fontconfig's tools, with
  # which the browser tests find the faces they hide
  fonts-ddc-uchen fontconfig
  # browser tests, and the readers the export tests check files with
  chromium poppler-utils qpdf epubcheck default-jre-headless python3-docx unzip
  # the installed program and its packages: the checks of the menu entry, the
  # AppStream data and the Debian package; a session bus for the test of one
  # window per data folder
  desktop-file-utils appstream lintian dbus-daemon
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# Debian's nodejs is installed only when there is no Node.js at all; whether it is new enough is checked below.
if ! command -v node >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "bootstrap: installing ${missing[*]}"
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=600 update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
    --no-install-recommends "${missing[@]}"
fi

# The front end's build tool needs Node.js 20.19 or newer (or 22.12 and newer); Debian 12's own nodejs is
# older, so a machine that had no Node.js needs a newer one installed by hand.
if ! node -e 'const [major, minor] = process.versions.node.split(".").map(Number);
  process.exit(major > 22 || (major === 22 && minor >= 12) || (major === 20 && minor >= 19) ? 0 : 1)'; then
  echo "bootstrap: Node.js $(node --version) is too old: the front end's build needs 20.19 or newer, or 22.12 or newer" >&2
  exit 1
fi

# npm packages of a folder of the tree, installed from its lock file when they are
# missing or older than it: the front end's, and the browser tests' (playwright-core
# only; it drives Debian's chromium).
npm_packages() {
  local dir stamp
  dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/$1"
  stamp="$dir/node_modules/.package-lock.json"
  if [ -f "$dir/package-lock.json" ] && { [ ! -f "$stamp" ] || [ "$dir/package-lock.json" -nt "$stamp" ]; }; then
    echo "bootstrap: installing $2"
    (cd "$dir" && npm ci --no-audit --no-fund)
    touch "$stamp"
  fi
}
npm_packages ui "the front end's npm packages"
npm_packages tests/e2e "the browser tests' npm packages"
