"""Hostile local clients beside the page: quillmere --serve must answer the page's requests
within a second while other processes trickle request heads, hold thousands of idle
connections, or reconnect in a burst. Each phase is bounded (seconds); the figures it prints
are the page's waits (median and worst) under each.

usage: slow_clients.py QUILLMERE_BINARY [PROBE_LIMIT_SECONDS]
"""

import http.client
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

TOKEN = "f" * 64
PROBE_LIMIT_S = 5.0  # a page request without an answer by then counts as unanswered
# The page's own requests are answered within this whatever other clients do. The goal is a
# second in a Release build; the suite runs the sanitizer build beside other tests, and the old
# server's waits (12 s behind 2,000 idle connections, minutes behind slow heads) stay far above it.
LIMIT_S = 2.0
FAILS = []


def check(why, ok):
    print(("ok: " if ok else "FAIL: ") + why, flush=True)
    if not ok:
        FAILS.append(why)


def start_server(binary, work):
    data = os.path.join(work, "data")
    os.makedirs(os.path.join(data, "clip-quillmere", "tarnwick"))
    env = dict(os.environ)
    for k in ("DISPLAY", "WAYLAND_DISPLAY"):
        env.pop(k, None)
    env.update(XDG_DATA_HOME=data, XDG_CONFIG_HOME=os.path.join(work, "config"),
               QUILLMERE_IPC_TOKEN=TOKEN, QUILLMERE_DISABLE_OCR_BACKFILL="1")
    out = open(os.path.join(work, "out.txt"), "w+")
    err = open(os.path.join(work, "err.txt"), "w")
    proc = subprocess.Popen([binary, "--serve"], stdout=out, stderr=err, env=env, start_new_session=True)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and proc.poll() is None:
        out.seek(0)
        for line in out.read().splitlines():
            if line.startswith("quillmere: serving at http://127.0.0.1:"):
                return proc, int(line.split(":")[3].split("/")[0])
        time.sleep(0.1)
    raise SystemExit("the server printed no URL line")


def page_request(port, limit=None):
    """One request as the page makes it on a fresh connection; its wait in seconds (inf: no
    answer within `limit`)."""
    limit = limit or PROBE_LIMIT_S
    began = time.monotonic()
    deadline = began + limit
    head = ("POST /ipc/get_index_state HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nAuthorization: Bearer %s\r\n"
            "Content-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}"
            % (port, TOKEN)).encode()
    answer = b""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=limit) as s:
            s.sendall(head)
            while True:
                left = deadline - time.monotonic()
                if left <= 0:
                    return float("inf")
                s.settimeout(left)
                chunk = s.recv(65536)
                if not chunk:
                    break
                answer += chunk
    except OSError:
        return float("inf")
    return time.monotonic() - began if answer.startswith(b"HTTP/1.1 200") else float("inf")


def probe_while(port, seconds, every=0.25):
    waits = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        waits.append(page_request(port))
        time.sleep(every)
    return waits


def report(name, waits):
    worst = max(waits)
    print("FIGURE %s page_wait_median_ms=%.1f page_wait_max_ms=%.1f samples=%d"
          % (name, statistics.median(waits) * 1000, worst * 1000, len(waits)), flush=True)
    check("%s: every page request answered within %.0f s" % (name, LIMIT_S), worst < LIMIT_S)


class Trickle(threading.Thread):
    """`count` connections each sending one byte of a request head every `gap` seconds,
    reconnecting whenever the server closes one, until stopped; `cut` counts the closes."""

    HEAD = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + b"a" * 200 + b"\r\n\r\n"

    def __init__(self, port, count, gap):
        super().__init__(daemon=True)
        self.port, self.count, self.gap = port, count, gap
        self.stop = threading.Event()
        self.cut = 0

    def connect(self):
        # Connected before it trickles: each connection is one the server has accepted.
        s = socket.socket()
        s.settimeout(5)
        try:
            s.connect(("127.0.0.1", self.port))
        except OSError:
            pass
        s.setblocking(False)
        return [s, 0]

    def run(self):
        conns = [self.connect() for _ in range(self.count)]
        while not self.stop.wait(self.gap):
            for i, (s, sent) in enumerate(conns):
                try:
                    closed = s.recv(1) == b""
                except BlockingIOError:
                    closed = False
                except OSError:
                    closed = True
                if closed:
                    self.cut += 1
                try:
                    if not closed:
                        s.send(self.HEAD[sent % len(self.HEAD):][:1])
                        conns[i][1] += 1
                        continue
                except BlockingIOError:
                    continue
                except OSError:
                    pass
                s.close()
                conns[i] = self.connect()
        for s, _ in conns:
            s.close()


def idle_connections(port, count):
    """Opens `count` connections that never send a byte."""
    socks = []
    for _ in range(count):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", port))
        socks.append(s)
    return socks


def reconnect_burst(port, clients, seconds):
    """`clients` threads connecting, asking for the page without the token, reading the answer and
    closing, over and over; answers the number of connections reset or refused and answered."""
    resets, answered = [0], [0]
    lock = threading.Lock()
    end = time.monotonic() + seconds

    def client():
        while time.monotonic() < end:
            try:
                c = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
                c.request("GET", "/", headers={"Host": "127.0.0.1:%d" % port})
                c.getresponse().read()
                c.close()
                with lock:
                    answered[0] += 1
            except (ConnectionResetError, ConnectionRefusedError, BrokenPipeError):
                with lock:
                    resets[0] += 1
            except OSError:
                pass

    threads = [threading.Thread(target=client, daemon=True) for _ in range(clients)]
    for t in threads:
        t.start()
    waits = probe_while(port, seconds)
    for t in threads:
        t.join()
    return resets[0], answered[0], waits


def main():
    global PROBE_LIMIT_S
    binary = sys.argv[1]
    if len(sys.argv) > 2:
        PROBE_LIMIT_S = float(sys.argv[2])
    work = tempfile.mkdtemp(prefix="qm-fault-server.")
    proc = None
    try:
        proc, port = start_server(binary, work)
        settle = time.monotonic() + 60
        while page_request(port) == float("inf") and time.monotonic() < settle:
            time.sleep(0.2)
        report("quiet", probe_while(port, 1.5))

        trickle = Trickle(port, 130, 1.0)
        trickle.start()
        time.sleep(1.5)
        report("slow_clients_130", probe_while(port, 8))
        trickle.stop.set()
        trickle.join()
        check("slow clients were cut off at the head deadline (%d closed)" % trickle.cut, trickle.cut >= 130)

        idle = idle_connections(port, 2000)
        report("idle_connections_2000", probe_while(port, 5))
        for s in idle:
            s.close()

        resets, answered, waits = reconnect_burst(port, 50, 4)
        print("FIGURE reconnect_50 answered=%d reset_or_refused=%d" % (answered, resets), flush=True)
        check("50 reconnecting clients meet no reset", resets == 0 and answered > 0)
        report("reconnect_50", waits)

        check("the server is still running", proc.poll() is None)
    finally:
        if proc is not None and proc.poll() is None:
            os.kill(proc.pid, signal.SIGTERM)
            try:
                proc.wait(20)
            except subprocess.TimeoutExpired:
                os.kill(proc.pid, signal.SIGKILL)
                proc.wait()
        shutil.rmtree(work, ignore_errors=True)
    if FAILS:
        print("%d check(s) failed" % len(FAILS), file=sys.stderr)
        sys.exit(1)
    print("all checks passed")


if __name__ == "__main__":
    main()
