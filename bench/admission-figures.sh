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
if [ -z "${TMBR_ADMISSION_FIGURES_INSIDE:-}" ]; then
    # A network namespace (nothing reaches the host's network) and a mount
    # namespace of this run's own.
    source "$ROOT/bench/build-bench.sh"
    export BENCH_BINARY=${BENCH_BINARY:-$(bench_binary bench_listener_serve)}
    export ATTACK_BINARY=${ATTACK_BINARY:-$ROOT/build/bench/admission-attack}
    if [ ! -x "$ATTACK_BINARY" ] || [ "$ATTACK_BINARY" -ot "$ROOT/bench/admission-attack/attack.cpp" ]; then
        mkdir -p "$(dirname "$ATTACK_BINARY")"
        g++ -O2 -std=c++23 -pthread -o "$ATTACK_BINARY" "$ROOT/bench/admission-attack/attack.cpp" -lssl -lcrypto
    fi
    export TMBR_ADMISSION_FIGURES_INSIDE=1
    exec unshare --net --mount --propagation private -- "$0" "$@"
fi

CPUS=${CPUS:-0,1}
SHAPES=${SHAPES:-own16 slash8 spread8 nat insiders bursts limits holders tls}
MODES=${MODES:-silent byte partial}
LISTENERS=${LISTENERS:-gateway transfer}
THREADS=${THREADS:-8}
KEPT=${KEPT:-40}
PIN=(taskset -c "$CPUS")
ulimit -n 65536 2> /dev/null || ulimit -n "$(ulimit -Hn)"

# Every IPv4 address is local: any can be bound and reached.
ip link set lo up
ip route add local 0.0.0.0/0 dev lo table local
sysctl -qw net.ipv4.ip_local_port_range="1024 65000" net.core.somaxconn=4096 net.ipv4.tcp_max_syn_backlog=4096 \
    net.ipv4.tcp_tw_reuse=1
SERVER_ADDRESS=192.0.2.1
GATEWAY=$SERVER_ADDRESS:8443
TRANSFER=$SERVER_ADDRESS:8301

WORK_DIR=$(mktemp -d "${TMPDIR:-/tmp}/tmbr-admission-figures.XXXXXX")
SERVER=
cleanup() {
    touch "$WORK_DIR/stop"
    if [ -n "$SERVER" ]; then kill "$SERVER" 2> /dev/null || true; wait "$SERVER" 2> /dev/null || true; fi
    rm -rf "$WORK_DIR"
}
trap cleanup EXIT

ID=$WORK_DIR/identity
mkdir -p "$ID"
(
    cd "$ID"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=ca -keyout ca.key -out ca.pem 2> /dev/null
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=node-bench -keyout key.pem -out worker.csr 2> /dev/null
    openssl x509 -req -in worker.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out cert.pem 2> /dev/null
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost -keyout data_gateway_key.pem -out gw.csr 2> /dev/null
    openssl x509 -req -in gw.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out data_gateway_cert.pem 2> /dev/null
    printf '{"worker_id":"node-bench","org_id":"org","role":"worker","not_after":"2099-01-01T00:00:00Z","spki_pin":"x","controller_url":"wss://127.0.0.1:1/ws/worker"}\n' > identity.json
    echo transfer-key > model_transfer_token
    echo data-token > data_token
    echo scrape-token > metrics_scrape_token
)
REV=0123456789abcdef0123456789abcdef01234567
REPO=$WORK_DIR/cache/hub/models--org--bench
mkdir -p "$REPO/blobs" "$REPO/snapshots/$REV" "$REPO/refs"
head -c 4096 /dev/urandom > "$REPO/blobs/small"
head -c $((256 * 1024 * 1024)) /dev/zero > "$REPO/blobs/large"
ln -s ../../blobs/small "$REPO/snapshots/$REV/p.bin"
ln -s ../../blobs/large "$REPO/snapshots/$REV/large.bin"
printf '%s' "$REV" > "$REPO/refs/main"
printf '{"image":"x","dataRoot":"%s","cacheDisks":[{"hostPath":"%s"}],"peerServe":{"aggregateMiBps":0,"maxSessions":64}}' \
    "$WORK_DIR/data" "$WORK_DIR/cache" > "$WORK_DIR/manifest.json"

# Transfer grants, one node each: peer-N for the clients, holder-N for holders.
python3 - "$WORK_DIR" << 'PY'
import base64, hmac, hashlib, json, sys, time
def grant(node):
    payload = base64.urlsafe_b64encode(json.dumps({"sourceNodeId": "node-bench", "destNodeId": node, "kind": "models",
        "hfRepo": "org/bench", "revision": "0123456789abcdef0123456789abcdef01234567",
        "expiresAt": int(time.time() * 1000) + 3600000}).encode()).rstrip(b"=")
    sig = base64.urlsafe_b64encode(hmac.new(b"transfer-key", payload, hashlib.sha256).digest()).rstrip(b"=")
    return (payload + b"." + sig).decode()
for name, count in (("peer", 2000), ("holder", 2)):
    with open(f"{sys.argv[1]}/{name}-grants", "w") as out:
        out.writelines(grant(f"{name}-{i}") + "\n" for i in range(count))
with open(f"{sys.argv[1]}/holder-a", "w") as out: out.write(grant("holder-a") + "\n")
with open(f"{sys.argv[1]}/holder-b", "w") as out: out.write(grant("holder-b") + "\n")
PY

attack() { "${PIN[@]}" "$ATTACK_BINARY" "$@"; }

# The listeners, at limits $1 (gateway) and $2 (transfer).
start_server() {
    stop_server
    rm -f "$WORK_DIR/stop"
    TMBR_IDENTITY_DIR=$ID TMBR_MANIFEST_PATH=$WORK_DIR/manifest.json TMBR_MODEL_TRANSFER_PORT=${TRANSFER##*:} \
        TMBR_DATA_PORT=${GATEWAY##*:} TMBR_BENCH_STOP_FILE=$WORK_DIR/stop TMBR_DATA_GATEWAY_MAX_CONNS=$1 \
        TMBR_MODEL_TRANSFER_MAX_CONNS=$2 "${PIN[@]}" "$BENCH_BINARY" --benchmark_min_time=0 > "$WORK_DIR/server.log" 2>&1 &
    SERVER=$!
    for _ in $(seq 100); do
        if "$ATTACK_BINARY" clients --to "$TRANSFER" --from 198.51.100.1 --threads 1 --seconds 0 --path /__tmbr_model_transfer_probe__ --expect 204 2> /dev/null | grep -q 'served=1 ' &&
           "$ATTACK_BINARY" clients --to "$GATEWAY" --tls --from 198.51.100.1 --threads 1 --seconds 0 --path /metrics --token data-token 2> /dev/null | grep -q 'served=1 '; then
            IDLE_FDS=$(ls "/proc/$SERVER/fd" | wc -l)
            return
        fi
        sleep 0.2
    done
    echo "the listeners did not start:" >&2
    cat "$WORK_DIR/server.log" >&2
    exit 1
}
stop_server() {
    if [ -z "$SERVER" ]; then return; fi
    touch "$WORK_DIR/stop"
    wait "$SERVER" 2> /dev/null || true
    SERVER=
}
GATEWAY_LIMIT=256
TRANSFER_LIMIT=64
# Each listener's sockets (README): its limit, its places on the way in
# (twice the limit, 16 at least) and one more.
sockets_of() { echo $(( $1 + ($1 * 2 > 16 ? $1 * 2 : 16) + 1 )); }
bound_over_idle() { echo $(( $(sockets_of "$GATEWAY_LIMIT") + $(sockets_of "$TRANSFER_LIMIT") )); }

# Samples the server's descriptors and RSS every 0.2 s into $WORK_DIR/samples.
start_sampling() {
    : > "$WORK_DIR/samples"
    (
        while [ -d "/proc/$SERVER" ]; do
            fds=$(ls "/proc/$SERVER/fd" 2> /dev/null | wc -l)
            rss=$(awk '/VmRSS/ {print $2}' "/proc/$SERVER/status" 2> /dev/null || echo 0)
            echo "$fds ${rss:-0}" >> "$WORK_DIR/samples"
            sleep 0.2
        done
    ) &
    SAMPLER=$!
}
stop_sampling() { kill "$SAMPLER" 2> /dev/null || true; wait "$SAMPLER" 2> /dev/null || true; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$SERVER/stat"; }
HZ=$(getconf CLK_TCK)

verdict() {  # value op target -> met / NOT met
    if awk -v v="$1" -v t="$3" "BEGIN {exit !(v $2 t)}"; then echo met; else echo "NOT met"; fi
}
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<< " $2"; }

# listener endpoint tls-flag path token-option...: what a never-seen client
# of a listener sends.
client_args() {
    if [ "$1" = gateway ]; then
        echo "--to $GATEWAY --tls --pause 200 --path /metrics --token scrape-token"
    else
        echo "--to $TRANSFER --pause 50 --path /files/models/models--org--bench/p.bin --tokens $WORK_DIR/peer-grants"
    fi
}
target_of() { if [ "$1" = gateway ]; then echo "$GATEWAY --tls"; else echo "$TRANSFER"; fi; }

# flood_with listener mode flood-pattern label -- clients...: runs the flood
# and, beside it, each "clients" line (separated by "--"), reporting each
# clients' figure against its target, then the flood's rate, CPU per
# connection, descriptors and RSS.
# A clients line: "label target-op target args..."
flood_with() {
    local listener=$1 mode=$2 pattern=$3 shape=$4; shift 4
    local flood_out=$WORK_DIR/flood.out before after
    start_sampling
    before=$(cpu_ticks)
    # shellcheck disable=SC2046
    attack flood --to $(target_of "$listener") --from "$pattern" --mode "$mode" --threads "$THREADS" --kept "$KEPT" \
        --seconds "$SECONDS_PER_FLOOD" > "$flood_out" &
    local flood_pid=$! pids=() outs=() labels=() i=0
    sleep 1
    while [ $# -gt 0 ]; do
        local spec=()
        while [ $# -gt 0 ] && [ "$1" != -- ]; do spec+=("$1"); shift; done
        [ $# -gt 0 ] && shift
        labels+=("${spec[0]} ${spec[1]} ${spec[2]}")
        outs+=("$WORK_DIR/clients.$i")
        attack clients --seconds $((SECONDS_PER_FLOOD - 2)) "${spec[@]:3}" > "$WORK_DIR/clients.$i" &
        pids+=($!)
        i=$((i + 1))
    done
    for pid in "${pids[@]}" "${BESIDE[@]}"; do wait "$pid" || true; done
    wait "$flood_pid" || true
    after=$(cpu_ticks)
    stop_sampling
    # CPU per connection: of every connection opened meanwhile, the clients'
    # and other floods' (BESIDE, writing to $WORK_DIR/beside.*) included.
    local line opened connections
    line=$(cat "$flood_out")
    opened=$(field opened "$line")
    connections=$(cat "$flood_out" "${outs[@]}" $(compgen -G "$WORK_DIR/beside.*" || true) |
        sed -n 's/.* \(opened\|tries\)=\([0-9]*\).*/\2/p' | awk '{n += $1} END {print n + 0}')
    rm -f "$WORK_DIR"/beside.*
    BESIDE=()
    for i in "${!outs[@]}"; do
        read -r label op target <<< "${labels[$i]}"
        local result value
        result=$(cat "${outs[$i]}")
        case $label in
            *burst*) value=$(field whole_pct "$result") ;;
            *p99*) value=$(field p99 "$result") ;;
            *) value=$(field pct "$result") ;;
        esac
        printf '%s, %s, %s churn: %s %s (target %s %s: %s) [%s]\n' "$listener" "$shape" "$mode" "$label" "$value" \
            "$op" "$target" "$(verdict "$value" "$op" "$target")" "$(sed 's/^clients //' <<< "$result")"
    done
    local cpu_us most_fds most_rss
    cpu_us=$(awk -v t=$((after - before)) -v hz="$HZ" -v n="$connections" 'BEGIN {printf "%.0f", (n > 0 ? t * 1e6 / hz / n : 0)}')
    most_fds=$(awk 'BEGIN {m = 0} $1 > m {m = $1} END {print m}' "$WORK_DIR/samples")
    most_rss=$(awk 'BEGIN {m = 0} $2 > m {m = $2} END {printf "%.1f", m / 1024}' "$WORK_DIR/samples")
    local cpu_verdict="target <= 150: $(verdict "$cpu_us" "<=" 150)"
    if [ "$CPU_JUDGED" = 0 ]; then cpu_verdict="not judged: whole TLS handshakes or kept-alive requests beside"; fi
    printf '%s, %s, %s churn: %s/s (%s opened, %s failed); CPU %s us a connection of %s (%s); descriptors most %s (idle %s + bound %s: %s); RSS most %s MiB (target <= 256: %s)\n' \
        "$listener" "$shape" "$mode" "$(field rate "$line")" "$opened" "$(field failed "$line")" "$cpu_us" "$connections" \
        "$cpu_verdict" "$most_fds" "$IDLE_FDS" "$(bound_over_idle)" \
        "$(verdict "$most_fds" "<=" $((IDLE_FDS + $(bound_over_idle))))" "$most_rss" "$(verdict "$most_rss" "<=" 256)"
}

BESIDE=()
# The CPU target is of the floods' connections alone; shapes with whole TLS
# handshakes or a holder's kept-alive requests beside them set this to 0.
CPU_JUDGED=1
wants() { [[ " $2 " == *" $1 "* ]]; }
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
