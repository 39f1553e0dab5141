#!/usr/bin/env bash
# Admission of both listeners under floods that keep every connection until
# the listener closes it (attack lanes: a lane opens its next connection only
# once the listener closed its last), measured from outside as
# bench/admission-figures.sh does (its library, bench/admission-lib.sh: the
# listeners of this build in a network namespace of the script's own, every
# process pinned to CPUS, default 0,1). Clients as there: a never-seen client
# sends its request 200 ms after its TLS handshake with the scrape token
# (gateway) or 50 ms after connecting with a transfer grant of a node of its
# own; the controller sends the data token from 100.64.0.1 at once, resuming
# the TLS session of the last ticket it got (as the README asks of its client).
#
# Each shape writes its figure lines (a target and "met" or "NOT met" each)
# to the terminal and appends them, under a line giving the date, cores and
# load, to its file bench/admission-SHAPE.txt:
#   handshakes  600 lanes over the 255 /16s of 127/8 (and over 221 /8s)
#               that finish their TLS handshake and stay idle, trickle a
#               head a byte a second, or send requests without a credential
#               every second (transfer: the plain two): never-seen clients
#               from 127.255/16 (the other /8s)                   >= 90 %
#   neighbours  gateway: 120 lanes from the controller's own address that
#               finish TLS and stay idle; then 80 addresses of its /24 let
#               in once with the data token, churning; each beside a thin
#               flood (lanes over 200 /24s): the controller's singles and
#               bursts of 16 (whole; each connection of a burst connects,
#               asks and reads on its own, all at once)           >= 95 %;
#               600 lanes of part of a ClientHello from the controller's
#               address, then from one other address of its /24: its
#               singles >= 95 %, bursts of 16 whole >= 90 %, never-seen
#               clients at other addresses of the /24            >= 90 %;
#               at gateway limits 8 and 32 under lanes over 221 /8s, its
#               bursts of 8 (whole)                               >= 90 %
#   backlog     8,000 silent lanes (above the SYN backlog of 4,096: SYN
#               cookies), then a SYN flood of half-open connections from
#               198.18/15 (whose answers go nowhere): the
#               controller's singles and never-seen clients       >= 95 %
#   lanes       6,000, 14,000 and 20,000 lanes (LANE_COUNTS) of part of a
#               ClientHello (gateway) or of one byte (transfer): the
#               controller's (a never-seen peer's) p99            <= 1 s
#   nat         lanes over 20 /24s (silent, one byte, part of a head):
#               never-seen clients at the unused addresses of those /24s
#                                                                 >= 90 %
#   scrapers    one client with the scrape token on 200 addresses of one
#               /24 holding 200 keep-alive connections (transfer: one grant's
#               node so); at gateway limits 2 and 4 one kept-alive scraper,
#               at transfer limit 1 one slow grant holder: the other
#               scrapers (peers)                                  >= 90 %
#   cpu         lanes of part of a ClientHello (gateway) and of one byte
#               (transfer) opened at 2,000, 4,000 and 8,000 a second and as
#               fast as they go: the listeners' CPU a connection  <= 150 us
#   scrape      a stand-in engine behind the relay (bench/admission-engine.py);
#               one scrape-token client whose metrics request announces a
#               body it trickles a byte a second (refused 400  >= 95 %), then
#               one whose scrapes the engine answers after 3 s; beside each,
#               never-seen peers on the transfer listener (served: a
#               200, each read within 5 s)                       >= 95 %
#               and another node staging 2 x 8 MiB from it, again and
#               again: its median time      <= 2 x its median alone
#   bodies      the stand-in engine; eight clients announcing 64 MiB bodies
#               and sending 8 bytes a second (scrape token: refused 400;
#               no token: 401), beside the controller's inference POSTs of
#               1 KiB with the data token through the relay: answered
#                                                                 >= 95 %
#
#   bench/admission-shapes.sh [seconds per flood]      (default 10)
#
# SHAPES and LISTENERS ("gateway transfer") pick what runs; THREADS (default
# 8) the lanes' threads. FIGURES=0 leaves the figure files alone.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
SECONDS_PER_FLOOD=${1:-10}
SHAPES=${SHAPES:-handshakes neighbours backlog lanes nat scrapers cpu scrape bodies}
LANE_COUNTS=${LANE_COUNTS:-6000 14000 20000}
source "$ROOT/bench/admission-lib.sh" "$0" "$@"

# A SYN flood's sources: the listener's answers to them leave through the
# loopback as to another host and are dropped where they come in (no local
# address), so its connections stay half-open until the kernel gives up on
# them. (A blackhole route would make the kernel drop the SYNs themselves.)
ip route add unicast 198.18.0.0/15 dev lo table local

FIGURES=${FIGURES:-1}
HEADER="# $(date -u '+%F %T') UTC, ${SECONDS_PER_FLOOD} s a flood, $THREADS lane threads, CPUs $CPUS, load $(cut -d' ' -f1-3 /proc/loadavg)"
# Runs shape $1's function, its lines also into its figure file.
run_shape() {
    local shape=$1
    if ! wants "$shape" "$SHAPES"; then return; fi
    if [ "$FIGURES" = 1 ]; then
        { echo "$HEADER"; "shape_$shape"; echo; } | tee -a "$ROOT/bench/admission-$shape.txt"
    else
        echo "$HEADER"
        "shape_$shape"
    fi
}
controller() { echo "--to $GATEWAY --tls --resume --fixed --from 100.64.0.1 --threads 1 --path /metrics --token data-token"; }

shape_handshakes() {
    LANES=600 LANE_OPTIONS=(--every 1000) CPU_JUDGED=0
    start_server "$GATEWAY_LIMIT" "$TRANSFER_LIMIT"
    for listener in $LISTENERS; do
        read -r -a never_seen <<< "$(client_args "$listener")"
        local modes="tls trickle nocred"
        if [ "$listener" = transfer ]; then modes="trickle nocred"; fi
        for mode in $modes; do
            flood_with "$listener" "$mode" 127.0-254.0-3.1-10 handshakes-127/8 \
                never-seen ">=" 90 --from 127.255.0-255.1-250 "${never_seen[@]}"
        done
        if [ "$listener" = gateway ]; then
            flood_with gateway tls 11-126.0-1.0-1.1-10,128-232.0-1.0-1.1-10 handshakes-221/8s \
                never-seen-flooded-8s ">=" 90 --from 11-126.200.0-255.1-5,128-232.200.0-255.1-5 "${never_seen[@]}"
        fi
    done
    stop_server
    LANES='' LANE_OPTIONS=() CPU_JUDGED=1
}

shape_neighbours() {
    if ! wants gateway "$LISTENERS"; then return; fi
    CPU_JUDGED=0
    start_server "$GATEWAY_LIMIT" "$TRANSFER_LIMIT"
    read -r -a boss <<< "$(controller)"
    echo "gateway, controller let in: $(attack letin --to "$GATEWAY" --tls --from 100.64.0.1 --path /metrics --token data-token)"
    # A neighbour at the controller's address: 120 connections that finish TLS and stay idle.
    attack lanes --to "$GATEWAY" --tls --from 100.64.0.1 --mode tls --lanes 120 --threads 2 \
        --seconds "$SECONDS_PER_FLOOD" > "$WORK_DIR/beside.neighbour" &
    BESIDE=($!)
    LANES=2000
    flood_with gateway byte 10.1.0-199.1-250 neighbour-at-its-address \
        controller-singles ">=" 95 "${boss[@]}" -- \
        controller-bursts-of-16 ">=" 95 "${boss[@]}" --burst 16 --together
    # 80 addresses of its /24 let in once with the data token, churning.
    echo "gateway, data-token neighbours let in: $(attack letin --to "$GATEWAY" --tls --from 100.64.0.2-81 --path /metrics --token data-token)"
    attack lanes --to "$GATEWAY" --tls --from 100.64.0.2-81 --mode byte --lanes 160 --threads 2 \
        --seconds "$SECONDS_PER_FLOOD" > "$WORK_DIR/beside.neighbours" &
    BESIDE=($!)
    flood_with gateway byte 10.1.0-199.1-250 data-token-neighbours-in-its-/24 \
        controller-singles ">=" 95 "${boss[@]}" -- \
        controller-bursts-of-16 ">=" 95 "${boss[@]}" --burst 16 --together
    # One host reconnecting 600 lanes of part of a ClientHello as fast as the
    # gateway closes them: at the controller's address, then at another of its /24.
    read -r -a never_seen <<< "$(client_args gateway)"
    LANES=600
    flood_with gateway partial 100.64.0.1 neighbour-600-lanes-at-its-address \
        controller-singles ">=" 95 "${boss[@]}" -- \
        controller-bursts-of-16 ">=" 90 "${boss[@]}" --burst 16 --together
    flood_with gateway partial 100.64.0.77 neighbour-600-lanes-in-its-/24 \
        controller-singles ">=" 95 "${boss[@]}" -- \
        controller-bursts-of-16 ">=" 90 "${boss[@]}" --burst 16 --together -- \
        never-seen-in-its-/24 ">=" 90 --from 100.64.0.100-199 "${never_seen[@]}"
    stop_server
    for limit in 8 32; do
        GATEWAY_LIMIT=$limit
        start_server "$limit" "$TRANSFER_LIMIT"
        LANES=2000
        flood_with gateway partial 11-126.0-1.0-1.1-10,128-232.0-1.0-1.1-10 "limit-$limit-spread" \
            controller-bursts-of-8 ">=" 90 "${boss[@]}" --burst 8 --together
        stop_server
    done
    GATEWAY_LIMIT=256 LANES='' CPU_JUDGED=1
}

shape_backlog() {
    CPU_JUDGED=0
    start_server "$GATEWAY_LIMIT" "$TRANSFER_LIMIT"
    read -r -a boss <<< "$(controller)"
    for listener in $LISTENERS; do
        read -r -a never_seen <<< "$(client_args "$listener")"
        local clients=(never-seen ">=" 95 --from 10.2.0-255.1-250 "${never_seen[@]}")
        if [ "$listener" = gateway ]; then
            clients+=(-- controller-singles ">=" 95 "${boss[@]}" -- controller-bursts-of-16 ">=" 95 "${boss[@]}" --burst 16 --together)
        fi
        LANES=8000
        flood_with "$listener" silent 10.1.0-255.1-250 above-the-syn-backlog "${clients[@]}"
        echo "$listener, above-the-syn-backlog: kernel $(nstat -az TcpExtSyncookiesSent TcpExtSyncookiesRecv TcpExtListenOverflows 2> /dev/null | awk 'NR > 1 && $1 !~ /^#/ {printf "%s=%s ", $1, $2}')"
        LANES=
        flood_with "$listener" syn 198.18.0-255.0-255 half-open-syn-flood "${clients[@]}"
        echo "$listener, half-open-syn-flood: kernel $(nstat -az TcpExtSyncookiesSent TcpExtSyncookiesRecv TcpExtListenOverflows 2> /dev/null | awk 'NR > 1 && $1 !~ /^#/ {printf "%s=%s ", $1, $2}')"
        # The half-open connections leave the SYN queue before the next flood.
        sleep 5
    done
    stop_server
    CPU_JUDGED=1
}

shape_lanes() {
    CPU_JUDGED=0
    start_server "$GATEWAY_LIMIT" "$TRANSFER_LIMIT"
    read -r -a boss <<< "$(controller)"
    for LANES in $LANE_COUNTS; do
        for listener in $LISTENERS; do
            read -r -a never_seen <<< "$(client_args "$listener")"
            if [ "$listener" = gateway ]; then
                flood_with gateway partial 10.1.0-255.1-250 "$LANES-lanes" \
                    controller-p99 "<=" 1 "${boss[@]}" -- never-seen ">=" 90 --from 10.2.0-255.1-250 "${never_seen[@]}"
            else
                flood_with transfer byte 10.1.0-255.1-250 "$LANES-lanes" \
                    never-seen-p99 "<=" 1 --from 10.2.0-255.1-250 "${never_seen[@]}"
            fi
        done
    done
    stop_server
    CPU_JUDGED=1 LANES=''
}

# One staging of two 8 MiB files from the transfer listener, as another
# node stages from this one (its own grant, one connection): its seconds,
# or "failed".
staging_once() {
    local url=http://$TRANSFER/files/models/models--org--bench
    taskset -c "${ATTACK_CPUS:-$CPUS}" curl -s --max-time 60 --interface 10.8.0.1 -H "Authorization: Bearer $(cat "$WORK_DIR/holder-b")" \
        -w '%{http_code} %{size_download} %{time_total}\n' -o /dev/null "$url/stage-1.bin" -o /dev/null "$url/stage-2.bin" |
        awk '$1 != 200 || $2 != 8388608 {bad = 1} {t += $3} END {if (bad || NR != 2) print "failed"; else printf "%.3f\n", t}'
}
# Stagings one after another beside the next flood, from its third second
# to two seconds before its end, their seconds into $WORK_DIR/staging.beside.
staging_beside() {
    : > "$WORK_DIR/staging.beside"
    (
        sleep 2
        local end=$((SECONDS + SECONDS_PER_FLOOD - 4))
        while [ "$SECONDS" -lt "$end" ]; do
            staging_once >> "$WORK_DIR/staging.beside"
            sleep 0.5
        done
    ) &
    BESIDE=($!)
}
# Of a column of seconds or "failed" (counted as the slowest).
median() { sed 's/^failed$/1e9/' | sort -g | awk '{v[NR] = $1} END {print (NR && v[int((NR + 1) / 2)] < 1e9 ? v[int((NR + 1) / 2)] : "failed")}'; }
slowest() { awk '$1 == "failed" {f = 1} $1 > m {m = $1} END {print (f ? "failed" : m + 0)}'; }

shape_scrape() {
    if ! wants gateway "$LISTENERS" || ! wants transfer "$LISTENERS"; then return; fi
    CPU_JUDGED=0 LANES=8
    start_engine
    start_server "$GATEWAY_LIMIT" "$TRANSFER_LIMIT"
    head -c $((8 * 1024 * 1024)) /dev/urandom > "$REPO/blobs/stage-1"
    head -c $((8 * 1024 * 1024)) /dev/urandom > "$REPO/blobs/stage-2"
    ln -sf ../../blobs/stage-1 "$REPO/snapshots/$REV/stage-1.bin"
    ln -sf ../../blobs/stage-2 "$REPO/snapshots/$REV/stage-2.bin"
    local alone=() _
    for _ in 1 2 3 4 5; do alone+=("$(staging_once)"); done
    local metrics=/engine/$ENGINE_PORT/metrics
    read -r -a peers <<< "$(client_args transfer)"
    for scrape in trickled-body slow-engine; do
        # One scrape-token client: a metrics request announcing a 64-byte
        # body it trickles a byte a second (answered 400 at once, or held
        # as long as it trickles), or one the engine answers after 3 s.
        local scraper=(--to "$GATEWAY" --tls --from 10.7.0.1-250 --threads 1 --pause 0 --token scrape-token)
        if [ "$scrape" = trickled-body ]; then
            scraper=(scrape-body-refused-400 ">=" 95 "${scraper[@]}" --path "$metrics" --announce 64 --trickle 1
                     --every 1000 --gap 1000 --expect 400)
        else
            scraper=(scrape-of-a-slow-engine ">=" 95 "${scraper[@]}" --path "/engine/$ENGINE_PORT/slow/metrics")
        fi
        staging_beside
        flood_with transfer byte 10.9.8.1 "$scrape-scrape" \
            never-seen-peers ">=" 95 --from 10.1.200-255.1-250 --guard 5000 "${peers[@]}" -- "${scraper[@]}"
        local beside_median beside_slowest alone_median
        alone_median=$(printf '%s\n' "${alone[@]}" | median)
        beside_median=$(median < "$WORK_DIR/staging.beside")
        beside_slowest=$(slowest < "$WORK_DIR/staging.beside")
        printf 'transfer, %s-scrape, staging 2 x 8 MiB: median beside %s s (target <= 2 x alone %s s: %s) [alone: %s; beside: %s; slowest beside %s]\n' \
            "$scrape" "$beside_median" "$alone_median" \
            "$(if [ "$beside_median" = failed ]; then echo "NOT met"; else verdict "$beside_median" "<=" "$(awk -v a="$alone_median" 'BEGIN {print 2 * a}')"; fi)" \
            "${alone[*]}" "$(tr '\n' ' ' < "$WORK_DIR/staging.beside" | sed 's/ $//')" "$beside_slowest"
    done
    stop_server
    stop_engine
    CPU_JUDGED=1 LANES=''
}

shape_bodies() {
    if ! wants gateway "$LISTENERS"; then return; fi
    CPU_JUDGED=0 LANES=8
    start_engine
    start_server "$GATEWAY_LIMIT" "$TRANSFER_LIMIT"
    local posts=(--to "$GATEWAY" --tls --resume --fixed --from 100.64.0.1 --threads 1 --method POST --body 1024
                 --path "/engine/$ENGINE_PORT/v1/completions" --token data-token)
    # The controller's inference POSTs (a 1 KiB body each), after eight
    # clients each announcing a 64 MiB body (the relay's cap) and sending
    # 8 bytes a second, with the scrape token or with no token at all.
    local announced=(--to "$GATEWAY" --tls --from 10.40-47.0.1 --threads 8 --announce 67108864 --trickle 8 --every 1000
                     --gap 1000)
    for who in scrape-token no-token; do
        local bodies=(scrape-bodies-refused-400 ">=" 95 "${announced[@]}" --path "/engine/$ENGINE_PORT/metrics"
                      --token scrape-token --expect 400)
        if [ "$who" = no-token ]; then
            bodies=(tokenless-bodies-refused-401 ">=" 95 "${announced[@]}" --method POST
                    --path "/engine/$ENGINE_PORT/v1/completions" --expect 401)
        fi
        flood_with gateway byte 10.9.8.1 "eight-$who-64MiB-bodies" \
            "${bodies[@]}" -- \
            controller-posts ">=" 95 "${posts[@]}"
    done
    stop_server
    stop_engine
    CPU_JUDGED=1 LANES=''
}

shape_nat() {
    LANES=2000
    start_server "$GATEWAY_LIMIT" "$TRANSFER_LIMIT"
    for listener in $LISTENERS; do
        read -r -a never_seen <<< "$(client_args "$listener")"
        for mode in silent byte partial; do
            flood_with "$listener" "$mode" 10.1.1-20.1-250 nat \
                nat-newcomer ">=" 90 --from 10.1.1-20.251-254 "${never_seen[@]}"
        done
    done
    stop_server
    LANES=''
}

# hold_beside listener limit conns pattern: a holder's keep-alive
# connections (the scrape token; on the transfer listener one grant's node,
# reading slowly) for the next flood.
hold_beside() {
    if [ "$1" = gateway ]; then
        attack hold --to "$GATEWAY" --tls --from "$4" --conns "$3" --seconds "$SECONDS_PER_FLOOD" \
            --path /metrics --token scrape-token > /dev/null &
    else
        attack hold --to "$TRANSFER" --from "$4" --conns "$3" --read-rate 20000 --seconds "$SECONDS_PER_FLOOD" \
            --path /files/models/models--org--bench/large.bin --tokens "$WORK_DIR/holder-a" > /dev/null &
    fi
    BESIDE=($!)
}

shape_scrapers() {
    CPU_JUDGED=0 LANES=8
    start_server "$GATEWAY_LIMIT" "$TRANSFER_LIMIT"
    for listener in $LISTENERS; do
        read -r -a never_seen <<< "$(client_args "$listener")"
        hold_beside "$listener" "" 200 10.9.9.1-200
        sleep 1
        flood_with "$listener" byte 10.9.8.1 holder-on-200-addresses \
            others ">=" 90 --from 10.1.200-255.1-250 "${never_seen[@]}"
    done
    stop_server
    for limit in 1 2 4; do
        for listener in $LISTENERS; do
            # Gateway: one kept-alive scraper at limits 2 and 4; transfer: one slow grant holder at limit 1.
            if [ "$listener" = gateway ] && [ "$limit" = 1 ]; then continue; fi
            if [ "$listener" = transfer ] && [ "$limit" != 1 ]; then continue; fi
            GATEWAY_LIMIT=$limit TRANSFER_LIMIT=$limit
            start_server "$limit" "$limit"
            read -r -a never_seen <<< "$(client_args "$listener")"
            hold_beside "$listener" "$limit" 1 10.9.9.1
            sleep 1
            flood_with "$listener" byte 10.9.8.1 "limit-$limit-one-holder" \
                others ">=" 90 --from 10.1.200-255.1-250 --threads 1 "${never_seen[@]}"
            stop_server
        done
    done
    GATEWAY_LIMIT=256 TRANSFER_LIMIT=64 CPU_JUDGED=1 LANES=''
}

shape_cpu() {
    LANES=3000
    start_server "$GATEWAY_LIMIT" "$TRANSFER_LIMIT"
    for listener in $LISTENERS; do
        read -r -a never_seen <<< "$(client_args "$listener")"
        local mode=byte
        if [ "$listener" = gateway ]; then mode=partial; fi
        for rate in 2000 4000 8000 0; do
            LANE_OPTIONS=()
            if [ "$rate" != 0 ]; then LANE_OPTIONS=(--rate "$rate"); fi
            flood_with "$listener" "$mode" 10.1.0-199.1-250 "at-${rate/#0/most}-a-second" \
                never-seen ">=" 90 --from 10.1.200-255.1-250 --threads 1 "${never_seen[@]}"
        done
    done
    stop_server
    LANES='' LANE_OPTIONS=()
}

for shape in handshakes neighbours backlog lanes nat scrapers cpu scrape bodies; do run_shape "$shape"; done
