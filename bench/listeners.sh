#!/usr/bin/env bash
# The two LAN listeners of this build next to nginx on loopback:
#  - model transfer: one cached file (default 2 GiB) fetched with curl (one
#    stream) and with wrk (4 connections), from the listener and from nginx
#    (sendfile); then the listener capped at 100 MiB/s for 10 s;
#  - data gateway: wrk with small JSON answers through the gateway, through
#    nginx as a TLS reverse proxy to the same upstream, and straight to the
#    upstream; time to first byte of a streamed answer; peak RSS under large POSTs.
# Prints throughput, CPU seconds per GB of the serving process, peak RSS,
# requests/s and latency percentiles.
#
#   bench/listeners.sh [size-in-bytes]
#
# PARTS (default "transfer gateway") picks the halves to run; RUNS (default 3)
# how often each wrk run of the gateway half is repeated (every run printed,
# the load average and the CPU time per request of each process beside it).
# TMBR_BENCH_THREADS (default 4) is both the gateway's connection threads and
# nginx's workers (and wrk's threads). CPUS (a taskset list, default none)
# pins wrk, nginx, the upstream and the worker to the same processors;
# WRK_CPUS (a taskset list) puts wrk on processors of its own.
# UPSTREAM (default "shared") = "own" serves the upstream from an nginx of its
# own, so the gateway and the nginx proxy both relay to another process; by
# default one nginx is both the proxy and the upstream.
# BENCH_BINARY may name an already built bench_listener_serve; otherwise
# `make bench` builds it. WORK_DIR (default: a fresh directory under /var/tmp)
# holds the identity, the cache and nginx's state.
set -euo pipefail

PARTS=${PARTS:-transfer gateway}
RUNS=${RUNS:-3}
THREADS=${TMBR_BENCH_THREADS:-4}
UPSTREAM=${UPSTREAM:-shared}
# Becomes the command (so $! of `pinned ... &` is its pid): only in the
# background or in a command substitution.
pinned() { if [ -n "${CPUS:-}" ]; then exec taskset -c "$CPUS" "$@"; else exec "$@"; fi; }
# wrk on processors of its own (WRK_CPUS), as clients on other machines would
# be, or on the servers' own (CPUS) by default.
pinned_wrk() { if [ -n "${WRK_CPUS:-}" ]; then exec taskset -c "$WRK_CPUS" wrk "$@"; else pinned wrk "$@"; fi; }
wants() { [[ " $PARTS " == *" $1 "* ]]; }
SIZE=${1:-$((2 * 1024 * 1024 * 1024))}
wants transfer || SIZE=${1:-4096}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
"$ROOT/scripts/install-deps"

BENCH_BINARY=${BENCH_BINARY:-}
if [ -z "$BENCH_BINARY" ]; then
    make -C "$ROOT" bench JOBS="${JOBS:-2}" > /dev/null
    BENCH_BINARY=$ROOT/build/bench/bench_listener_serve
fi

WORK_DIR=${WORK_DIR:-$(mktemp -d /var/tmp/tmbr-listeners-bench.XXXXXX)}
PIDS=()
cleanup() {
    touch "$WORK_DIR/stop"
    for pid in "${PIDS[@]}"; do kill "$pid" 2> /dev/null || true; wait "$pid" 2> /dev/null || true; done
    rm -rf "$WORK_DIR"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# Identity: a worker CA, the worker's own certificate, the gateway's server
# certificate and the tokens the controller would hand out.
ID=$WORK_DIR/identity
mkdir -p "$ID" "$WORK_DIR/www" "$WORK_DIR/nginx"
cd "$ID"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=ca -keyout ca.key -out ca.pem 2> /dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=node-bench -keyout key.pem -out worker.csr 2> /dev/null
openssl x509 -req -in worker.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out cert.pem 2> /dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost -keyout data_gateway_key.pem -out gw.csr 2> /dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' > gw.ext
openssl x509 -req -in gw.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile gw.ext -out data_gateway_cert.pem 2> /dev/null
cat > identity.json << JSON
{"worker_id":"node-bench","org_id":"org","role":"worker","not_after":"2099-01-01T00:00:00Z","spki_pin":"x","controller_url":"wss://127.0.0.1:1/ws/worker"}
JSON
echo transfer-key > model_transfer_token
echo data-token > data_token
cd - > /dev/null

# The cached model: a blob and its snapshot link, as the hub lays it out.
REV=0123456789abcdef0123456789abcdef01234567
REPO=$WORK_DIR/cache/hub/models--org--bench
mkdir -p "$REPO/blobs" "$REPO/snapshots/$REV" "$REPO/refs"
echo "writing a $SIZE-byte file" >&2
(openssl enc -aes-128-ctr -pass pass:tamber -nosalt -pbkdf2 < /dev/zero 2> /dev/null || true) | head -c "$SIZE" > "$REPO/blobs/blob"
ln -s ../../blobs/blob "$REPO/snapshots/$REV/model.bin"
ln "$REPO/blobs/blob" "$WORK_DIR/www/model.bin"
printf '%s' "$REV" > "$REPO/refs/main"
cat "$REPO/blobs/blob" > /dev/null
chmod 755 "$WORK_DIR" "$WORK_DIR/www" && chmod 644 "$WORK_DIR/www/model.bin"
manifest() { printf '{"image":"x","dataRoot":"%s","cacheDisks":[{"hostPath":"%s"}],"peerServe":{"aggregateMiBps":%s,"maxSessions":64}}' \
    "$WORK_DIR/data" "$WORK_DIR/cache" "$1" > "$WORK_DIR/manifest.json"; }
manifest 0

GRANT=$(python3 - << 'PY'
import base64, hmac, hashlib, json, time
payload = base64.urlsafe_b64encode(json.dumps({"sourceNodeId": "node-bench", "destNodeId": "peer", "kind": "models",
    "hfRepo": "org/bench", "revision": "0123456789abcdef0123456789abcdef01234567",
    "expiresAt": int(time.time() * 1000) + 3600000}).encode()).rstrip(b"=")
sig = base64.urlsafe_b64encode(hmac.new(b"transfer-key", payload, hashlib.sha256).digest()).rstrip(b"=")
print((payload + b"." + sig).decode())
PY
)

TRANSFER_PORT=$(free_port); GATEWAY_PORT=$(free_port); NGINX_PORT=$(free_port); PROXY_PORT=$(free_port); UPSTREAM_PORT=$(free_port)
SSE_PORT=$(free_port)
UPSTREAM_SERVER="server {
        listen 127.0.0.1:$UPSTREAM_PORT;
        location /v1/models { default_type application/json; return 200 '{\"object\":\"list\",\"data\":[]}'; }
        location /upload { client_body_buffer_size 64m; default_type application/json; return 200 '{\"ok\":true}'; }
    }"
if [ "$UPSTREAM" = own ]; then
    mkdir -p "$WORK_DIR/upstream"
    cat > "$WORK_DIR/upstream/nginx.conf" << CONF
worker_processes $THREADS;
pid $WORK_DIR/upstream/nginx.pid;
error_log $WORK_DIR/upstream/error.log;
events { worker_connections 1024; }
http {
    access_log off;
    client_max_body_size 64m;
    client_body_temp_path $WORK_DIR/upstream/body;
    proxy_temp_path $WORK_DIR/upstream/proxy;
    fastcgi_temp_path $WORK_DIR/upstream/fastcgi;
    uwsgi_temp_path $WORK_DIR/upstream/uwsgi;
    scgi_temp_path $WORK_DIR/upstream/scgi;
    $UPSTREAM_SERVER
}
CONF
fi
cat > "$WORK_DIR/nginx/nginx.conf" << CONF
worker_processes $THREADS;
pid $WORK_DIR/nginx/nginx.pid;
error_log $WORK_DIR/nginx/error.log;
events { worker_connections 1024; }
http {
    access_log off;
    sendfile on;
    tcp_nopush on;
    client_body_temp_path $WORK_DIR/nginx/body;
    proxy_temp_path $WORK_DIR/nginx/proxy;
    fastcgi_temp_path $WORK_DIR/nginx/fastcgi;
    uwsgi_temp_path $WORK_DIR/nginx/uwsgi;
    scgi_temp_path $WORK_DIR/nginx/scgi;
    client_max_body_size 64m;
    upstream engine { server 127.0.0.1:$UPSTREAM_PORT; keepalive 64; }
    server { listen 127.0.0.1:$NGINX_PORT; root $WORK_DIR/www; }
    $([ "$UPSTREAM" = own ] || printf '%s' "$UPSTREAM_SERVER")
    server {
        listen 127.0.0.1:$PROXY_PORT ssl;
        ssl_certificate $ID/data_gateway_cert.pem;
        ssl_certificate_key $ID/data_gateway_key.pem;
        # The gateway's own protocols. Without this line the nginx of this
        # distribution offers TLS 1.2 at most, and the two would be compared
        # over different record protocols.
        ssl_protocols TLSv1.2 TLSv1.3;
        location / { proxy_pass http://engine; proxy_http_version 1.1; proxy_set_header Connection ""; proxy_buffering off; }
        location /sse { proxy_pass http://127.0.0.1:$SSE_PORT; proxy_http_version 1.1; proxy_buffering off; }
    }
}
CONF
pinned /usr/sbin/nginx -p "$WORK_DIR/nginx" -c "$WORK_DIR/nginx/nginx.conf" -g 'daemon off;' &
PIDS+=($!)
NGINX=$!
UPSTREAM_NGINX=
if [ "$UPSTREAM" = own ]; then
    pinned /usr/sbin/nginx -p "$WORK_DIR/upstream" -c "$WORK_DIR/upstream/nginx.conf" -g 'daemon off;' &
    PIDS+=($!)
    UPSTREAM_NGINX=$!
fi

# A streaming engine: "/sse" sends its first event at once, then one every 50 ms.
python3 - "$SSE_PORT" << 'PY' &
import http.server, sys, time
class Events(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args): pass
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        for i in range(5):
            event = f"data: {i}\n\n".encode()
            self.wfile.write(b"%x\r\n%s\r\n" % (len(event), event))
            self.wfile.flush()
            time.sleep(0.05)
        self.wfile.write(b"0\r\n\r\n")
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Events).serve_forever()
PY
PIDS+=($!)

# The worker's listeners, with the upstream registered as engine route:
# the gateway relays /engine/{port}/ to 127.0.0.1:{port}.
TMBR_IDENTITY_DIR=$ID TMBR_MANIFEST_PATH=$WORK_DIR/manifest.json TMBR_MODEL_TRANSFER_PORT=$TRANSFER_PORT \
    TMBR_DATA_PORT=$GATEWAY_PORT TMBR_BENCH_STOP_FILE=$WORK_DIR/stop TMBR_BENCH_ENGINE_PORTS=$UPSTREAM_PORT,$SSE_PORT \
    TMBR_BENCH_THREADS=$THREADS pinned "$BENCH_BINARY" --benchmark_min_time=0 > "$WORK_DIR/server.log" 2>&1 &
SERVER=$!
PIDS+=($SERVER)
for _ in $(seq 100); do
    curl -sf -o /dev/null "http://127.0.0.1:$TRANSFER_PORT/__tmbr_model_transfer_probe__" && break
    sleep 0.1
done

cpu_of() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss_of() { awk '/VmHWM/ {print $2}' "/proc/$1/status"; }
HZ=$(getconf CLK_TCK)
nginx_cpu() { local sum=0; for p in $(pgrep -P "${1:-$NGINX}"); do sum=$((sum + $(cpu_of "$p"))); done; echo $sum; }

stream_once() {  # name url extra-args...
    local name=$1 url=$2; shift 2
    local before after start end
    if [ "$name" = worker ]; then before=$(cpu_of $SERVER); else before=$(nginx_cpu); fi
    start=$(date +%s.%N)
    curl -sS -o /dev/null "$@" "$url"
    end=$(date +%s.%N)
    if [ "$name" = worker ]; then after=$(cpu_of $SERVER); else after=$(nginx_cpu); fi
    python3 -c "s=$SIZE; t=$end-$start; c=($after-$before)/$HZ; print(f'$name curl: {s/t/1e6:.0f} MB/s, {c/(s/1e9):.2f} CPU s/GB')"
}
FILE_URL="http://127.0.0.1:$TRANSFER_PORT/files/models/models--org--bench/model.bin"
AUTH="Authorization: Bearer $GRANT"
if wants transfer; then
for _ in 1 2 3; do
    stream_once worker "$FILE_URL" -H "$AUTH"
    stream_once nginx "http://127.0.0.1:$NGINX_PORT/model.bin"
done
echo "wrk, 4 connections, 10 s:"
wrk -t4 -c4 -d10s -H "$AUTH" "$FILE_URL" | grep -E "Requests/sec|Transfer/sec"
wrk -t4 -c4 -d10s "http://127.0.0.1:$NGINX_PORT/model.bin" | grep -E "Requests/sec|Transfer/sec"

manifest 100
START=$(date +%s.%N)
BYTES=$(curl -sS -o /dev/null -w '%{size_download}' --max-time 10 -H "$AUTH" "$FILE_URL" || true)
END=$(date +%s.%N)
python3 -c "print(f'capped at 100 MiB/s: {$BYTES/($END-$START)/1048576:.1f} MiB/s delivered')"
manifest 0
echo "listener peak RSS: $(rss_of $SERVER) KiB"
fi
wants gateway || exit 0

GW="https://127.0.0.1:$GATEWAY_PORT/engine/$UPSTREAM_PORT"
for _ in $(seq 100); do curl -sfk -o /dev/null -H "Authorization: Bearer data-token" "$GW/v1/models" && break; sleep 0.1; done
for target in "gateway 127.0.0.1:$GATEWAY_PORT" "nginx-tls-proxy 127.0.0.1:$PROXY_PORT"; do
    set -- $target
    echo "$1: $(openssl s_client -connect "$2" < /dev/null 2> /dev/null | grep -m1 -o 'TLSv1\.[0-9], Cipher is .*')"
done
echo "small JSON answers, wrk -t$THREADS -c32 -d10s, $RUNS runs each (req/s, p50, p99, load average, CPU µs" \
     "per request of the worker, of nginx and of the upstream nginx); gateway: $THREADS connection threads," \
     "nginx: $THREADS workers, upstream: $UPSTREAM, CPUs: ${CPUS:-any}, wrk's CPUs: ${WRK_CPUS:-${CPUS:-any}}:"
upstream_cpu() { if [ -n "$UPSTREAM_NGINX" ]; then nginx_cpu "$UPSTREAM_NGINX"; else echo 0; fi; }
for run in $(seq "$RUNS"); do
    for target in "gateway $GW/v1/models" "nginx-tls-proxy https://127.0.0.1:$PROXY_PORT/v1/models" \
                  "direct http://127.0.0.1:$UPSTREAM_PORT/v1/models"; do
        set -- $target
        before="$(cpu_of $SERVER) $(nginx_cpu) $(upstream_cpu)"
        result=$(pinned_wrk -t"$THREADS" -c32 -d10s --latency -H "Authorization: Bearer data-token" "$2")
        after="$(cpu_of $SERVER) $(nginx_cpu) $(upstream_cpu)"
        echo "$result" |
            awk -v name="$1" -v run="$run" -v load="$(cut -d' ' -f1 /proc/loadavg)" -v before="$before" \
                -v after="$after" -v hz="$HZ" '
                /^ +50%/ {p50 = $2} /^ +99%/ {p99 = $2} /Requests\/sec/ {rps = $2} / requests in / {n = $1}
                END {
                    split(before, b); split(after, a)
                    printf "%-16s run %s: %10s req/s  p50 %8s  p99 %8s  load %s  CPU µs/request: worker %.1f" \
                           " nginx %.1f upstream %.1f\n", name, run, rps, p50, p99, load,
                           (a[1] - b[1]) * 1e6 / hz / n, (a[2] - b[2]) * 1e6 / hz / n, (a[3] - b[3]) * 1e6 / hz / n
                }'
    done
done
# Under full load every server's p99 is mostly its queue. With one and with
# four connections at a time, what the hop itself adds to the latency shows:
# each run measures direct first and prints the others' p99 over it.
in_us() { awk '{v = $1; if (v ~ /us$/) v *= 1; else if (v ~ /ms$/) v *= 1000; else if (v ~ /s$/) v *= 1000000; printf "%.0f", v}' <<< "$1"; }
light_run() {  # connections url -> "req/s p50-µs p99-µs"
    pinned_wrk -t1 -c"$1" -d10s --latency -H "Authorization: Bearer data-token" "$2" |
        awk '/^ +50%/ {p50 = $2} /^ +99%/ {p99 = $2} /Requests\/sec/ {rps = $2} END {print rps, p50, p99}'
}
for connections in 1 4; do
    echo "light load, wrk -t1 -c$connections -d10s, $RUNS runs each (req/s, p50, p99, p99 added over direct):"
    for run in $(seq "$RUNS"); do
        read -r direct_rps direct_p50 direct_p99 <<< "$(light_run "$connections" "http://127.0.0.1:$UPSTREAM_PORT/v1/models")"
        printf '%-16s run %s: %10s req/s  p50 %6s µs  p99 %6s µs\n' direct "$run" "$direct_rps" \
            "$(in_us "$direct_p50")" "$(in_us "$direct_p99")"
        for target in "gateway $GW/v1/models" "nginx-tls-proxy https://127.0.0.1:$PROXY_PORT/v1/models"; do
            set -- $target
            read -r rps p50 p99 <<< "$(light_run "$connections" "$2")"
            printf '%-16s run %s: %10s req/s  p50 %6s µs  p99 %6s µs  added %+5d µs\n' "$1" "$run" "$rps" \
                "$(in_us "$p50")" "$(in_us "$p99")" $(($(in_us "$p99") - $(in_us "$direct_p99")))
        done
    done
done
echo "time to the first byte of a streamed answer (median of 20):"
for target in "gateway https://127.0.0.1:$GATEWAY_PORT/engine/$SSE_PORT/sse" \
              "nginx-tls-proxy https://127.0.0.1:$PROXY_PORT/sse" "direct http://127.0.0.1:$SSE_PORT/sse"; do
    set -- $target
    for _ in $(seq 20); do
        curl -sk -o /dev/null -w '%{time_starttransfer}\n' -H "Authorization: Bearer data-token" "$2"
    done | sort -n | awk -v name="$1" '{t[NR]=$1} END {printf "%s: %.3f ms\n", name, t[int((NR+1)/2)]*1000}'
done
head -c 60000000 /dev/zero > "$WORK_DIR/body.bin"
POSTS=()
for _ in $(seq 8); do
    curl -sk -o /dev/null -H "Authorization: Bearer data-token" --data-binary "@$WORK_DIR/body.bin" "$GW/upload" &
    POSTS+=($!)
done
wait "${POSTS[@]}" || true
echo "gateway peak RSS after 8 parallel 60 MB POSTs: $(rss_of $SERVER) KiB"
