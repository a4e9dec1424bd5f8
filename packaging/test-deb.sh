#!/usr/bin/env bash
# Builds the .deb from this build tree, unpacks it into a temporary root and checks it: the
# programs, the unit, the settings directory (env owner-only and a conffile), the README, its
# pages and the examples; that every shared library the programs need is declared through the
# package that provides it; and that an unpacked program runs.
# Usage: test-deb.sh <build dir> <scratch dir> <program>...
set -euo pipefail
build=$1 scratch=$2
shift 2
programs=("$@")
rm -rf "$scratch"
mkdir -p "$scratch"
fail() { echo "FAIL: $*"; exit 1; }

(cd "$build" && cpack -G DEB --config CPackConfig.cmake -B "$scratch" >"$scratch/cpack.log" 2>&1) ||
  { cat "$scratch/cpack.log"; fail "cpack"; }
deb=$(ls "$scratch"/trovexacon_*.deb)
root="$scratch/root"
dpkg-deb -x "$deb" "$root"
dpkg-deb -e "$deb" "$scratch/control"

for p in "${programs[@]}"; do
  [[ -x "$root/usr/bin/$p" ]] || fail "usr/bin/$p is missing or not executable"
done
for f in usr/lib/systemd/system/trovexacon.service etc/trovexacon/env \
         etc/trovexacon/conf/sdk.yaml.example usr/share/doc/trovexacon/README.md \
         usr/share/doc/trovexacon/docs/operations.md \
         usr/share/doc/trovexacon/examples/nginx-trovexacon.conf \
         usr/share/doc/trovexacon/examples/env.example; do
  [[ -f "$root/$f" ]] || fail "$f is missing"
done
[[ $(stat -c %a "$root/etc/trovexacon/env") == 600 ]] || fail "etc/trovexacon/env is not mode 600"
# The local chain is a development tool and stays out of the package.
[[ ! -e "$root/usr/bin/trovexacon-devchain" ]] || fail "the development chain is packaged"

unit="$root/usr/lib/systemd/system/trovexacon.service"
grep -q '^ExecStart=/usr/bin/trovexacon$' "$unit" || fail "the unit does not start /usr/bin/trovexacon"
grep -q '^EnvironmentFile=/etc/trovexacon/env$' "$unit" || fail "the unit does not read /etc/trovexacon/env"
if grep -n '@[A-Z_]*@' "$unit"; then fail "a placeholder was left in the unit"; fi

for c in /etc/trovexacon/env /etc/trovexacon/conf/sdk.yaml.example; do
  grep -qx "$c" "$scratch/control/conffiles" || fail "$c is not a conffile"
done

depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
# Every library a packaged program needs must come from a package named in Depends.
declared=$(echo "$depends" | tr ',' '\n' | sed 's/(.*)//; s/|.*//; s/[[:space:]]//g')
libs=$(ldconfig -p)
for bin in "$root"/usr/bin/*; do
  for lib in $(readelf -d "$bin" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p'); do
    # (awk reads all its input: an early exit would break the pipe under pipefail)
    path=$(awk -v l="$lib" '$1 == l && p == "" && /x86-64/ {p = $NF} END {print p}' <<<"$libs")
    [[ -n "$path" ]] || fail "$lib (needed by $(basename "$bin")) is not installed here"
    owner=$(dpkg -S "$(readlink -f "$path")" 2>/dev/null || dpkg -S "$path" 2>/dev/null) ||
      fail "no package owns $lib"
    pkg=${owner%%:*}
    grep -qx "$pkg" <<<"$declared" ||
      fail "$lib (needed by $(basename "$bin")) comes from $pkg, which Depends does not name"
  done
done
for pkg in libgrpc++1.51 libprotobuf32 libssl3 libyaml-cpp0.7; do
  grep -qx "$pkg" <<<"$declared" || fail "Depends lacks $pkg"
done

# The unpacked tool runs against the installed libraries.
out=$("$root/usr/bin/trovexacon-account" new 2>/dev/null) || fail "the packaged trovexacon-account does not run"
grep -q '^address: ' <<<"$out" || fail "the packaged trovexacon-account printed no address"
echo "package checked: $(basename "$deb")"
