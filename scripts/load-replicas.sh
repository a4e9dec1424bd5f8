#!/usr/bin/env bash
# Two replicas of the service behind a private nginx (Debian's nginx-light) against the local
# chain, each replica pinned to its own CPU set with taskset: /create and /query through nginx
# with one replica and with two: first each replica on a CPU set of one CPU and the chain on a
# large set ("replica-bound": the replicas are the bottleneck), then each replica on a wider set
# and the chain squeezed onto one CPU ("chain-bound"). Each case runs LOAD_REPEATS times, one
# and two replicas taking turns, and the best run of each counts (neighbours on a shared machine
# only ever take throughput away). Prints requests per second, latency, the CPU time per request
# of the replicas and of the chain, and how many CPUs each kept busy: replicas that fill their
# CPU sets are the bottleneck, a chain that fills its set is.
#
# Everything runs inside a private network namespace (the script re-runs itself under
# `unshare -n`): the chain and nginx on its loopback, each replica in a network namespace of its
# own (its port 8000 is the service's fixed port) joined to the first by a veth pair with
# private addresses 10.77.<n>.1/.2. Nothing reaches any real network. Needs root.
#
# The CPU sets are shared with whatever else runs on the machine (taskset pins, it does not
# reserve): compare the figures of one run with each other.
#
# Settings (environment): LOAD_BUILD_DIR (default build), LOAD_DURATION seconds per run
# (default 8), LOAD_REPEATS (default 3), LOAD_CONNECTIONS (default 64), REPLICA1_CPUS (default 0),
# REPLICA2_CPUS (default 1), NGINX_CPUS (default 2-3), WRK_CPUS (default 4-5), CHAIN_CPUS
# (default 6-13); for the chain-bound phase REPLICA1_WIDE_CPUS (default 0,6-7), REPLICA2_WIDE_CPUS
# (default 1,8-9) and CHAIN_BOTTLENECK_CPUS (default 10).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
build="$(realpath -m "${LOAD_BUILD_DIR:-build}")"

if [[ "${LOAD_REPLICAS_INSIDE:-}" != 1 ]]; then
  [[ $(id -u) -eq 0 ]] || { echo "load-replicas: needs root for its network namespaces" >&2; exit 1; }
  scripts/install-deps.sh --bench
  cmake -S . -B "$build" -G Ninja >/dev/null
  cmake --build "$build" --target trovexacon trovexacon-devchain trovexacon-devchain-account >/dev/null
  LOAD_REPLICAS_INSIDE=1 exec timeout 1200 unshare -n "$0" "$@"
fi

duration="${LOAD_DURATION:-8}"
repeats="${LOAD_REPEATS:-3}"
conns="${LOAD_CONNECTIONS:-64}"
replica_cpus=("${REPLICA1_CPUS:-0}" "${REPLICA2_CPUS:-1}")
nginx_cpus="${NGINX_CPUS:-2-3}"
wrk_cpus="${WRK_CPUS:-4-5}"
chain_cpus="${CHAIN_CPUS:-6-13}"
chain_squeezed="${CHAIN_BOTTLENECK_CPUS:-10}"
replica_wide=("${REPLICA1_WIDE_CPUS:-0,6-7}" "${REPLICA2_WIDE_CPUS:-1,8-9}")
count_cpus() { taskset -c "$1" true && awk -v s="$1" 'BEGIN{n=0; m=split(s, p, ",");
  for(i=1;i<=m;i++){ if (split(p[i], r, "-") == 2) n += r[2]-r[1]+1; else n++ } print n }'; }

ip link set lo up
# The session: accounts, a contract account with many outputs (two replicas write at once).
source scripts/load/chain-session.sh
new_chain_session load-replicas 4096

stop_children_on_exit

taskset -c "$chain_cpus" "$build/devchain/trovexacon-devchain" --genesis "$session/genesis.yaml" \
  --listen 0.0.0.0:37100 --endorser-listen 127.0.0.1:8848 \
  --ready-file "$session/devchain.ready" 2>"$session/devchain.log" &
chain_pid=$!
pids+=($chain_pid)
for _ in $(seq 100); do [[ -f "$session/devchain.ready" ]] && break; sleep 0.1; done
[[ -f "$session/devchain.ready" ]] || { echo "load-replicas: the chain did not start" >&2; exit 1; }

# Replica n: a network namespace held by a sleeping process, a veth pair to this namespace,
# and the service started inside it on its CPU set.
replica_pids=()
for n in 1 2; do
  unshare -n sleep 100000 &
  holder=$!
  pids+=($holder)
  sleep 0.1
  ip link add "vr$n" type veth peer name eth0 netns "$holder"
  ip addr add "10.77.$n.1/24" dev "vr$n"
  ip link set "vr$n" up
  nsenter -t "$holder" -n sh -c "ip link set lo up && ip addr add 10.77.$n.2/24 dev eth0 && ip link set eth0 up"
  (cd "$session" && TROVEXACON_NODE="10.77.$n.1:37100" TROVEXACON_QUERY_MNEMONIC="$query_mnemonic" \
    exec nsenter -t "$holder" -n taskset -c "${replica_cpus[n-1]}" "$build/service/trovexacon" \
    >/dev/null 2>"$session/replica$n.err") &
  replica_pids+=($!)
  pids+=($!)
done
for n in 1 2; do
  for _ in $(seq 100); do (exec 3<>"/dev/tcp/10.77.$n.2/8000") 2>/dev/null && break; sleep 0.1; done
  (exec 3<>"/dev/tcp/10.77.$n.2/8000") 2>/dev/null || { echo "load-replicas: replica $n did not start" >&2; exit 1; }
done

# Two fronts: port 8081 forwards to replica 1 alone, port 8082 to both.
nginx_workers=$(count_cpus "$nginx_cpus")
start_nginx() {  # port upstream-lines
  local conf="$session/nginx-$1.conf"
  sed -e "s#@DIR@#$session#g" -e "s#@PORT@#$1#g" -e "s#@WORKERS@#$nginx_workers#g" \
    scripts/load/replicas-nginx.conf | awk -v u="$2" '{ if ($0 == "@UPSTREAMS@") print u; else print }' >"$conf"
  mkdir -p "$session/body-$1"
  taskset -c "$nginx_cpus" nginx -p "$session" -e "$session/nginx-$1-error.log" -c "$conf"
  for _ in $(seq 50); do [[ -s "$session/nginx-$1.pid" ]] && break; sleep 0.1; done
  pids+=("$(cat "$session/nginx-$1.pid")")
}
start_nginx 8081 "    server 10.77.1.2:8000;"
start_nginx 8082 "    server 10.77.1.2:8000;
    server 10.77.2.2:8000;"

seed=$(curl -s http://127.0.0.1:8082/create --data-urlencode id=load-seed --data-urlencode desc=seed \
  --data-urlencode "account=$writer_mnemonic" --data-urlencode "contractAccount=$contract_account")
[[ "$seed" == *TxID:* ]] || { echo "load-replicas: seeding failed: $seed" >&2; exit 1; }

export LOAD_LUA_DIR="$root/scripts/load" LOAD_QUERY_ID=load-seed LOAD_ACCOUNT="$writer_mnemonic" \
  LOAD_CONTRACT_ACCOUNT="$contract_account"
ticks=$(getconf CLK_TCK)
cpu_seconds() { awk -v t="$ticks" '{print ($14+$15)/t}' "/proc/$1/stat"; }
replicas_cpu() { awk -v a="$(cpu_seconds "${replica_pids[0]}")" -v b="$(cpu_seconds "${replica_pids[1]}")" 'BEGIN{print a+b}'; }

declare -A best_rps best_line
run() {  # phase route replicas
  local phase=$1 route=$2 replicas=$3 port line r0 r1 c0 c1 rps key=$1/$2/$3
  port=$((8080 + replicas))
  r0=$(replicas_cpu); c0=$(cpu_seconds "$chain_pid")
  LOAD_RUN="$phase$route$replicas$RANDOM" taskset -c "$wrk_cpus" wrk -t "$(count_cpus "$wrk_cpus")" \
    -c "$conns" -d "${duration}s" -s "scripts/load/chain-$route.lua" "http://127.0.0.1:$port" \
    >"$session/wrk.out" 2>>"$session/wrk.err"
  r1=$(replicas_cpu); c1=$(cpu_seconds "$chain_pid")
  line=$(grep '^RESULT' "$session/wrk.out")
  rps=$(sed 's/.* rps=\([0-9.]*\).*/\1/' <<<"$line")
  echo "$key: $line" >>"$session/runs.log"
  if [[ -z "${best_rps[$key]:-}" ]] || awk -v a="$rps" -v b="${best_rps[$key]}" 'BEGIN{exit !(a > b)}'; then
    best_rps[$key]=$rps
    best_line[$key]=$(awk -v l="$line" -v ph="$phase" -v r="$route" -v n="$replicas" -v r0="$r0" \
      -v r1="$r1" -v c0="$c0" -v c1="$c1" -v d="$duration" 'BEGIN{
      m=split(l, kv, " "); for(i=2;i<=m;i++){split(kv[i], p, "="); v[p[1]]=p[2]}
      printf "%-12s %-7s %8d %8d %6d %9.1f %7.2f %7.2f %10.0f %9.0f %8.2f %8.2f", ph, r, n,
        v["requests"], v["failed"]+v["socket_errors"], v["rps"], v["p50_ms"], v["p99_ms"],
        (r1-r0)/v["requests"]*1e6, (c1-c0)/v["requests"]*1e6, (r1-r0)/d, (c1-c0)/d }')
  fi
}

phase() {  # name
  for route in create query; do
    for _ in $(seq "$repeats"); do
      run "$1" "$route" 1
      run "$1" "$route" 2
    done
  done
}
phase replica-bound
# Wider sets for the replicas (every thread of the running processes), one CPU for the chain.
for n in 1 2; do
  for tid in $(ls "/proc/${replica_pids[n-1]}/task"); do taskset -p -c "${replica_wide[n-1]}" "$tid" >/dev/null; done
done
for tid in $(ls "/proc/$chain_pid/task"); do taskset -p -c "$chain_squeezed" "$tid" >/dev/null; done
phase chain-bound

echo
echo "CPU sets: replica-bound: replicas ${replica_cpus[0]} and ${replica_cpus[1]}, chain $chain_cpus;" \
  "chain-bound: replicas ${replica_wide[0]} and ${replica_wide[1]}, chain $chain_squeezed;" \
  "nginx $nginx_cpus ($nginx_workers workers), wrk $wrk_cpus; $conns connections;" \
  "best of $repeats ${duration}-second runs; load average $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-12s %-7s %8s %8s %6s %9s %7s %7s %10s %9s %8s %8s\n' phase route replicas requests \
  failed rps p50_ms p99_ms replica_us chain_us repl_cpu chain_cpu
for p in replica-bound chain-bound; do
  for route in create query; do
    for n in 1 2; do echo "${best_line[$p/$route/$n]}"; done
  done
done
echo
for p in replica-bound chain-bound; do
  for route in create query; do
    awk -v p="$p" -v r="$route" -v a="${best_rps[$p/$route/1]}" -v b="${best_rps[$p/$route/2]}" \
      'BEGIN{ printf "%s %s: two replicas %.2fx one\n", p, r, b/a }'
  done
done
echo "(replica_us, chain_us: CPU microseconds per request; repl_cpu, chain_cpu: CPUs kept busy)"
echo "session files: $session"
