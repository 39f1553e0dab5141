# Sourced by the download benchmarks: one file of random bytes served by nginx
# on loopback, from the page cache.
#
#   serve_random_file WORK_DIR SIZE
#
# writes WORK_DIR/www/model.bin, starts nginx with its state in WORK_DIR/nginx
# and sets SOURCE (the served file), DIGEST (its SHA-256), URL and NGINX_PID.
# stop_nginx ends it again.

serve_random_file() {
    local work_dir=$1 size=$2
    mkdir -p "$work_dir/www" "$work_dir/nginx"
    SOURCE=$work_dir/www/model.bin
    echo "writing a $size-byte file" >&2
    # openssl ends on a broken pipe once head has enough.
    (openssl enc -aes-128-ctr -pass pass:tamber -nosalt -pbkdf2 < /dev/zero 2> /dev/null || true) |
        head -c "$size" > "$SOURCE"
    DIGEST=$(openssl dgst -sha256 -r "$SOURCE" | cut -d' ' -f1)
    cat "$SOURCE" > /dev/null  # served from the page cache
    chmod 755 "$work_dir" "$work_dir/www"  # nginx's workers drop their privileges
    chmod 644 "$SOURCE"

    local port
    port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    cat > "$work_dir/nginx/nginx.conf" << CONF
worker_processes 4;
pid $work_dir/nginx/nginx.pid;
error_log $work_dir/nginx/error.log;
events { worker_connections 256; }
http {
    access_log off;
    sendfile on;
    tcp_nopush on;
    client_body_temp_path $work_dir/nginx/body;
    proxy_temp_path $work_dir/nginx/proxy;
    fastcgi_temp_path $work_dir/nginx/fastcgi;
    uwsgi_temp_path $work_dir/nginx/uwsgi;
    scgi_temp_path $work_dir/nginx/scgi;
    server {
        listen 127.0.0.1:$port;
        root $work_dir/www;
    }
}
CONF
    /usr/sbin/nginx -p "$work_dir/nginx" -c "$work_dir/nginx/nginx.conf" -g 'daemon off;' &
    NGINX_PID=$!
    URL=http://127.0.0.1:$port/model.bin
    for _ in $(seq 50); do
        curl -sf -o /dev/null -r 0-0 "$URL" && return 0
        sleep 0.1
    done
    echo "nginx did not answer on $URL" >&2
    return 1
}

stop_nginx() {
    if [ -n "${NGINX_PID:-}" ]; then
        kill "$NGINX_PID" 2> /dev/null || true
        wait "$NGINX_PID" 2> /dev/null || true
        NGINX_PID=
    fi
}

# The aria2c options the benchmarks compare with: 8 connections, 64 MiB pieces.
# shellcheck disable=SC2034
ARIA2C_OPTIONS=(-x8 -s8 -k64M --allow-overwrite=true --auto-file-renaming=false --console-log-level=error
    --summary-interval=0)
