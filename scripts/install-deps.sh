#!/usr/bin/env bash
# Installs the Debian packages this project builds, tests and runs with, and only those that are missing,
# then the npm packages of the browser test (web/test/node_modules) and of the OpenAPI lint
# (docs/lint/node_modules), each pinned by the package-lock.json beside it.
# Safe to run again: it does nothing when everything is present.
# Options: --bench adds the load scripts' tools; --container adds podman and mmdebstrap for the
# container image's test; --build-only installs just what building the programs and the Debian
# package needs (the container image's build stage), no test tools and no npm packages.
set -euo pipefail

# file: cpack reads the programs with it to find their libraries for the package's Depends.
# libbotan-2-dev: the second SM2 implementation that crypto_test and crypto_bench compare against;
# every configure looks for it, but no program links it, so the package does not depend on it.
build_packages=(
  build-essential cmake ninja-build pkg-config file
  libssl-dev libipsec-mb-dev libbotan-2-dev
  libprotobuf-dev protobuf-compiler libgrpc++-dev protobuf-compiler-grpc
  libboost1.81-dev libyaml-cpp-dev nlohmann-json3-dev prometheus-cpp-dev libjemalloc-dev
  libleveldb-dev libgtest-dev libgmock-dev
)
packages=(
  "${build_packages[@]}" libbenchmark-dev
  openssl curl procps
  systemd
  python3 python3-yaml python3-jsonschema chromium iproute2
  clang-16 libclang-rt-16-dev libfuzzer-16-dev llvm-16
  valgrind
)
build_only=0
for option in "$@"; do
  case "$option" in
    --bench) packages+=(wrk nginx-light) ;;
    # runc: podman's default runtime, crun, cannot run containers under some cgroup layouts.
    --container) packages+=(podman mmdebstrap runc) ;;
    --build-only) build_only=1 ;;
    *) echo "usage: $0 [--bench] [--container] [--build-only]" >&2; exit 2 ;;
  esac
done
if [[ $build_only == 1 ]]; then
  packages=("${build_packages[@]}")
fi
# The browser test runs on node and npm. A machine that already has them (from any source) keeps
# them; Debian's packages come in only where there are none.
if [[ $build_only == 0 ]] && { ! command -v node >/dev/null || ! command -v npm >/dev/null; }; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [[ ${#missing[@]} -gt 0 ]]; then
  sudo=()
  if [[ $(id -u) -ne 0 ]]; then sudo=(sudo); fi
  echo "installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [[ $build_only == 1 ]]; then exit 0; fi

# Playwright drives Debian's chromium; it must never fetch a browser of its own.
for npm_dir in web/test docs/lint; do
  dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/../$npm_dir" && pwd)"
  if ! cmp -s "$dir/package-lock.json" "$dir/node_modules/.package-lock.json.installed"; then
    echo "installing the npm packages of $npm_dir into $dir/node_modules" >&2
    (cd "$dir" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 NPM_CONFIG_UPDATE_NOTIFIER=false npm ci --no-audit --no-fund --loglevel=error >/dev/null)
    cp "$dir/package-lock.json" "$dir/node_modules/.package-lock.json.installed"
  fi
done
