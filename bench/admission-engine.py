#!/usr/bin/env python3
"""A stand-in inference engine behind the data gateway's relay, for
bench/admission-shapes.sh: an HTTP/1.1 server on 127.0.0.1 of the script's
network namespace, a thread a connection, keeping connections alive.

  GET  .../slow/metrics   figures after SLOW seconds (an engine that is slow
                          to answer a scrape)
  GET  .../metrics        figures at once
  POST anything           reads the body whole, answers {"bytes": N} at once
  anything else           404

  admission-engine.py PORT [SLOW]      (SLOW default 3)
"""
import http.server
import json
import sys
import time


class Engine(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    slow = 3.0

    def answer(self, status, body, kind="application/json"):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        if path.endswith("/slow/metrics"):
            time.sleep(self.slow)
        if path.endswith("/metrics"):
            self.answer(200, "engine_requests_running 0\n", "text/plain")
        else:
            self.answer(404, '{"error":"not found"}')

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        self.answer(200, json.dumps({"object": "completion", "bytes": len(body)}))

    def log_message(self, *args):
        pass


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # The relay closing a kept-alive connection is no error of the engine's.
        if not isinstance(sys.exc_info()[1], ConnectionError):
            super().handle_error(request, client_address)


def main():
    Engine.slow = float(sys.argv[2]) if len(sys.argv) > 2 else 3.0
    server = Server(("127.0.0.1", int(sys.argv[1])), Engine)
    server.serve_forever()


if __name__ == "__main__":
    main()
