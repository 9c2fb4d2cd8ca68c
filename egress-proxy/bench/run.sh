#!/usr/bin/env bash
# Side-by-side benchmark of tavrix-egress-proxy against tinyproxy, on loopback in a
# network namespace of its own (unshare -n). For each proxy, in one run:
#   - throughput of one tunnel, 1 GiB each way at once (MiB/s each way);
#   - tunnels set up per second (CONNECT answered 200, then closed) at concurrency
#     1, 16 and 64;
#   - resident memory per open idle tunnel, with 1,000 tunnels open;
#   - CPU time (user + system, from the process's own accounting, children included) per
#     tunnel set up, at each concurrency.
# Then, for this proxy (and BASELINE, another build of it, when set):
#   - forwarded requests per second to a TLS upstream (4 clients);
#   - one recorded POST of RECORD_MIB MiB, once of text lines and once of random bytes:
#     the longest wait of a neighbouring tunnel that echoes a byte every millisecond, and
#     the peak memory it adds, per byte of body; beside them, the time to append the same
#     number of bytes to a file in 1 MiB writes (no proxy), the floor for a recording;
#   - with 16 CONNECTs stuck on a name whose name server never answers, the time until a
#     CONNECT to a name in the hosts file is answered (and its status).
# Each figure is the median of RUNS runs (default 3). Set PROXY_CPUS and LOAD_CPUS
# (taskset lists, e.g. 0-3 and 4-7) to keep the proxies and the load generator on
# separate CPUs; by default the scheduler places them.
# The "bytewise" row is the same proxy built to read request heads one byte per read.
# PARTS (default "tunnels forwarding") chooses the tables to measure.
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
RECORD_MIB=${RECORD_MIB:-256}
BASELINE=${BASELINE:-}
PROXY_CPUS=${PROXY_CPUS:-}
PARTS=${PARTS:-tunnels forwarding}
LOAD_CPUS=${LOAD_CPUS:-}

bench="$build/egress-proxy/egress_proxy_bench"
ours="$build/egress-proxy/tavrix-egress-proxy"
bytewise="$build/egress-proxy/tavrix-egress-proxy-bytewise"
[[ -z $BASELINE ]] || BASELINE=$(realpath "$BASELINE")
for f in "$bench" "$ours" "$bytewise" ${BASELINE:+"$BASELINE"}; do
  [[ -x $f ]] || { echo "missing $f (configure with -DOSTINE_BENCHMARKS=ON and build)" >&2; exit 1; }
done
[[ $PARTS != *tunnels* ]] || command -v tinyproxy >/dev/null || { echo "tinyproxy is not installed" >&2; exit 1; }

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
UPSTREAM_PORT=19001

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

start_proxy() { # name [extra arguments for our proxies]
  local cmd name=$1
  shift
  case $name in
    ours) cmd=("$ours" --bind 127.0.0.1:$PROXY_PORT --allow 127.0.0.1:$TARGET_PORT "$@") ;;
    baseline) cmd=("$BASELINE" --bind 127.0.0.1:$PROXY_PORT --allow 127.0.0.1:$TARGET_PORT "$@") ;;
    bytewise) cmd=("$bytewise" --bind 127.0.0.1:$PROXY_PORT --allow 127.0.0.1:$TARGET_PORT "$@") ;;
    tinyproxy) cmd=(tinyproxy -d -c "$tmp/tinyproxy.conf") ;;
  esac
  cmd=("${prefix[@]}" "${cmd[@]}")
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
  echo "$name did not start" >&2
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
peak_kib() { awk '/^VmHWM:/ {print $2}' "/proc/$proxy_pid/status"; }

# User + system clock ticks of the proxy, of its children it has waited for, and of its
# live children.
cpu_ticks() {
  local total=0 pid f
  for pid in $proxy_pid $(cat /proc/$proxy_pid/task/*/children 2>/dev/null); do
    # Fields after "pid (name) ": state is the first, utime the 12th ... cstime the 15th.
    read -r -a f < <(sed -E 's/^.*\) //' "/proc/$pid/stat" 2>/dev/null) || continue
    total=$((total + f[11] + f[12] + f[13] + f[14]))
  done
  echo $total
}
clk_tck=$(getconf CLK_TCK)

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

prefix=()
declare -A results
record() { results[$1]+="$2 "; }

tunnel_proxies="ours bytewise tinyproxy"
[[ $PARTS == *tunnels* ]] || tunnel_proxies=
for run in $(seq "$RUNS"); do
  for proxy in $tunnel_proxies; do
    echo "run $run: $proxy" >&2
    start_proxy $proxy
    out=$(load throughput $PROXY_PORT $TARGET_PORT "$THROUGHPUT_MIB")
    record "$proxy throughput" "$(sed -E 's/.*each_way=([0-9.]+).*/\1/' <<<"$out")"
    stop_proxy
    for c in 1 16 64; do
      start_proxy $proxy
      ticks=$(cpu_ticks)
      out=$(load rate $PROXY_PORT $TARGET_PORT $c "$RATE_SECONDS")
      ticks=$(($(cpu_ticks) - ticks))
      record "$proxy rate$c" "$(sed -E 's/tunnels_per_s=([0-9]+).*/\1/' <<<"$out")"
      tunnels=$(sed -E 's/.*tunnels=([0-9]+).*/\1/' <<<"$out")
      record "$proxy cpu$c" "$(awk -v t="$ticks" -v n="$tunnels" -v hz="$clk_tck" 'BEGIN { printf "%.1f", t * 1e6 / hz / n }')"
      stop_proxy
    done
    start_proxy $proxy
    record "$proxy idle" "$(idle_kib_per_tunnel)"
    stop_proxy
  done
done

# Forwarding and name lookups, for this proxy and the baseline build.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=bench-ca -keyout "$tmp/ca.key" -out "$tmp/ca.pem" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout "$tmp/server.key" -out "$tmp/server.csr" 2>/dev/null
printf 'subjectAltName=DNS:localhost\n' >"$tmp/ext.cnf"
openssl x509 -req -in "$tmp/server.csr" -CA "$tmp/ca.pem" -CAkey "$tmp/ca.key" -CAcreateserial -days 2 \
  -extfile "$tmp/ext.cnf" -out "$tmp/server.pem" 2>/dev/null
printf 'nameserver 127.0.0.1\noptions timeout:30 attempts:5\n' >"$tmp/resolv.conf"
printf '127.0.0.1 localhost good.test\n' >"$tmp/hosts"
# Runs the proxy (in a mount namespace of its own) with the name server and hosts above.
cat >"$tmp/in-mounts.sh" <<SCRIPT
#!/bin/sh
mount --bind "$tmp/resolv.conf" /etc/resolv.conf && mount --bind "$tmp/hosts" /etc/hosts && exec "\$@"
SCRIPT
chmod 755 "$tmp/in-mounts.sh"
# The system's trust store with the bench CA added, so that loading it costs what it costs
# in use.
cat /etc/ssl/certs/ca-certificates.crt "$tmp/ca.pem" >"$tmp/trust.pem" 2>/dev/null || cp "$tmp/ca.pem" "$tmp/trust.pem"
export BENCH_SECRET=bench-secret SSL_CERT_FILE="$tmp/trust.pem" SSL_CERT_DIR="$tmp/none"
inject=(--inject-host localhost --inject-secret-env BENCH_SECRET --inject-port $UPSTREAM_PORT)
forwarders="ours${BASELINE:+ baseline}"
[[ $PARTS == *forwarding* ]] || forwarders=
for run in $(seq "$RUNS"); do
  [[ -z $forwarders ]] || {
    out=$(load write "$tmp/plain.bin" "$RECORD_MIB")
    record "plain write" "$(sed -E 's/write_ms=([0-9.]+).*/\1/' <<<"$out")"
    rm -f "$tmp/plain.bin"
  }
  for proxy in $forwarders; do
    echo "run $run: $proxy forwarding" >&2
    start_proxy $proxy "${inject[@]}"
    out=$(load tls $PROXY_PORT $UPSTREAM_PORT "$tmp/server.pem" "$tmp/server.key" 4 "$RATE_SECONDS")
    record "$proxy tls" "$(sed -E 's/requests_per_s=([0-9.]+).*/\1/' <<<"$out")"
    stop_proxy

    for body in ascii random; do
      start_proxy $proxy "${inject[@]}" --inject-scheme http --record-requests "$tmp/record.jsonl"
      before=$(peak_kib)
      out=$(load record $PROXY_PORT $UPSTREAM_PORT $TARGET_PORT "$RECORD_MIB" $body)
      after=$(peak_kib)
      record "$proxy stall $body" "$(sed -E 's/neighbour_longest_ms=([0-9.]+).*/\1/' <<<"$out")"
      record "$proxy peak $body" "$(awk -v a="$after" -v b="$before" -v m="$RECORD_MIB" 'BEGIN { printf "%.2f", (a - b) / (m * 1024) }')"
      stop_proxy
      rm -f "$tmp/record.jsonl"
    done

    prefix=(unshare -m -- "$tmp/in-mounts.sh")
    start_proxy $proxy --allow good.test:$TARGET_PORT --allow stuck.test:$TARGET_PORT
    prefix=()
    out=$(load lookup $PROXY_PORT $TARGET_PORT 16)
    record "$proxy lookup" "$(sed -E 's/known_name_ms=([0-9.]+).*/\1/' <<<"$out")"
    record "$proxy lookup_status" "$(sed -E 's/.*status=([0-9a-z]+).*/\1/' <<<"$out")"
    stop_proxy
  done
done

median() { tr ' ' '\n' <<<"$1" | grep . | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

printf '\nmedians of %s runs (proxy CPUs: %s, load CPUs: %s)\n' "$RUNS" "${PROXY_CPUS:-any}" "${LOAD_CPUS:-any}"
[[ -z $tunnel_proxies ]] || printf '%-11s %15s %12s %8s %8s %16s %16s %8s %8s\n' proxy "MiB/s each way" \
  "tunnels/s@1" "@16" "@64" "KiB/idle tunnel" "CPU us/tunnel@1" "@16" "@64"
for proxy in $tunnel_proxies; do
  printf '%-11s %15s %12s %8s %8s %16s %16s %8s %8s\n' $proxy "$(median "${results[$proxy throughput]}")" \
    "$(median "${results[$proxy rate1]}")" "$(median "${results[$proxy rate16]}")" \
    "$(median "${results[$proxy rate64]}")" "$(median "${results[$proxy idle]}")" \
    "$(median "${results[$proxy cpu1]}")" "$(median "${results[$proxy cpu16]}")" "$(median "${results[$proxy cpu64]}")"
done
if [[ -n $forwarders ]]; then
  printf '\nappending %s MiB to a file in 1 MiB writes: %s ms\n' "$RECORD_MIB" "$(median "${results[plain write]}")"
  printf '%-11s %16s %24s %24s %20s\n' proxy "TLS requests/s" "neighbour longest ms" "peak bytes/body" \
    "known name ms"
  printf '%-11s %16s %12s %11s %12s %11s\n' "" "" text random text random
  for proxy in $forwarders; do
    printf '%-11s %16s %12s %11s %12s %11s %20s\n' $proxy "$(median "${results[$proxy tls]}")" \
      "$(median "${results[$proxy stall ascii]}")" "$(median "${results[$proxy stall random]}")" \
      "$(median "${results[$proxy peak ascii]}")" "$(median "${results[$proxy peak random]}")" \
      "$(median "${results[$proxy lookup]}") (${results[$proxy lookup_status]% })"
  done
fi
printf '\nall runs:\n'
for key in "${!results[@]}"; do printf '  %-22s %s\n' "$key" "${results[$key]}"; done | sort
