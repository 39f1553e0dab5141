# shellcheck shell=bash
# Sourced by the admission benchmarks (admission-figures.sh, admission-shapes.sh):
# the listeners of this build (bench_listener_serve, as the worker runs them)
# in a network namespace of the script's own, where every IPv4 address is the
# loopback's, so attackers and clients (bench/admission-attack/attack.cpp,
# other processes) connect from any address they choose; their identity,
# cache and grants; and flood_with, which runs one flood beside clients and
# prints a line per figure.
#
# The sourcing script sets SECONDS_PER_FLOOD and calls admission_enter "$0" "$@"
# first: outside the namespace it builds what is missing and runs the script
# again inside one (network and mount namespace of its own).
admission_enter() {
    if [ -n "${TMBR_ADMISSION_FIGURES_INSIDE:-}" ]; then return; fi
    source "$ROOT/bench/build-bench.sh"
    export BENCH_BINARY=${BENCH_BINARY:-$(bench_binary bench_listener_serve)}
    export ATTACK_BINARY=${ATTACK_BINARY:-$ROOT/build/bench/admission-attack}
    if [ ! -x "$ATTACK_BINARY" ] || [ "$ATTACK_BINARY" -ot "$ROOT/bench/admission-attack/attack.cpp" ]; then
        mkdir -p "$(dirname "$ATTACK_BINARY")"
        g++ -O2 -std=c++23 -pthread -o "$ATTACK_BINARY" "$ROOT/bench/admission-attack/attack.cpp" -lssl -lcrypto
    fi
    export TMBR_ADMISSION_FIGURES_INSIDE=1
    exec unshare --net --mount --propagation private -- "$@"
}
admission_enter "$@"

CPUS=${CPUS:-0,1}
MODES=${MODES:-silent byte partial}
LISTENERS=${LISTENERS:-gateway transfer}
THREADS=${THREADS:-8}
KEPT=${KEPT:-40}
PIN=(taskset -c "$CPUS")
ulimit -n 65536 2> /dev/null || ulimit -n "$(ulimit -Hn)"

# Every IPv4 address is local: any can be bound and reached.
ip link set lo up
ip route add local 0.0.0.0/0 dev lo table local
sysctl -qw net.ipv4.ip_local_port_range="1024 65000" net.core.somaxconn="${SOMAXCONN:-4096}" net.ipv4.tcp_max_syn_backlog=4096 \
    net.ipv4.tcp_tw_reuse=1
SERVER_ADDRESS=192.0.2.1
GATEWAY=$SERVER_ADDRESS:8443
TRANSFER=$SERVER_ADDRESS:8301

WORK_DIR=$(mktemp -d "${TMPDIR:-/tmp}/tmbr-admission-figures.XXXXXX")
SERVER=
ENGINE=
cleanup() {
    touch "$WORK_DIR/stop"
    if [ -n "$SERVER" ]; then kill "$SERVER" 2> /dev/null || true; wait "$SERVER" 2> /dev/null || true; fi
    stop_engine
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

# ATTACK_CPUS (default CPUS) moves the attackers and clients to other cores,
# to tell the listeners' limits from those of the cores they share.
attack() { taskset -c "${ATTACK_CPUS:-$CPUS}" "$ATTACK_BINARY" "$@"; }

# A stand-in engine (bench/admission-engine.py) on 127.0.0.1:$ENGINE_PORT,
# registered as an engine route of the listeners started after it; a scrape
# of its ".../slow/metrics" is answered after $ENGINE_SLOW seconds.
ENGINE_PORT=
ENGINE_SLOW=3
start_engine() {
    stop_engine
    ENGINE_PORT=8000
    "${PIN[@]}" python3 "$ROOT/bench/admission-engine.py" "$ENGINE_PORT" "$ENGINE_SLOW" &
    ENGINE=$!
    for _ in $(seq 50); do
        if curl -s -o /dev/null "http://127.0.0.1:$ENGINE_PORT/metrics"; then return; fi
        sleep 0.1
    done
    echo "the stand-in engine did not start" >&2
    exit 1
}
stop_engine() {
    if [ -z "$ENGINE" ]; then return; fi
    kill "$ENGINE" 2> /dev/null || true
    wait "$ENGINE" 2> /dev/null || true
    ENGINE='' ENGINE_PORT=''
}

# The listeners, at limits $1 (gateway) and $2 (transfer).
start_server() {
    stop_server
    rm -f "$WORK_DIR/stop"
    TMBR_BENCH_ENGINE_PORTS=$ENGINE_PORT TMBR_IDENTITY_DIR=$ID TMBR_MANIFEST_PATH=$WORK_DIR/manifest.json TMBR_MODEL_TRANSFER_PORT=${TRANSFER##*:} \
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
# (twice the limit, 32 at least) and one more.
sockets_of() { echo $(( $1 + ($1 * 2 > 32 ? $1 * 2 : 32) + 1 )); }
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

# The kernel's side of a flood (this namespace's counters): a listener's
# accept queue as `ss` sees it every 20 ms into $WORK_DIR/queue ("queued
# backlog" a line; full when queued > backlog: then the kernel drops a new
# connection's SYN and the segment that would complete one), and the TcpExt
# counters of dropped connections before and after.
tcp_ext() {
    awk '/^TcpExt:/ {if (!h) {for (i = 2; i <= NF; i++) name[i] = $i; h = 1} else
        for (i = 2; i <= NF; i++) if (name[i] ~ /^(ListenOverflows|ListenDrops|TCPReqQFullDoCookies|TCPDeferAcceptDrop|TCPSynRetrans)$/) printf "%s=%s ", name[i], $i}' /proc/net/netstat
}
start_queue_sampling() {
    : > "$WORK_DIR/queue"
    KERNEL_BEFORE=$(tcp_ext)
    (
        while [ ! -e "$WORK_DIR/queue.stop" ]; do
            ss -ltnH "sport = :$1" | awk '{print $2, $3}' >> "$WORK_DIR/queue"
            sleep 0.02
        done
    ) &
    QUEUE_SAMPLER=$!
}
# The kernel line of the flood sampled since start_queue_sampling, into $KERNEL.
stop_queue_sampling() {
    touch "$WORK_DIR/queue.stop"
    wait "$QUEUE_SAMPLER" 2> /dev/null || true
    rm -f "$WORK_DIR/queue.stop"
    local after name value deltas=''
    after=$(tcp_ext)
    for pair in $after; do
        name=${pair%%=*} value=${pair#*=}
        deltas+="$name=$((value - $(field "$name" "$KERNEL_BEFORE"))) "
    done
    KERNEL="kernel ${deltas}$(awk '{n++; if ($1 > $2) full++; s += $1} END {printf "accept-queue full %.1f%% of %d samples, mean %.0f of %d", (n ? 100 * full / n : 0), n, (n ? s / n : 0), $2}' "$WORK_DIR/queue")"
}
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

# What flood_with runs: with LANES set, lanes (each connection kept until
# the listener closes it; LANE_OPTIONS adds to their command, e.g. --rate);
# mode "syn" a SYN flood at SYN_RATE; otherwise the churning flood.
LANES=
LANE_OPTIONS=()
SYN_RATE=5000
# Processes beside a flood (their output in $WORK_DIR/beside.*), waited for
# with the clients and counted in its connections.
BESIDE=()
# The CPU target is of the floods' connections alone; shapes with whole TLS
# handshakes or a holder's kept-alive requests beside them set this to 0.
CPU_JUDGED=1
wants() { [[ " $2 " == *" $1 "* ]]; }

# flood_with listener mode flood-pattern label -- clients...: runs the flood
# and, beside it, each "clients" line (separated by "--"), reporting each
# clients' figure against its target, then the flood's rate, CPU per
# connection, descriptors and RSS.
# A clients line: "label target-op target args..."
flood_with() {
    local listener=$1 mode=$2 pattern=$3 shape=$4; shift 4
    local flood_out=$WORK_DIR/flood.out before after kind=churn
    if [ -n "$LANES" ]; then kind=lanes; fi
    if [ "$mode" = syn ]; then kind=flood; fi
    start_sampling
    local port
    port=$(target_of "$listener" | cut -d' ' -f1)
    start_queue_sampling "${port##*:}"
    before=$(cpu_ticks)
    if [ "$mode" = syn ]; then
        # shellcheck disable=SC2046
        attack synflood --to $(target_of "$listener" | cut -d' ' -f1) --from "$pattern" --rate "$SYN_RATE" \
            --seconds "$SECONDS_PER_FLOOD" > "$flood_out" &
    elif [ -n "$LANES" ]; then
        # shellcheck disable=SC2046
        attack lanes --to $(target_of "$listener") --from "$pattern" --mode "$mode" --threads "$THREADS" \
            --lanes "$LANES" --seconds "$SECONDS_PER_FLOOD" "${LANE_OPTIONS[@]}" > "$flood_out" &
    else
        # shellcheck disable=SC2046
        attack flood --to $(target_of "$listener") --from "$pattern" --mode "$mode" --threads "$THREADS" --kept "$KEPT" \
            --seconds "$SECONDS_PER_FLOOD" > "$flood_out" &
    fi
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
    stop_queue_sampling
    # CPU per connection: of every connection opened meanwhile, the clients'
    # and other floods' (BESIDE, writing to $WORK_DIR/beside.*) included.
    local line opened connections
    line=$(cat "$flood_out")
    opened=$(field opened "$line")
    connections=$(cat "$flood_out" "${outs[@]}" $(compgen -G "$WORK_DIR/beside.*" || true) |
        sed -n 's/.* \(opened\|tries\)=\([0-9]*\).*/\2/p' | awk '{n += $1} END {print n + 0}')
    local beside
    for beside in $(compgen -G "$WORK_DIR/beside.*" || true); do
        if [ -s "$beside" ]; then echo "$listener, $shape, beside: ${beside##*.} [$(cat "$beside")]"; fi
    done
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
        printf '%s, %s, %s %s: %s %s (target %s %s: %s) [%s]\n' "$listener" "$shape" "$mode" "$kind" "$label" "$value" \
            "$op" "$target" "$(verdict "$value" "$op" "$target")" "$(sed 's/^clients //' <<< "$result")"
    done
    local cpu_us most_fds most_rss
    cpu_us=$(awk -v t=$((after - before)) -v hz="$HZ" -v n="$connections" 'BEGIN {printf "%.0f", (n > 0 ? t * 1e6 / hz / n : 0)}')
    most_fds=$(awk 'BEGIN {m = 0} $1 > m {m = $1} END {print m}' "$WORK_DIR/samples")
    most_rss=$(awk 'BEGIN {m = 0} $2 > m {m = $2} END {printf "%.1f", m / 1024}' "$WORK_DIR/samples")
    local cpu_verdict="target <= 150: $(verdict "$cpu_us" "<=" 150)"
    if [ "$CPU_JUDGED" = 0 ]; then cpu_verdict="not judged: whole TLS handshakes or kept-alive requests beside"; fi
    printf '%s, %s, %s %s: %s/s (%s opened, %s failed); CPU %s us a connection of %s (%s); descriptors most %s (idle %s + bound %s: %s); RSS most %s MiB (target <= 256: %s)%s\n' \
        "$listener" "$shape" "$mode" "$kind" "$(field rate "$line")" "$opened" "$(field failed "$line")" "$cpu_us" "$connections" \
        "$cpu_verdict" "$most_fds" "$IDLE_FDS" "$(bound_over_idle)" \
        "$(verdict "$most_fds" "<=" $((IDLE_FDS + $(bound_over_idle))))" "$most_rss" "$(verdict "$most_rss" "<=" 256)" \
        "$(if [ "$kind" != churn ]; then echo " [${line#* }]"; fi)"
    printf '%s, %s, %s %s: %s\n' "$listener" "$shape" "$mode" "$kind" "$KERNEL"
}
