#!/usr/bin/python3 -u
"""Scripted stand-in for the speech server in lifecycle tests.

Reads its script (JSON) from FAKE_VOCALD_SCRIPT, or, when that is unset, from
the file fake_vocald.json beside its pid file (TTS_PID_FILE), since the
supervisor passes the server none of the test's own variables:
  readyAfterMs    ms until /health reports ready (absent: never)
  blank           write the ready status with a blank after the colon
  notJson         answer the ready health with a body that is not JSON
  engines         engine map of the ready answer (default {"system":"ok"})
  failedEngines   list of failed model ids in the ready answer
  exitAfterMs     exit this long after the start (before readiness)
  exitAfterReadyMs  exit this long after /health first answered ready
  exitCode        status of either exit (default 0); "KILL" ends by SIGKILL
  ignoreSigint    keep running on SIGINT (otherwise SIGINT exits with 0)
  noListen        do not open the port
  dumpEnv         write the environment as JSON to this path
  convertText     once ready, POST /convert answers {"text": convertText}
                  (before that, and without it, 503)
"""
import json
import os
import signal
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

def read_script():
    text = os.environ.get("FAKE_VOCALD_SCRIPT")
    pid_file = os.environ.get("TTS_PID_FILE")
    if not text and pid_file:
        try:
            with open(os.path.join(os.path.dirname(pid_file), "fake_vocald.json")) as f:
                text = f.read()
        except OSError:
            pass
    return json.loads(text or "{}") or {}


script = read_script()
started = time.monotonic()


def finish():
    code = script.get("exitCode", 0)
    if code == "KILL":
        os.kill(os.getpid(), signal.SIGKILL)
    os._exit(int(code))


if script.get("dumpEnv"):
    tmp = script["dumpEnv"] + ".tmp"
    with open(tmp, "w") as f:
        json.dump(dict(os.environ), f)
    os.replace(tmp, script["dumpEnv"])

if os.environ.get("TTS_PID_FILE"):
    os.makedirs(os.path.dirname(os.environ["TTS_PID_FILE"]), exist_ok=True)
    with open(os.environ["TTS_PID_FILE"], "w") as f:
        f.write("%d\n" % os.getpid())

# Never outlive the program that started us (a test run that dies midway).
parent = os.getppid()


def watch_parent():
    while os.getppid() == parent:
        time.sleep(0.2)
    os._exit(0)


threading.Thread(target=watch_parent, daemon=True).start()

if script.get("ignoreSigint"):
    signal.signal(signal.SIGINT, signal.SIG_IGN)
else:
    signal.signal(signal.SIGINT, lambda *_: os._exit(0))

if "exitAfterMs" in script:
    threading.Timer(script["exitAfterMs"] / 1000.0, finish).start()


def is_ready():
    after = script.get("readyAfterMs")
    return after is not None and (time.monotonic() - started) * 1000 >= after


answered_ready = threading.Event()

if "exitAfterReadyMs" in script:
    def watch():
        answered_ready.wait()
        time.sleep(script["exitAfterReadyMs"] / 1000.0)
        finish()
    threading.Thread(target=watch, daemon=True).start()


class Health(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.path != "/health":
            self.send_response(404)
            self.end_headers()
            return
        if is_ready():
            if script.get("notJson"):
                body = 'ok "status":"ready" but not json'
            else:
                answer = {"status": "ready", "engines": script.get("engines", {"system": "ok"}),
                          "failedEngines": script.get("failedEngines", []), "version": "fake-1"}
                sep = (", ", ": ") if script.get("blank") else (",", ":")
                body = json.dumps(answer, separators=sep)
        else:
            body = json.dumps({"status": "loading", "engines": {"system": "loading"}, "version": "fake-1"},
                              separators=(",", ":"))
        data = body.encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
        if is_ready():
            answered_ready.set()


    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        if self.path != "/convert":
            self.send_response(404)
            self.end_headers()
            return
        if not is_ready() or "convertText" not in script:
            data = b'{"detail":"loading"}'
            self.send_response(503)
        else:
            data = json.dumps({"text": script["convertText"]}).encode()
            self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


if script.get("noListen"):
    while True:
        time.sleep(1)

ThreadingHTTPServer.allow_reuse_address = True
try:
    server = ThreadingHTTPServer((os.environ.get("TTS_HOST", "127.0.0.1"), int(os.environ.get("TTS_PORT", "9876"))),
                                 Health)
except OSError:
    os._exit(98)
server.serve_forever()
