#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# ferrox serving many peers at once (`-l P -h 127.0.0.1:Q -c -m 20000`), side by side with
# socat (a process per pair, `fork`) and haproxy (one event loop, `mode tcp`, `nbthread 1`,
# with and without `option splice-auto`), every relay's runs interleaved:
#   - aggregate throughput of 1, 10, 100 and 1000 bulk pairs at once (TOTAL_MIB in all, split
#     between the pairs, into a server that discards), with the poll relay of ceiling.cpp for
#     one pair, and the relay's CPU seconds per GiB;
#   - a one-byte round trip, median and p99, with 100 pairs in ping-pong at once, and alone;
#   - one pair's round trip with IDLE_PAIRS idle pairs open through the same relay, paired
#     with a second instance of it that has none open; the relay's CPU over 10 idle seconds;
#   - peak resident memory (VmHWM) with the idle pairs and with 1000 bulk pairs.
# The load is one process of many_pairs_client (epoll), the servers behind the relays another.
# CPU seconds are utime + stime from /proc/PID/stat of the relay, its reaped children
# (cutime + cstime) and its live descendants, read by the client at the first byte and after
# the last close (socat's pairs are its children). Memory: VmHWM of the relay; for socat,
# whose pairs are processes, the Pss of all its processes summed (halfway through the bulk
# runs; with the idle pairs open).
#     bash bench/many_pairs.sh [FERROX]
# RUNS (7), TOTAL_MIB (2048), COUNTS ("1 10 100 1000"), IDLE_PAIRS (9900), RELAYS ("ferrox
# socat haproxy-splice haproxy-copy") and SKIP_BUILD=1 in the environment change the run.
# Results: bench/results/many_pairs.txt (and the raw figures beside it).
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${RUNS:-7}
total_mib=${TOTAL_MIB:-2048}
read -r -a counts <<<"${COUNTS:-1 10 100 1000}"
idle_pairs=${IDLE_PAIRS:-9900}
read -r -a relays <<<"${RELAYS:-ferrox socat haproxy-splice haproxy-copy}"
rounds_many=200    # round trips of each of the 100 pairs
rounds_one=1000    # round trips of the one pair beside the idle ones
idle_rtt_runs=9    # pairs of runs: with the idle pairs open, and without
ferrox=$(realpath "${1:-build/release/ferrox}")
client=$PWD/build/release/many_pairs_client
ceiling=$PWD/build/release/ceiling
out=bench/results/many_pairs.txt

if [ -z "${SKIP_BUILD:-}" ]; then
    bash scripts/install-deps.sh --bench
    cmake --preset release -DFERROX_BENCH=ON >/dev/null
    cmake --build --preset release -j2 >/dev/null
fi

# A relay holds two descriptors a pair: 20,000 is the hard limit of this machine, so about
# 9,990 pairs at most; the load and the servers are processes of their own, each with its own.
hard=$(ulimit -Hn)
limit=20000
if [ "$hard" != unlimited ] && ((hard < limit)); then limit=$hard; fi
ulimit -n "$limit"

load_at_start=$(cut -d' ' -f1-3 /proc/loadavg)
dir=$(mktemp -d "${TMPDIR:-/tmp}/many_pairs.XXXXXX")
raw=$dir/raw.txt
pids=()
# run by the trap below, which shellcheck doesn't follow
# shellcheck disable=SC2317
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    rm -rf "$dir"
}
trap cleanup EXIT

# free_ports N: N loopback ports that nothing listens on, all different.
free_ports() {
    python3 -c '
import socket, sys
held = [socket.socket() for _ in range(int(sys.argv[1]))]
for s in held:
    s.bind(("127.0.0.1", 0))
print(" ".join(str(s.getsockname()[1]) for s in held))' "$1"
}

# wait_listening PORT PID: until something listens on PORT, while PID lives (10 s at most).
wait_listening() {
    for _ in $(seq 1000); do
        [ -n "$(ss -Hltn "sport = :$1")" ] && return 0
        kill -0 "$2" 2>/dev/null || { echo "the relay for port $1 ended at its start" >&2 && return 1; }
        sleep 0.01
    done
    echo "nothing listens on port $1" >&2
    return 1
}

# haproxy_config NAME PORT ONWARD: `maxconn 20000` needs 40,014 descriptors (50,014 with
# splice-auto, whose pipes count too), which haproxy refuses to start without: it gets the
# most that fits the limit, at 2 (2.5) descriptors a connection and 14 of its own.
haproxy_config() {
    local maxconn=$(((limit - 14) / 2)) splice=""
    if [ "$1" = haproxy-splice ]; then
        maxconn=$(((limit - 14) * 2 / 5))
        splice="    option splice-auto"
    fi
    printf '%s\n' global "    nbthread 1" "    maxconn $maxconn" defaults "    mode tcp" \
        "    maxconn $maxconn" "    timeout connect 5s" "    timeout client 60s" \
        "    timeout server 60s" "$splice" frontend\ relay "    bind 127.0.0.1:$2" \
        "    default_backend onward" backend\ onward "    server next 127.0.0.1:$3"
}

# start_relay NAME PORT ONWARD [FERROX_OPTION...]: starts it, its PID in relay_pid.
start_relay() {
    local name=$1 port=$2 onward=$3
    shift 3
    case $name in
        ferrox) "$ferrox" -l "$port" -h "127.0.0.1:$onward" -c -m 20000 -q "$@" 2>>"$dir/ferrox.log" & ;;
        socat) socat -b 262144 "TCP-LISTEN:$port,fork,reuseaddr" "TCP:127.0.0.1:$onward" 2>>"$dir/socat.log" & ;;
        haproxy-*)
            haproxy_config "$name" "$port" "$onward" >"$dir/$name-$port.cfg"
            haproxy -db -f "$dir/$name-$port.cfg" 2>>"$dir/haproxy.log" &
            ;;
    esac
    relay_pid=$!
    pids+=("$relay_pid")
    wait_listening "$port" "$relay_pid"
}

# stop_relay PID: ends it, and waits for a forking relay's children to end with their pairs.
stop_relay() {
    kill "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
    for _ in $(seq 3000); do
        pgrep -P "$1" >/dev/null || return 0
        sleep 0.01
    done
}

# Does this ferrox serve many peers at once? One without -m stops at its usage message.
if [[ " ${relays[*]} " == *" ferrox "* ]]; then
    read -r probe onward < <(free_ports 2)
    "$ferrox" -l "$probe" -h "127.0.0.1:$onward" -c -m 4 -q 2>"$dir/probe.log" &
    probe_pid=$!
    if ! wait_listening "$probe" "$probe_pid" 2>/dev/null; then
        echo "note: $ferrox has no -m (\"$(head -n 1 "$dir/probe.log")\"): no ferrox rows" | tee "$dir/notes"
        read -r -a relays <<<"${relays[*]/ferrox/}"
    fi
    kill "$probe_pid" 2>/dev/null || true
    wait "$probe_pid" 2>/dev/null || true
fi
echo "relays: ${relays[*]}; $runs interleaved runs; $total_mib MiB a bulk run; $idle_pairs idle pairs; descriptors: $limit"

read -r sink echo_server < <(free_ports 2)
"$client" serve discard "$sink" &
pids+=($!)
wait_listening "$sink" $!
"$client" serve echo "$echo_server" &
pids+=($!)
wait_listening "$echo_server" $!

# ---- bulk pairs: throughput, CPU per GiB, memory ----
declare -A port_of pid_of
for name in "${relays[@]}"; do
    read -r port < <(free_ports 1)
    start_relay "$name" "$port" "$sink"
    port_of[$name]=$port pid_of[$name]=$relay_pid
    echo "base $name $("$client" mem "$relay_pid")" >>"$raw"
done
read -r ceiling_port < <(free_ports 1)
for count in "${counts[@]}"; do
    bytes=$((total_mib * 1048576 / count))
    names=("${relays[@]}")
    ((count == 1)) && names+=(ceiling)
    for ((run = 0; run < runs; run++)); do
        for ((k = 0; k < ${#names[@]}; k++)); do
            name=${names[(k + run) % ${#names[@]}]}
            if [ "$name" = ceiling ]; then
                /usr/bin/time -f '%U %S' -o "$dir/ceiling.time" "$ceiling" relay "$ceiling_port" "$sink" &
                timed=$!
                wait_listening "$ceiling_port" "$timed"
                read -r seconds _ < <("$client" bulk "$ceiling_port" 1 "$bytes")
                wait "$timed"
                cpu=$(awk '{ print $1 + $2 }' "$dir/ceiling.time")
                line="$seconds $cpu 0 0"
            else
                line=$("$client" bulk "${port_of[$name]}" "$count" "$bytes" "${pid_of[$name]}")
            fi
            echo "bulk $count $run $name $line" >>"$raw"
        done
    done
    echo "bulk pairs: $count done"
done
for name in "${relays[@]}"; do
    echo "bulk-end $name $("$client" mem "${pid_of[$name]}")" >>"$raw"
    stop_relay "${pid_of[$name]}"
done

# ---- 100 pairs in ping-pong ----
for name in "${relays[@]}"; do
    read -r port < <(free_ports 1)
    start_relay "$name" "$port" "$echo_server"
    port_of[$name]=$port pid_of[$name]=$relay_pid
done
for ((run = 0; run < runs; run++)); do
    for ((k = 0; k < ${#relays[@]}; k++)); do
        name=${relays[(k + run) % ${#relays[@]}]}
        echo "rtt100 100 $run $name $("$client" pingpong "${port_of[$name]}" 100 "$rounds_many")" >>"$raw"
        echo "rtt1 1 $run $name $("$client" pingpong "${port_of[$name]}" 1 "$rounds_one")" >>"$raw"
    done
done
for name in "${relays[@]}"; do stop_relay "${pid_of[$name]}"; done
echo "ping-pong: done"

# ---- idle pairs: one pair's round trip beside them, idle CPU, memory ----
# Two instances of each relay: one holds the idle pairs, the other none; one pair's round
# trips go through each in turn. haproxy with splice-auto is left out: its pipes leave room
# for fewer pairs than the others hold.
for name in "${relays[@]}"; do
    [ "$name" = haproxy-splice ] && continue
    options=()
    [ "$name" = ferrox ] && options=(-t 30)
    read -r busy quiet < <(free_ports 2)
    start_relay "$name" "$busy" "$echo_server" "${options[@]}"
    busy_pid=$relay_pid
    start_relay "$name" "$quiet" "$echo_server" "${options[@]}"
    quiet_pid=$relay_pid
    before=$("$client" mem "$busy_pid")
    start=$EPOCHREALTIME
    "$client" hold "$busy" "$idle_pairs" >"$dir/hold.out" &
    holder=$!
    pids+=("$holder")
    until grep -qs ready "$dir/hold.out"; do
        kill -0 "$holder" 2>/dev/null || { echo "$name: the idle pairs could not be opened" >&2 && exit 1; }
        sleep 0.05
    done
    opened=$(awk -v s="$start" -v e="$EPOCHREALTIME" 'BEGIN { printf "%.2f", e - s }')
    held=$("$client" mem "$busy_pid")
    cpu_before=$("$client" cpu "$busy_pid")
    sleep 10
    cpu_after=$("$client" cpu "$busy_pid")
    for ((run = 0; run < idle_rtt_runs; run++)); do
        if ((run % 2 == 0)); then order=("$busy" "$quiet"); else order=("$quiet" "$busy"); fi
        for port in "${order[@]}"; do
            which=none
            [ "$port" = "$busy" ] && which=idle
            echo "rtt1-$which 1 $run $name $("$client" pingpong "$port" 1 "$rounds_one")" >>"$raw"
        done
    done
    kill "$holder"
    wait "$holder"
    read -r _ closed _ < <(grep closed "$dir/hold.out")
    echo "idle $idle_pairs 0 $name $before $held $cpu_before $cpu_after $closed $opened" >>"$raw"
    stop_relay "$busy_pid"
    stop_relay "$quiet_pid"
    echo "idle pairs: $name done (opened in $opened s, $closed closed early)"
done

mkdir -p bench/results
cp "$raw" bench/results/many_pairs.raw
{
    date -u +"%Y-%m-%d %H:%M UTC, $(nproc) CPUs, load $load_at_start at the start"
    [ -f "$dir/notes" ] && cat "$dir/notes"
    [ -s "$dir/ferrox.log" ] && sed 's/^/ferrox said: /' "$dir/ferrox.log" | sort | uniq -c | head -n 5
    python3 bench/many_pairs_report.py "$raw" "$total_mib" "$idle_pairs"
} | tee "$out"
