#!/usr/bin/python3 -u
"""A model mirror on loopback for download tests, with faults that a test injects.

    fake_mirror.py ROOT [--port N]

Prints the bound port on its first output line. Every GET /<mirror>/<path>
serves ROOT/<path> (any first segment names a mirror, so /m1/... and /m2/...
are two mirrors over the same files), honouring "Range: bytes=N-" with 206 and
416 as a real server does. A request in absolute form ("GET http://host/m1/x")
is served the same way and logged as proxied, so the mirror can also stand in
for a proxy of a host that does not resolve.

Control (never faulted):
  POST /_fault   JSON {"path": "/m1/x", ...fault}: the fault for that request path
                 (the whole path, mirror included); "times": N limits it to the
                 next N requests of the path.
      status N         answer N with a short body
      ignoreRange      answer 200 with the whole file even to a ranged request
      dropAfter N      send N body bytes, then close the connection
      stallAfter N     send N body bytes, then send nothing (the socket stays open
                       until the client leaves or 60 s pass)
      wrongBytes       send bytes of the right length but other content
      redirect URL     answer 302 to URL
      rangeStart N     answer a ranged request with as many bytes as asked, but
                       taken from byte N and labelled so in Content-Range
      rate N           send at most N bytes per second
      chunk N          write the body in writes of N bytes
  POST /_reset   clears faults and the log
  GET  /_log     JSON list of {"path", "range", "proxied", "host"}, oldest first
"""
import json
import os
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit, unquote

ROOT = os.path.realpath(sys.argv[1])
PORT = int(sys.argv[sys.argv.index("--port") + 1]) if "--port" in sys.argv else 0

lock = threading.Lock()
faults = {}  # request path -> fault dict
log = []
STALL_LIMIT_S = 60.0


def take_fault(path):
    with lock:
        f = faults.get(path)
        if f is None:
            return {}
        if "times" in f:
            f["times"] -= 1
            if f["times"] <= 0:
                del faults[path]
        return dict(f)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body=b"", headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n) if n else b""
        if self.path == "/_fault":
            spec = json.loads(body or b"{}")
            with lock:
                faults[spec.pop("path")] = spec
            return self.reply(200, b"ok")
        if self.path == "/_reset":
            with lock:
                faults.clear()
                log.clear()
            return self.reply(200, b"ok")
        self.reply(404, b"no such control")

    def do_GET(self):
        target = self.path
        proxied = target.startswith("http://") or target.startswith("https://")
        parts = urlsplit(target)
        path = unquote(parts.path)
        if path == "/_log" and not proxied:
            with lock:
                data = json.dumps(log).encode()
            return self.reply(200, data, [("Content-Type", "application/json")])
        rng = self.headers.get("Range")
        with lock:
            log.append({"path": path, "range": rng, "proxied": proxied,
                        "host": parts.netloc if proxied else self.headers.get("Host")})
        fault = take_fault(path)
        if "status" in fault:
            return self.reply(int(fault["status"]), b"fault")
        if "redirect" in fault:
            return self.reply(302, b"", [("Location", fault["redirect"])])

        segs = path.lstrip("/").split("/", 1)
        if len(segs) != 2 or not segs[1]:
            return self.reply(404, b"not found")
        local = os.path.realpath(os.path.join(ROOT, segs[1]))
        if not local.startswith(ROOT + os.sep) or not os.path.isfile(local):
            return self.reply(404, b"not found")
        size = os.path.getsize(local)

        start = 0
        status = 200
        if rng and not fault.get("ignoreRange"):
            spec = rng.strip()
            if spec.startswith("bytes=") and spec.endswith("-") and spec[6:-1].isdigit():
                start = int(spec[6:-1])
                if start >= size:
                    return self.reply(416, b"", [("Content-Range", "bytes */%d" % size)])
                status = 206
        length = size - start
        if status == 206 and "rangeStart" in fault:
            start = int(fault["rangeStart"])
        self.send_response(status)
        self.send_header("Content-Length", str(length))
        self.send_header("Content-Type", "application/octet-stream")
        if status == 206:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, start + length - 1, size))
        self.end_headers()
        self.send_body(local, start, length, fault)

    def send_body(self, local, start, length, fault):
        limit = length
        for key in ("dropAfter", "stallAfter"):
            if key in fault:
                limit = min(limit, int(fault[key]))
        plain = not any(k in fault for k in ("wrongBytes", "rate", "chunk"))
        with open(local, "rb") as f:
            try:
                if plain:
                    self.wfile.flush()
                    if limit > 0:
                        self.connection.sendfile(f, start, limit)
                else:
                    self.send_slowly(f, start, limit, fault)
            except (BrokenPipeError, ConnectionResetError):
                return
        if "stallAfter" in fault and limit < length:
            self.stall()
        if limit < length:
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def send_slowly(self, f, start, limit, fault):
        f.seek(start)
        step = int(fault.get("chunk") or 65536)
        rate = int(fault.get("rate") or 0)
        sent = 0
        began = time.monotonic()
        while sent < limit:
            data = f.read(min(step, limit - sent))
            if not data:
                break
            if fault.get("wrongBytes"):
                data = bytes((b ^ 0x5A) for b in data)
            self.wfile.write(data)
            self.wfile.flush()
            sent += len(data)
            if rate:
                due = began + sent / rate
                pause = due - time.monotonic()
                if pause > 0:
                    time.sleep(pause)

    def stall(self):
        # Keep the connection open and silent until the client gives up.
        self.wfile.flush()
        self.connection.settimeout(0.2)
        deadline = time.monotonic() + STALL_LIMIT_S
        while time.monotonic() < deadline:
            try:
                if self.connection.recv(1) == b"":
                    return
            except socket.timeout:
                continue
            except OSError:
                return


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    srv = Server(("127.0.0.1", PORT), Handler)
    print(srv.server_address[1], flush=True)
    try:
        srv.serve_forever(poll_interval=0.2)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
