#!/usr/bin/env bash
# Side-by-side benchmark of tavrix-egress-proxy against tinyproxy, on loopback in a
# network namespace of its own (unshare -n). For each proxy, in one run:
#   - throughput of one tunnel, 1 GiB each way at once (MiB/s each way);
#   - tunnels set up per second (CONNECT answered 200, then closed) at concurrency
#     1, 16 and 64;
#   - resident memory per open idle tunnel, with 1,000 tunnels open.
# Each figure is the median of RUNS runs (default 3). Set PROXY_CPUS and LOAD_CPUS
# (taskset lists, e.g. 0-3 and 4-7) to keep the proxies and the load generator on
# separate CPUs; by default the scheduler places them.
# The "bytewise" row is the same proxy built to read request heads one byte per read.
#
# Usage: egress-proxy/bench/run.sh [build-dir]     (as root; build with OSTINE_BENCHMARKS=ON)
set -euo pipefail

if [[ "${EGRESS_BENCH_IN_NETNS:-}" != 1 ]]; then
  exec unshare -n env EGRESS_BENCH_IN_NETNS=1 bash "$0" "$@"
fi
ip link set lo up
# Many short connections on loopback: let closed ones give their ports back early.
sysctl -qw net.ipv4.tcp_tw_reuse=1
sysctl -qw net.ipv4.ip_local_port_range="1024 65000"
ulimit -n "$(ulimit -Hn)"

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
RUNS=${RUNS:-3}
RATE_SECONDS=${RATE_SECONDS:-3}
THROUGHPUT_MIB=${THROUGHPUT_MIB:-1024}
IDLE_TUNNELS=${IDLE_TUNNELS:-1000}
PROXY_CPUS=${PROXY_CPUS:-}
LOAD_CPUS=${LOAD_CPUS:-}

bench="$build/egress-proxy/egress_proxy_bench"
ours="$build/egress-proxy/tavrix-egress-proxy"
bytewise="$build/egress-proxy/tavrix-egress-proxy-bytewise"
for f in "$bench" "$ours" "$bytewise"; do
  [[ -x $f ]] || { echo "missing $f (configure with -DOSTINE_BENCHMARKS=ON and build)" >&2; exit 1; }
done
command -v tinyproxy >/dev/null || { echo "tinyproxy is not installed" >&2; exit 1; }

tmp=$(mktemp -d)
chmod 755 "$tmp"
proxy_pid=
cleanup() {
  [[ -n $proxy_pid ]] && kill "$proxy_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

PROXY_PORT=18899
TARGET_PORT=19000

# tinyproxy with the same single allowed target, quiet, enough clients for the idle test.
printf '^127\\.0\\.0\\.1$\n' >"$tmp/filter"
chmod 644 "$tmp/filter"
mkdir -m 777 "$tmp/log"
cat >"$tmp/tinyproxy.conf" <<CONF
User nobody
Group nogroup
Port $PROXY_PORT
Listen 127.0.0.1
Timeout 600
MaxClients 4096
LogLevel Critical
LogFile "$tmp/log/tinyproxy.log"
ConnectPort $TARGET_PORT
Filter "$tmp/filter"
FilterExtended Yes
FilterDefaultDeny Yes
CONF

start_proxy() { # name
  local cmd
  case $1 in
    ours) cmd=("$ours" --bind 127.0.0.1:$PROXY_PORT --allow 127.0.0.1:$TARGET_PORT) ;;
    bytewise) cmd=("$bytewise" --bind 127.0.0.1:$PROXY_PORT --allow 127.0.0.1:$TARGET_PORT) ;;
    tinyproxy) cmd=(tinyproxy -d -c "$tmp/tinyproxy.conf") ;;
  esac
  [[ -n $PROXY_CPUS ]] && cmd=(taskset -c "$PROXY_CPUS" "${cmd[@]}")
  "${cmd[@]}" 2>/dev/null &
  proxy_pid=$!
  for _ in $(seq 100); do
    if (exec 3<>/dev/tcp/127.0.0.1/$PROXY_PORT) 2>/dev/null; then
      # The port must belong to the process just started, not to a leftover one.
      kill -0 "$proxy_pid" 2>/dev/null && return
      break
    fi
    sleep 0.05
  done
  echo "$1 did not start" >&2
  exit 1
}

stop_proxy() {
  kill "$proxy_pid" 2>/dev/null || true
  wait "$proxy_pid" 2>/dev/null || true
  proxy_pid=
  sleep 0.5
}

load() {
  if [[ -n $LOAD_CPUS ]]; then taskset -c "$LOAD_CPUS" "$bench" "$@"; else "$bench" "$@"; fi
}

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$proxy_pid/status"; }

idle_kib_per_tunnel() {
  mkfifo "$tmp/hold"
  load idle $PROXY_PORT $TARGET_PORT "$IDLE_TUNNELS" <"$tmp/hold" >"$tmp/idle.out" &
  local load_pid=$!
  exec 9>"$tmp/hold"
  local before after
  before=$(rss_kib)
  # The load generator prints its line once every tunnel is open.
  for _ in $(seq 600); do [[ -s $tmp/idle.out ]] && break; sleep 0.1; done
  sleep 0.5
  after=$(rss_kib)
  exec 9>&-
  wait "$load_pid"
  rm -f "$tmp/hold" "$tmp/idle.out"
  awk -v a="$after" -v b="$before" -v n="$IDLE_TUNNELS" 'BEGIN { printf "%.1f", (a - b) / n }'
}

declare -A results
record() { results[$1]+="$2 "; }

for run in $(seq "$RUNS"); do
  for proxy in ours bytewise tinyproxy; do
    echo "run $run: $proxy" >&2
    start_proxy $proxy
    out=$(load throughput $PROXY_PORT $TARGET_PORT "$THROUGHPUT_MIB")
    record "$proxy throughput" "$(sed -E 's/.*each_way=([0-9.]+).*/\1/' <<<"$out")"
    stop_proxy
    for c in 1 16 64; do
      start_proxy $proxy
      out=$(load rate $PROXY_PORT $TARGET_PORT $c "$RATE_SECONDS")
      record "$proxy rate$c" "$(sed -E 's/tunnels_per_s=([0-9]+).*/\1/' <<<"$out")"
      stop_proxy
    done
    start_proxy $proxy
    record "$proxy idle" "$(idle_kib_per_tunnel)"
    stop_proxy
  done
done

median() { tr ' ' '\n' <<<"$1" | grep . | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

printf '\nmedians of %s runs (proxy CPUs: %s, load CPUs: %s)\n' "$RUNS" "${PROXY_CPUS:-any}" "${LOAD_CPUS:-any}"
printf '%-11s %20s %12s %12s %12s %18s\n' proxy "MiB/s each way" "tunnels/s@1" "@16" "@64" "KiB/idle tunnel"
for proxy in ours bytewise tinyproxy; do
  printf '%-11s %20s %12s %12s %12s %18s\n' $proxy "$(median "${results[$proxy throughput]}")" \
    "$(median "${results[$proxy rate1]}")" "$(median "${results[$proxy rate16]}")" \
    "$(median "${results[$proxy rate64]}")" "$(median "${results[$proxy idle]}")"
done
printf '\nall runs:\n'
for key in "${!results[@]}"; do printf '  %-22s %s\n' "$key" "${results[$key]}"; done | sort
