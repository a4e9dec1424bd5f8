#!/usr/bin/env bash
# Replays hostile clients against a release build of the service and the local chain, in a
# private network namespace (loopback only, so fixed ports of other runs are not touched):
# 48 concurrent 10 MiB URL-encoded bodies, 48 concurrent 42 MiB multipart bodies, 32
# concurrent 8 MiB request heads made of empty fields, 1000 slowloris connections (one
# header byte every 5 s), 5000 idle connections, 10,000 concurrent connection attempts, an
# endless chunked body and a 1 GiB body. For each it prints the service's resident memory
# (start, peak, 5 s after), threads, open descriptors, what the clients saw, and the latency
# of a /query measured beside it against the idle one.
#
# The service runs with its default limits except a head time-out of ATTACK_HEAD_TIMEOUT
# seconds (default 10 instead of 60, so the slowloris run ends quickly).
#
# With ATTACK_OLD_BUILD_DIR set (a second build, for example one of an earlier commit; it is
# built, not configured), the same attacks are run first against that build's service, then
# against ATTACK_BUILD_DIR's, one after the other on the same chain, in one run.
#
# Settings (environment): ATTACK_BUILD_DIR (default build-release, configured as Release),
# ATTACK_OLD_BUILD_DIR (default none), ATTACK_HEAD_TIMEOUT (default 10), and taskset CPU lists
# that keep the programs apart on a shared machine, as separate machines would be in a
# deployment: ATTACK_CPUS (the service),
# ATTACK_CHAIN_CPUS (the local chain), ATTACK_CLIENT_CPUS (the attacking clients),
# ATTACK_PROBE_CPUS (the /query prober; default: the clients' CPUs); default: no pinning.
# The probing itself is set with ATTACK_PROBE_GAP, ATTACK_IDLE_SECONDS and ATTACK_MIN_SECONDS
# (see scripts/attack/attack.py).
# Arguments: the attacks to run (urlencoded multipart heads slowloris idle attempts chunked
# gigabyte); none runs all of them, about seven minutes. "copies" alone measures the peak memory
# of one request with a large field instead (the copies the body memory budget charges for).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

if [[ "${ATTACK_IN_NAMESPACE:-}" != 1 ]]; then
  build="$(realpath -m "${ATTACK_BUILD_DIR:-build-release}")"
  scripts/install-deps.sh
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" --target trovexacon trovexacon-devchain trovexacon-devchain-account
  old_build="${ATTACK_OLD_BUILD_DIR:+$(realpath -m "$ATTACK_OLD_BUILD_DIR")}"
  if [[ -n "$old_build" ]]; then cmake --build "$old_build" --target trovexacon; fi
  # A network namespace of our own: its loopback is private, port 8000 is free in it.
  exec unshare -n env ATTACK_IN_NAMESPACE=1 ATTACK_BUILD_DIR="$build" ATTACK_OLD_BUILD_DIR="$old_build" \
    bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi

build="$ATTACK_BUILD_DIR"
head_timeout="${ATTACK_HEAD_TIMEOUT:-10}"
pin() {  # cpu-list command...: runs the command on those CPUs when the list is not empty
  local cpus=$1
  shift
  if [[ -n "$cpus" ]]; then exec taskset -c "$cpus" "$@"; else exec "$@"; fi
}
# shellcheck source=load/chain-session.sh
source scripts/load/chain-session.sh
make_chain_session attack 256

stop_children_on_exit

(pin "${ATTACK_CHAIN_CPUS:-}" "$build/devchain/trovexacon-devchain" --genesis "$session/genesis.yaml" \
  --ready-file "$session/devchain.ready" 2>"$session/devchain.log") &
pids+=($!)
for _ in $(seq 100); do [[ -f "$session/devchain.ready" ]] && break; sleep 0.1; done

echo "CPU sets (taskset): service ${ATTACK_CPUS:-any}, chain ${ATTACK_CHAIN_CPUS:-any}," \
  "clients ${ATTACK_CLIENT_CPUS:-any}, prober ${ATTACK_PROBE_CPUS:-${ATTACK_CLIENT_CPUS:-any}};" \
  "$(nproc) CPUs ($(lscpu | sed -n 's/^Model name: *//p'))"
seeded=""
attack_build() {  # label build-dir attack...
  local label=$1 service_build=$2
  shift 2
  (cd "$session" && TROVEXACON_NODE=127.0.0.1:37100 TROVEXACON_QUERY_MNEMONIC="$query_mnemonic" \
    TROVEXACON_HEAD_TIMEOUT="$head_timeout" pin "${ATTACK_CPUS:-}" "$service_build/service/trovexacon" \
    >/dev/null 2>"$session/service-$label.err") &
  service_pid=$!
  pids+=($service_pid)
  for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/8000) 2>/dev/null && break; sleep 0.1; done

  if [[ -z "$seeded" ]]; then
    seed=$(curl -s http://127.0.0.1:8000/create --data-urlencode id=attack-probe --data-urlencode desc=probe \
      --data-urlencode "account=$writer_mnemonic" --data-urlencode "contractAccount=$contract_account")
    [[ "$seed" == *TxID:* ]] || { echo "attack: seeding failed: $seed" >&2; exit 1; }
    seeded=1
  fi

  echo "== $label: $service_build/service/trovexacon"
  echo "service pid $service_pid; head time-out ${head_timeout} s, other limits at their defaults"
  (ATTACK_HEAD_TIMEOUT="$head_timeout" ATTACK_SERVICE_CPUS="${ATTACK_CPUS:-}" \
    ATTACK_WRITER_MNEMONIC="$writer_mnemonic" ATTACK_CONTRACT_ACCOUNT="$contract_account" \
    pin "${ATTACK_CLIENT_CPUS:-}" /usr/bin/python3 \
    "$root/scripts/attack/attack.py" "$service_pid" attack-probe "$@")
  # Clients that go away before their reply is written are reported by the service, one entry
  # each (a line and the request's head); only their number is shown here, and that of the
  # service's other notices (one dated line each).
  echo
  echo "service: $(grep -c 'write: ' "$session/service-$label.err" || true) reports of clients gone before their reply," \
    "$(grep -Ec '^[0-9]{4}/[0-9]{2}/[0-9]{2} ' "$session/service-$label.err" || true) other notices on standard error (in $session)"
  kill "$service_pid" 2>/dev/null || true
  wait "$service_pid" 2>/dev/null || true
  for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/8000) 2>/dev/null || break; sleep 0.1; done
}
if [[ -n "${ATTACK_OLD_BUILD_DIR:-}" ]]; then attack_build old "$ATTACK_OLD_BUILD_DIR" "$@"; echo; fi
attack_build new "$build" "$@"
