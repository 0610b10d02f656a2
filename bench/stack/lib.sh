# shellcheck shell=bash disable=SC2154,SC2153
# Shell helpers of the stack benchmarks (sourced, not run): starting the
# local stack, a service binary under another allocator, and per-process
# figures from /proc.
#
#   . "$(dirname "$0")/lib.sh"
#   stack_start "$tmp" --log-level error   # sets STACK_PID and sources stack.env
#   proc_threads "$SERVICE_PID"

# The shared objects the allocator names (MALLOC) stand for; glibc is none.
malloc_lib() {
  case "$1" in
  "" | glibc) echo "" ;;
  jemalloc) ldconfig -p | awk '$1 == "libjemalloc.so.2" && !f { print $NF; f = 1 }' ;;
  mimalloc) ldconfig -p | awk '$1 == "libmimalloc.so.2" && !f { print $NF; f = 1 }' ;;
  *) return 1 ;;
  esac
}

# malloc_wrapper NAME SERVICE DIR: prints the program to start instead of
# SERVICE so that it runs under allocator NAME (LD_PRELOAD): SERVICE itself
# for glibc, else a script in DIR that execs it (the process id stays the
# service's). Fails when the allocator's library is not installed.
malloc_wrapper() {
  local name=$1 service=$2 dir=$3 lib
  lib=$(malloc_lib "$name") || { echo "bench: unknown allocator $name (glibc, jemalloc, mimalloc)" >&2; return 1; }
  if [ -z "$name" ] || [ "$name" = glibc ]; then
    echo "$service"
    return
  fi
  [ -n "$lib" ] || { echo "bench: $name not installed (libjemalloc2 / libmimalloc2.0)" >&2; return 1; }
  printf '#!/bin/sh\nLD_PRELOAD=%s exec %s "$@"\n' "$lib" "$service" >"$dir/sharesrv-$name"
  chmod +x "$dir/sharesrv-$name"
  echo "$dir/sharesrv-$name"
}

# The allocator a running process uses, from its mappings.
proc_malloc() {
  if grep -q libjemalloc "/proc/$1/maps" 2>/dev/null; then echo jemalloc
  elif grep -q libmimalloc "/proc/$1/maps" 2>/dev/null; then echo mimalloc
  else echo glibc; fi
}

# stack_start DIR [sharesrv-stack flags...]: starts the local stack of
# $build (default build/) with its env file in DIR, waits until it is up and
# sources the env file. STACK_PID is the supervisor; stack_stop ends it.
stack_start() {
  local dir=$1
  shift
  (cd "$dir" && exec "$build/testing/stack/sharesrv-stack" --env-file "$dir/stack.env" "$@" \
    >"$dir/stack.out" 2>&1) &
  STACK_PID=$!
  for _ in $(seq 1 900); do
    [ -s "$dir/stack.env" ] && break
    kill -0 "$STACK_PID" 2>/dev/null || { cat "$dir/stack.out" >&2; return 1; }
    sleep 0.1
  done
  [ -s "$dir/stack.env" ] || { echo "bench: the stack did not come up" >&2; cat "$dir/stack.out" >&2; return 1; }
  # shellcheck disable=SC1091
  . "$dir/stack.env"
}

stack_stop() {
  [ -n "${STACK_PID:-}" ] || return 0
  kill -INT "$STACK_PID" 2>/dev/null || true
  wait "$STACK_PID" 2>/dev/null || true
  STACK_PID=""
}

# CPU milliseconds (user + system) of a process.
proc_cpu_ms() {
  awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); printf "%.0f\n", ($12 + $13) * 1000 / hz }' "/proc/$1/stat"
}

# Context switches (voluntary + nonvoluntary) summed over a process's threads.
proc_switches() {
  cat /proc/"$1"/task/*/status 2>/dev/null | awk '/ctxt_switches/ { s += $2 } END { print s + 0 }'
}

proc_threads() {
  awk '/^Threads:/ { print $2 }' "/proc/$1/status" 2>/dev/null
}

# "VmRSS VmHWM" of a process, in kB.
proc_mem_kb() {
  awk '/^VmRSS:/ { r = $2 } /^VmHWM:/ { h = $2 } END { print r + 0, h + 0 }' "/proc/$1/status" 2>/dev/null
}

# sample_threads PID FILE: appends "<seconds since epoch> <threads>" to FILE
# every 0.2 s while PID lives (run it in the background; kill it when done).
sample_threads() {
  local n
  while n=$(proc_threads "$1") && [ -n "$n" ]; do
    echo "$(date +%s.%N) $n" >>"$2"
    sleep 0.2
  done
}

# The largest thread count FILE holds from time FROM on (0: all of it).
threads_max() {
  awk -v from="${2:-0}" '$1 >= from && $2 > m { m = $2 } END { print m + 0 }' "$1" 2>/dev/null
}

# stack_prepare DIR: fills the players (PLAYERS, default 1000) of the stack
# sourced last and writes DIR/requests.txt, signed share requests for
# bench/stack/share.lua.
stack_prepare() {
  local dir=$1 players=${PLAYERS:-1000}
  (
    umask 077
    printf '%s\n' "$MYSQL_PASSWORD" >"$dir/mysql.pw"
    printf '%s\n' "$SECRET" >"$dir/secret"
  )
  "$build/bench/stack_load" mysql --addr "$MYSQL_ADDR" --user "$MYSQL_USER" --password-file "$dir/mysql.pw" \
    --db "$MYSQL_DB" --conns 1 --duration-ms 100 --players "$players" >/dev/null
  "$build/bench/stack_load" sign --secret-file "$dir/secret" --players "$players" --count 50000 >"$dir/requests.txt"
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# extra_service DIR PROGRAM: starts one more instance of the service on the
# stack sourced last, with its own ports: a configuration centre of its own
# serves the stack's server.yaml with two other ports. Sets EXTRA_PID,
# EXTRA_HTTP_PORT, EXTRA_RPC_PORT and EXTRA_PIDS (to stop: extra_stop).
EXTRA_PIDS=()
extra_service() {
  local dir=$1 program=$2 cc
  mkdir -p "$dir"
  EXTRA_HTTP_PORT=$(free_port)
  EXTRA_RPC_PORT=$(free_port)
  cc=$(free_port)
  sed -E -e "s/^http_port: .*/http_port: $EXTRA_HTTP_PORT/" -e "s/^rpc_port: .*/rpc_port: $EXTRA_RPC_PORT/" \
    "$STACK_DIR/server.yaml" >"$dir/server.yaml"
  "$build/testing/configcentre/configcentre" --port "$cc" --namespace "server.yaml=$dir/server.yaml" \
    >"$dir/configcentre.log" 2>&1 &
  EXTRA_PIDS+=($!)
  for _ in $(seq 1 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$cc") 2>/dev/null && break
    sleep 0.1
  done
  (cd "$dir" && sarnic_appid=share-srv sarnic_cluster=default sarnic_namespaces=server.yaml sarnic_tagname=yaml \
    sarnic_ip="127.0.0.1:$cc" MORVEX_LOCAL_IPV4=127.0.0.1 SHARESRV_HTTP_LISTEN_ADDR=127.0.0.1 \
    exec "$program" >"$dir/service.log" 2>&1) &
  EXTRA_PID=$!
  EXTRA_PIDS+=($!)
  for _ in $(seq 1 600); do
    (exec 3<>"/dev/tcp/127.0.0.1/$EXTRA_HTTP_PORT") 2>/dev/null && return 0
    kill -0 "$EXTRA_PID" 2>/dev/null || break
    sleep 0.1
  done
  echo "bench: the extra service in $dir did not come up" >&2
  tail -20 "$dir/service.log" >&2
  return 1
}

# Stops the extra instances, newest first (SIGTERM, then waits).
extra_stop() {
  local i
  for ((i = ${#EXTRA_PIDS[@]} - 1; i >= 0; i--)); do
    kill "${EXTRA_PIDS[$i]}" 2>/dev/null || true
    wait "${EXTRA_PIDS[$i]}" 2>/dev/null || true
  done
  EXTRA_PIDS=()
}

# wrk_row LABEL PID PORT THREADS CONNS: one wrk run of the share route
# against 127.0.0.1:PORT for $dur seconds, after a one-second warm-up, with
# the requests of $requests; prints one row: label, req/s, p50/p99 (ms),
# the CPU ms and context switches of process PID per request, its most
# threads during the run, its VmRSS after the run and VmHWM (MB), and the
# answers that were not status 0. Needs $root, $dur, $requests and a
# scratch folder $tmp.
wrk_header() {
  printf '%-24s %9s %8s %8s %10s %8s %7s %7s %7s %6s\n' run req/s p50ms p99ms cpu_ms/req csw/req threads rss_MB hwm_MB bad
}
wrk_row() {
  local label=$1 pid=$2 port=$3 t=$(($4 < $5 ? $4 : $5)) c=$5 lua="$root/bench/stack/share.lua" out c0 c1 s0 s1
  wrk -t1 -c4 -d1s -s "$lua" "http://127.0.0.1:$port" -- "$requests" >/dev/null
  rm -f "$tmp/row.threads"
  sample_threads "$pid" "$tmp/row.threads" &
  local sampler=$!
  c0=$(proc_cpu_ms "$pid")
  s0=$(proc_switches "$pid")
  out=$(wrk -t"$t" -c"$c" -d"${dur}s" --timeout 5s -s "$lua" "http://127.0.0.1:$port" -- "$requests")
  c1=$(proc_cpu_ms "$pid")
  s1=$(proc_switches "$pid")
  kill "$sampler" 2>/dev/null || true
  wait "$sampler" 2>/dev/null || true
  printf '%s\n' "$out" | awk -v label="$label" -v dc=$((c1 - c0)) -v ds=$((s1 - s0)) \
    -v th="$(threads_max "$tmp/row.threads")" -v mem="$(proc_mem_kb "$pid")" '
    /^http share: [0-9]+ req\/s/ { rate = $3; p50 = $6; p99 = $9 }
    /answers without status 0/ { bad = $3 }
    /^wrk-requests/ { n = $2 }
    END {
      if (n <= 0) { print label, "no requests"; exit }
      split(mem, m, " ")
      printf "%-24s %9d %8.2f %8.2f %10.3f %8.2f %7d %7.1f %7.1f %6d\n", label, rate, p50, p99, dc / n, ds / n,
        th, m[1] / 1024, m[2] / 1024, bad
    }'
}
