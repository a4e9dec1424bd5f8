#!/usr/bin/env bash
# Builds the container image (Containerfile at the top of the tree) and runs it with podman: the
# image runs as its own non-root user with trovexacon as its entry point; without its settings it
# refuses to start (exit 2); with them, inside a private network namespace and --network host, it
# answers a CORS preflight on port 8000 with 204, its HEALTHCHECK passes through the admin
# listener, and SIGTERM stops it with status 0. The image is built either from this build tree's
# Debian package (`package`: the build stage only copies it) or from the source tree (`source`:
# the whole build stage, as users build it).
#
# No registry is needed: the debian:bookworm(-slim) base is made from Debian's packages with
# mmdebstrap (apt's own sources as the mirror) and imported into podman storage kept under the
# scratch directory, where later runs find it again. podman 4.3 there runs with runc (crun fails
# on some cgroup layouts) and with the ulimits given in a containers.conf of its own (the
# defaults would raise limits, which a sandbox without CAP_SYS_RESOURCE may not do).
#
# Usage: test-container.sh package|source <source dir> <build dir> <scratch dir>
# Exit 77 (skipped), with the reason, where podman cannot build or run containers.
set -euo pipefail

if [[ "${1:-}" == --in-private-network ]]; then
  in_private_network=1
  shift
fi
mode=$1 src=$2 build=$3 scratch=$4
[[ $mode == package || $mode == source ]] || { echo "unknown mode $mode" >&2; exit 2; }
image=localhost/trovexacon:test-$mode
fail() { echo "FAIL: $*"; exit 1; }
skip() { echo "SKIPPED: $*"; exit 77; }

export CONTAINERS_CONF="$scratch/containers.conf"
# podman refuses a run root longer than 50 characters (its sockets live there), and a build tree
# may lie deep: the run root is a short directory named after the scratch directory, so that every
# run on the same storage finds the same one.
runroot=/tmp/trovexacon-podman-$(printf %s "$scratch" | sha256sum | cut -c1-12)
podman=(podman --root "$scratch/storage" --runroot "$runroot")

# The runs, inside a network namespace of their own whose loopback is the only interface.
if [[ -n "${in_private_network:-}" ]]; then
  ip link set lo up
  : >"$scratch/run.log"
  settings=(-e TROVEXACON_QUERY_MNEMONIC="not a real mnemonic: never used by these runs"
            -e TROVEXACON_ADMIN_ADDR=127.0.0.1:9464)
  run=("${podman[@]}" run --rm --network host --pull=never)

  status=0
  out=$("${run[@]}" "$image" 2>&1) || status=$?
  [[ $status == 2 ]] || fail "without settings the image exited $status, not 2: $out"
  grep -q "TROVEXACON_QUERY_MNEMONIC is not set" <<<"$out" || fail "no reason given: $out"

  want=$("$build/service/trovexacon" --version)
  out=$("${run[@]}" "$image" --version 2>>"$scratch/run.log") || fail "--version in the image exited $?"
  [[ $out == "$want" ]] || fail "--version in the image said \"$out\", the build \"$want\""
  "${run[@]}" "$image" --help 2>>"$scratch/run.log" | grep -q '^usage: trovexacon ' ||
    fail "--help in the image"

  name=trovexacon-test-$mode-$$
  "${podman[@]}" rm -f "$name" >/dev/null 2>&1 || true
  # (podman says on standard error that it has no systemd to time the healthchecks with; the
  # test runs the check itself.)
  "${podman[@]}" run -d --name "$name" --network host --pull=never "${settings[@]}" "$image" \
    >/dev/null 2>>"$scratch/run.log" || { cat "$scratch/run.log"; fail "podman run"; }
  trap '"${podman[@]}" rm -f "$name" >/dev/null 2>&1 || true' EXIT
  code=000
  for _ in $(seq 100); do
    code=$(curl -s -o /dev/null -w '%{http_code}' -X OPTIONS http://127.0.0.1:8000/query \
             -H 'Origin: http://page.example' -H 'Access-Control-Request-Method: POST') || true
    [[ $code == 204 ]] && break
    sleep 0.1
  done
  [[ $code == 204 ]] || fail "the preflight got $code, not 204: $("${podman[@]}" logs "$name" 2>&1)"
  [[ $("${podman[@]}" exec "$name" id -u) == 10001 ]] || fail "the service does not run as 10001"
  out=$("${podman[@]}" healthcheck run "$name" 2>&1) || fail "the healthcheck failed: $out"
  # The check itself against other admin addresses: the listener is on 127.0.0.1:9464.
  for want in "localhost:9464 0" "[::ffff:127.0.0.1]:9464 0" "127.0.0.1:9 1" " 0"; do
    status=0
    "${podman[@]}" exec -e TROVEXACON_ADMIN_ADDR="${want% *}" "$name" \
      /usr/lib/trovexacon/healthcheck >/dev/null 2>&1 || status=1
    [[ $status == "${want#* }" ]] ||
      fail "the healthcheck with TROVEXACON_ADMIN_ADDR=${want% *} exited $status"
  done
  "${podman[@]}" stop -t 20 "$name" >/dev/null 2>>"$scratch/run.log"
  status=$("${podman[@]}" inspect --format '{{.State.ExitCode}}' "$name")
  [[ $status == 0 ]] || fail "after SIGTERM the service exited $status, not 0"
  echo "runs checked: exit 2 without settings, --version, preflight 204, healthcheck, stop"
  exit 0
fi

for tool in podman mmdebstrap runc unshare curl; do
  command -v "$tool" >/dev/null ||
    skip "$tool is not installed (scripts/install-deps.sh --container installs podman, mmdebstrap and runc)"
done
[[ $(id -u) == 0 ]] || skip "podman with storage of its own and unshare -n need root here"
. /etc/os-release
[[ ${VERSION_CODENAME:-} == bookworm ]] ||
  skip "the base image is made from this machine's Debian 12 (bookworm) sources; this is ${PRETTY_NAME:-unknown}"
sources=/etc/apt/sources.list.d/debian.sources
[[ -f $sources ]] || sources=/etc/apt/sources.list
[[ -f $sources ]] || skip "no apt sources file to make the base image from"

mkdir -p "$scratch"
hard=$(ulimit -Hn)
cat >"$CONTAINERS_CONF" <<EOF
[containers]
default_ulimits = ["nofile=$hard:$hard", "nproc=32768:32768"]

[engine]
runtime = "runc"
EOF

# The base, made once: an apt variant of Debian 12 without documentation, manual pages and
# translations, as the slim images are. It stands in for both base images of the Containerfile.
# The merged-usr hook lays out the merged /usr itself, which otherwise the usrmerge package does,
# bringing perl (about 50 MB) with it.
if ! "${podman[@]}" image exists localhost/debian:bookworm-slim; then
  start=$SECONDS
  rm -f "$scratch/base.tar"
  mmdebstrap --quiet --variant=apt --hook-dir=/usr/share/mmdebstrap/hooks/merged-usr \
    --dpkgopt='path-exclude=/usr/share/doc/*' \
    --dpkgopt='path-include=/usr/share/doc/*/copyright' --dpkgopt='path-exclude=/usr/share/man/*' \
    --dpkgopt='path-exclude=/usr/share/info/*' --dpkgopt='path-exclude=/usr/share/locale/*' \
    --dpkgopt='path-exclude=/usr/share/lintian/*' \
    bookworm "$scratch/base.tar" "$sources" >"$scratch/mmdebstrap.log" 2>&1 ||
    { cat "$scratch/mmdebstrap.log"; fail "mmdebstrap"; }
  "${podman[@]}" import --quiet "$scratch/base.tar" localhost/debian:bookworm-slim >/dev/null
  rm -f "$scratch/base.tar"
  echo "base image made in $((SECONDS - start)) s"
fi
for name in localhost/debian:bookworm docker.io/library/debian:bookworm-slim \
            docker.io/library/debian:bookworm; do
  "${podman[@]}" tag localhost/debian:bookworm-slim "$name"
done
if ! out=$("${podman[@]}" run --rm --network none localhost/debian:bookworm-slim true 2>&1); then
  skip "podman cannot run a container here: $out"
fi

if [[ $mode == package ]]; then
  # The package of this build tree, in a context of its own: the Containerfile, the files it
  # copies and the package (the sources are not needed when the package is given).
  context="$scratch/context"
  rm -rf "$context"
  mkdir -p "$context/packaging"
  (cd "$build" && cpack -G DEB --config CPackConfig.cmake -B "$scratch/deb" >"$scratch/cpack.log" 2>&1) ||
    { cat "$scratch/cpack.log"; fail "cpack"; }
  cp "$scratch"/deb/trovexacon_*.deb "$context/trovexacon.deb"
  cp "$src/Containerfile" "$context/"
  cp -r "$src/packaging/container" "$context/packaging/"
  build_args=(--build-arg TROVEXACON_DEB=trovexacon.deb)
else
  # The source tree itself (less what .containerignore leaves out), naming the commit that this
  # build tree's programs name, and with at most 6 compile jobs beside the rest of the suite.
  context=$src
  commit=$("$build/service/trovexacon" --version | sed -n 's/.*(commit \(.*\))$/\1/p')
  jobs=$(nproc)
  ((jobs <= 6)) || jobs=6
  build_args=(--build-arg TROVEXACON_COMMIT="$commit" --build-arg TROVEXACON_BUILD_JOBS="$jobs")
fi

start=$SECONDS
# The docker format keeps HEALTHCHECK, which the OCI image format has no field for.
"${podman[@]}" build --pull=never --network host --format docker "${build_args[@]}" \
  -f "$context/Containerfile" -t "$image" "$context" >"$scratch/build-$mode.log" 2>&1 ||
  { tail -n 60 "$scratch/build-$mode.log"; fail "podman build"; }
echo "image built from the $mode in $((SECONDS - start)) s"
"${podman[@]}" image prune -f >/dev/null

config=$("${podman[@]}" image inspect --format '{{json .Config}}' "$image")
health=$("${podman[@]}" image inspect --format '{{json .HealthCheck}}' "$image")
python3 - "$config" "$health" <<'EOF' || fail "image configuration: $config $health"
import json, sys
config, health = json.loads(sys.argv[1]), json.loads(sys.argv[2])
assert config.get("User") == "10001:10001", config.get("User")
assert config.get("Entrypoint") == ["/usr/bin/trovexacon"], config.get("Entrypoint")
assert "/usr/lib/trovexacon/healthcheck" in (health or {}).get("Test", []), health
assert not any(e.startswith("TROVEXACON_") for e in config.get("Env") or []), config.get("Env")
EOF
size=$("${podman[@]}" image inspect --format '{{.Size}}' "$image")
base=$("${podman[@]}" image inspect --format '{{.Size}}' localhost/debian:bookworm-slim)
echo "image size: $((size / 1000000)) MB, of which the base $((base / 1000000)) MB"

unshare -n -- "$0" --in-private-network "$mode" "$src" "$build" "$scratch"
