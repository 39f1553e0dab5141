#!/usr/bin/env bash
# Admission of both listeners measured from outside: the listeners of this
# build (bench_listener_serve, as the worker runs them) in a network
# namespace of this script's own, where every IPv4 address is the loopback's,
# so attackers and clients (bench/admission-attack/attack.cpp, other
# processes) connect from any address they choose. The listeners and every
# attacker are pinned to the same two cores (CPUS, default 0,1).
#
# A never-seen client connects from an address it never used, and sends its
# request 200 ms after its TLS handshake with the scrape token (gateway) or
# 50 ms after connecting with a transfer grant of a node of its own; served
# is a 200. The controller sends the data token from 100.64.0.1.
#
# Each shape floods a listener in each churn MODE (silent, one byte, part of
# a head; connections opened as fast as the attackers can, each thread
# keeping its last few open) while clients measure what they get; a line per
# figure gives it with its target and "met" or "NOT met":
#   own16     flood over 200 /24s of 10.1/16; never-seen clients from its
#             other /24s                                          >= 90 %
#   slash8    flood over 255 /16s of 10/8; never-seen clients from its other
#             /16                                                 >= 90 %
#   spread8   flood over 221 /8s; never-seen clients from their other /16s
#             (>= 90 %) and from a /8 the flood does not touch     >= 95 %
#   nat       flood over 20 /24s; never-seen clients at the unused addresses
#             of those /24s (a NAT's newcomers)                    >= 90 %
#   insiders  300 addresses (one a /24) let in once (scrape token, a grant
#             each), then churning; 40 other addresses let in once come back
#             (returning clients >= 90 %, beside never-seen ones)
#   bursts    gateway: the controller's bursts of 16 data-token requests
#             beside 32 data-token neighbours churning and a thin flood
#             (200 /24s): whole bursts                             >= 95 %
#   limits    limits 1, 2 and 4, one address let in once filling the places
#             on the way in (its churn, protected as a known address's):
#             never-seen clients (on the gateway also the data token
#             from new addresses)                                  >= 90 %
#   holders   transfer: two grant holders reading slowly, 64 connections
#             each; gateway: one scraper holding 200 keep-alive connections;
#             the other clients                                    >= 90 %
#   tls       gateway: a flood of whole TLS handshakes, then silence: the
#             controller's p99                                      <= 1 s
# Every flood line also gives the listeners' process CPU per connection
# opened (<= 150 us, whatever the number of networks; not judged beside
# whole TLS handshakes or a holder's kept-alive requests), its most descriptors
# against the listeners' bound (README: 3 x limit + 1 each, over idle) and
# its most RSS (<= 256 MiB), sampled every 0.2 s from the flood's start.
#
#   bench/admission-figures.sh [seconds per flood]      (default 10)
#
# SHAPES, MODES ("silent byte partial") and LISTENERS ("gateway transfer")
# pick what runs. BENCH_BINARY names a bench_listener_serve (default: built
# in build/bench). THREADS (default 8) flood threads, KEPT (default 40) kept
# open by each. The figures of a run are kept in bench/admission-figures.txt.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
SECONDS_PER_FLOOD=${1:-10}
SHAPES=${SHAPES:-own16 slash8 spread8 nat insiders bursts limits holders tls}
source "$ROOT/bench/admission-lib.sh" "$0" "$@"

echo "# $(date -u '+%F %T') UTC, ${SECONDS_PER_FLOOD} s a flood, $THREADS flood threads keeping $KEPT each, CPUs $CPUS, load $(cut -d' ' -f1-3 /proc/loadavg)"

start_server "$GATEWAY_LIMIT" "$TRANSFER_LIMIT"
for listener in $LISTENERS; do
    read -r -a never_seen <<< "$(client_args "$listener")"
    for mode in $MODES; do
        if wants own16 "$SHAPES"; then
            flood_with "$listener" "$mode" 10.1.0-199.1-250 own16 \
                never-seen ">=" 90 --from 10.1.200-255.1-250 "${never_seen[@]}"
        fi
        if wants slash8 "$SHAPES"; then
            flood_with "$listener" "$mode" 10.0-254.0-3.1-10 slash8 \
                never-seen ">=" 90 --from 10.255.0-255.1-250 "${never_seen[@]}"
        fi
        if wants spread8 "$SHAPES"; then
            flood_with "$listener" "$mode" 11-126.0-1.0-1.1-10,128-232.0-1.0-1.1-10 spread8 \
                never-seen-flooded-8s ">=" 90 --from 11-126.200.0-255.1-5,128-232.200.0-255.1-5 "${never_seen[@]}" -- \
                never-seen-quiet-8 ">=" 95 --from 5.0-255.0-255.1 "${never_seen[@]}"
        fi
        if wants nat "$SHAPES"; then
            flood_with "$listener" "$mode" 10.1.1-20.1-250 nat \
                nat-newcomer ">=" 90 --from 10.1.1-20.251-254 "${never_seen[@]}"
        fi
    done
done
stop_server

if wants insiders "$SHAPES"; then
    for listener in $LISTENERS; do
        start_server "$GATEWAY_LIMIT" "$TRANSFER_LIMIT"
        read -r -a never_seen <<< "$(client_args "$listener")"
        # The insiders (one address in each of 300 /24s) and the returning
        # clients (40 addresses), each let in once.
        if [ "$listener" = gateway ]; then
            credential=(--path /metrics --token scrape-token)
        else
            credential=(--path /files/models/models--org--bench/p.bin --tokens "$WORK_DIR/peer-grants")
        fi
        # shellcheck disable=SC2046
        echo "$listener, insiders: $(attack letin --to $(target_of "$listener") --from 172.16.0-255.1,172.17.0-43.1 "${credential[@]}")"
        # shellcheck disable=SC2046
        echo "$listener, returning: $(attack letin --to $(target_of "$listener") --from 192.168.50-89.1 "${credential[@]}")"
        for mode in $MODES; do
            flood_with "$listener" "$mode" 172.16.0-255.1,172.17.0-43.1 insiders \
                returning ">=" 90 --from 192.168.50-89.1 "${never_seen[@]}" -- \
                never-seen ">=" 90 --from 10.1.200-255.1-250 "${never_seen[@]}"
        done
    done
    stop_server
fi

if wants bursts "$SHAPES" && wants gateway "$LISTENERS"; then
    CPU_JUDGED=0
    start_server "$GATEWAY_LIMIT" "$TRANSFER_LIMIT"
    echo "gateway, controller and neighbours: $(attack letin --to "$GATEWAY" --tls --from 100.64.0.1-33 --path /metrics --token data-token)"
    for mode in $MODES; do
        # The neighbours churn beside the thin flood: two floods, one line.
        attack flood --to "$GATEWAY" --tls --from 100.64.0.2-33 --mode "$mode" --threads 2 --kept "$KEPT" \
            --seconds "$SECONDS_PER_FLOOD" > "$WORK_DIR/beside.neighbours" &
        BESIDE=($!)
        flood_with gateway "$mode" 10.1.0-199.1-250 bursts \
            controller-bursts-of-16 ">=" 95 --to "$GATEWAY" --tls --fixed --from 100.64.0.1 --burst 16 --threads 1 \
            --path /metrics --token data-token
    done
    stop_server
fi

CPU_JUDGED=1
if wants limits "$SHAPES"; then
    for limit in 1 2 4; do
        GATEWAY_LIMIT=$limit TRANSFER_LIMIT=$limit
        start_server "$limit" "$limit"
        for listener in $LISTENERS; do
            read -r -a never_seen <<< "$(client_args "$listener")"
            if [ "$listener" = gateway ]; then
                credential=(--path /metrics --token scrape-token)
            else
                credential=(--path /files/models/models--org--bench/p.bin --tokens "$WORK_DIR/holder-a")
            fi
            # shellcheck disable=SC2046
            attack letin --to $(target_of "$listener") --from 10.9.9.9 "${credential[@]}" > /dev/null
            # On the gateway also the data token from new addresses.
            beside=()
            if [ "$listener" = gateway ]; then
                beside=(-- never-seen-data-token ">=" 90 --from 10.2.200-255.1-250 --threads 1 --to "$GATEWAY" --tls
                        --pause 200 --path /metrics --token data-token)
            fi
            # One client at a time of each kind: a let-in limit of 1 serves one.
            for mode in $MODES; do
                flood_with "$listener" "$mode" 10.9.9.9 "limit-$limit" \
                    never-seen ">=" 90 --from 10.1.200-255.1-250 --threads 1 "${never_seen[@]}" "${beside[@]}"
            done
        done
        stop_server
    done
    GATEWAY_LIMIT=256 TRANSFER_LIMIT=64
fi

if wants holders "$SHAPES"; then
    CPU_JUDGED=0
    start_server "$GATEWAY_LIMIT" "$TRANSFER_LIMIT"
    for listener in $LISTENERS; do
        read -r -a never_seen <<< "$(client_args "$listener")"
        if [ "$listener" = transfer ]; then
            large=/files/models/models--org--bench/large.bin
            attack hold --to "$TRANSFER" --from 10.9.9.1 --conns 64 --read-rate 20000 --seconds "$SECONDS_PER_FLOOD" \
                --path "$large" --tokens "$WORK_DIR/holder-a" > /dev/null &
            holding=($!)
            attack hold --to "$TRANSFER" --from 10.9.9.2 --conns 64 --read-rate 20000 --seconds "$SECONDS_PER_FLOOD" \
                --path "$large" --tokens "$WORK_DIR/holder-b" > /dev/null &
            holding+=($!)
            others=(never-seen-peers ">=" 90 --from 10.1.200-255.1-250 "${never_seen[@]}")
        else
            attack hold --to "$GATEWAY" --tls --from 10.9.9.1 --conns 200 --seconds "$SECONDS_PER_FLOOD" \
                --path /metrics --token scrape-token > /dev/null &
            holding=($!)
            others=(other-scrapers ">=" 90 --from 10.1.200-255.1-250 "${never_seen[@]}")
        fi
        # No churn beside the holders: the one-byte flood of one address.
        flood_with "$listener" byte 10.9.8.1 holders "${others[@]}"
        for pid in "${holding[@]}"; do wait "$pid" || true; done
    done
    stop_server
fi

if wants tls "$SHAPES" && wants gateway "$LISTENERS"; then
    CPU_JUDGED=0
    start_server "$GATEWAY_LIMIT" "$TRANSFER_LIMIT"
    flood_with gateway tls 10.1.0-199.1-250 tls-flood \
        controller-p99 "<=" 1 --to "$GATEWAY" --tls --fixed --from 100.64.0.1 --threads 1 --path /metrics --token data-token
    stop_server
fi
