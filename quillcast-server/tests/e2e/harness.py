"""Shared helpers for the end-to-end tests: they start the built binaries and
talk to them the way users do (configuration files, Unix sockets, HTTP,
WebSocket clients, SIGINT)."""

import json
import os
import queue
import re
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import urllib.error
import urllib.request

BUILD_DIR = os.environ.get(
    "QUILLCAST_BUILD_DIR",
    os.path.join(os.path.dirname(__file__), "..", "..", "..", "build"))
SERVER = os.path.join(BUILD_DIR, "bin", "quillcast-server")
REPLAY = os.path.join(BUILD_DIR, "bin", "quillcast-replay")
TAIL = os.path.join(BUILD_DIR, "bin", "quillcast-tail")
SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
DICTIONARY = os.path.join(SOURCE_DIR, "quillcast-server", "data", "events.dict")

# The four documents of the event format and the exact text each one becomes.
EXAMPLES = [
    ('{"kind":"commit","time_us":1700000000000123,"did":"did:example:alice","extra":1,"commit":{"rkey":"r1","record":{"text":"hi","createdAt":"2024-01-01T00:00:00Z"},"operation":"create","collection":"com.example.note","rev":"rev-7","cid":"cid-1"}}',
     '{"did":"did:example:alice","time_us":1700000000000123,"kind":"commit","commit":{"rev":"rev-7","operation":"create","collection":"com.example.note","rkey":"r1","cid":"cid-1","record":{"createdAt":"2024-01-01T00:00:00Z","text":"hi"}}}'),
    ('{"did":"did:example:bob","time_us":1700000000000456,"kind":"account","account":{"seq":42,"did":"did:example:bob","time":"2024-01-01T00:00:01Z","active":false,"status":"deactivated"}}',) * 2,
    ('{"did":"did:example:carol","time_us":1700000000000789,"kind":"identity","identity":{"seq":43,"did":"did:example:carol","time":"2024-01-01T00:00:02Z"}}',) * 2,
    ('{"did":"did:example:alice","time_us":1700000000000999,"kind":"commit","commit":{"rev":"rev-8","operation":"delete","collection":"com.example.note","rkey":"r1"}}',) * 2,
]

# A text log line with styling off: time, padded level, target, message, fields.
LINE_RE = re.compile(
    r"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z) (TRACE|DEBUG| INFO| WARN|ERROR) ([a-z_:]+): (.*)$")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_config(directory, text):
    path = os.path.join(directory, "config.toml")
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    return path


def basic_config(ipc, ws_port, metrics_port, extra_server="", logging=""):
    return (f'[server]\nipc_socket_path = "{ipc}"\nws_bind = "127.0.0.1:{ws_port}"\n'
            f'{extra_server}\n[server.metrics]\nbind = "127.0.0.1:{metrics_port}"\n{logging}\n')


def run_server_once(args, env=None, timeout=10):
    """Runs the binary to completion (for command-line and configuration
    errors) and returns (status, stdout, stderr)."""
    full_env = dict(os.environ)
    full_env.pop("QUILLCAST_CONFIG", None)
    full_env.pop("QUILLCAST_LOG", None)
    full_env["NO_COLOR"] = "1"
    if env:
        full_env.update(env)
    p = subprocess.run([SERVER] + args, capture_output=True, env=full_env, timeout=timeout)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


class Server:
    """A running quillcast-server whose standard output is collected line by
    line in the background."""

    def __init__(self, config_text, env=None, no_color=True):
        self.dir = tempfile.mkdtemp(prefix="qc-e2e-")
        self.config = write_config(self.dir, config_text)
        full_env = dict(os.environ)
        full_env.pop("QUILLCAST_LOG", None)
        full_env.pop("QUILLCAST_CONFIG", None)
        if no_color:
            full_env["NO_COLOR"] = "1"
        else:
            full_env.pop("NO_COLOR", None)
        if env:
            full_env.update(env)
        self.proc = subprocess.Popen([SERVER, "--config", self.config], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=full_env)
        self.lines = []
        self._new = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self.stderr_text = ""
        self._err_reader = threading.Thread(target=self._read_err, daemon=True)
        self._err_reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            with self._new:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._new.notify_all()

    def _read_err(self):
        data = self.proc.stderr.read()
        self.stderr_text = data.decode("utf-8", "replace")

    def wait_ready(self, ws_port, metrics_port, timeout=10):
        """Waits until both listeners answer."""
        wait_http(metrics_port, "/metrics", timeout)
        wait_http(ws_port, "/health", timeout)

    def wait_line(self, predicate, timeout=10, start=0):
        """Waits for a log line (from index `start`) for which predicate(line)
        is true, and returns (index, line)."""
        if isinstance(predicate, str):
            needle = predicate
            predicate = lambda line: needle in line
        deadline = time.monotonic() + timeout
        i = start
        with self._new:
            while True:
                while i < len(self.lines):
                    if predicate(self.lines[i]):
                        return i, self.lines[i]
                    i += 1
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and i >= len(self.lines)):
                    # give the reader a moment to drain after exit
                    if self.proc.poll() is not None and left > 0:
                        self._new.wait(0.2)
                        if i < len(self.lines):
                            continue
                    raise AssertionError(
                        "no matching log line; got:\n" + "\n".join(self.lines[-40:]))
                self._new.wait(min(left, 0.2))

    def count(self, needle, start=0):
        with self._new:
            return sum(1 for line in self.lines[start:] if needle in line)

    def sigint(self, timeout=10):
        self.proc.send_signal(signal.SIGINT)
        return self.wait_exit(timeout)

    def wait_exit(self, timeout=10):
        status = self.proc.wait(timeout=timeout)
        self._join_readers()
        return status

    def _join_readers(self):
        self._reader.join(timeout=5)
        self._err_reader.join(timeout=5)
        for pipe in (self.proc.stdout, self.proc.stderr):
            if pipe and not self._reader.is_alive() and not self._err_reader.is_alive():
                pipe.close()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._join_readers()


def wait_until(predicate, timeout=10, interval=0.02):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("condition not met in time")
        time.sleep(interval)


def http_get(port, path, method="GET", timeout=5):
    """Returns (status, headers dict with lower-case names, body bytes)."""
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", method=method)
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()
    except urllib.error.HTTPError as e:
        return e.code, {k.lower(): v for k, v in e.headers.items()}, e.read()


def wait_http(port, path="/metrics", timeout=10):
    def ready():
        try:
            return http_get(port, path)
        except OSError:
            return None
    return wait_until(ready, timeout)


def metrics(port):
    """Scrapes /metrics and parses it with the Prometheus client's own parser:
    returns {(name, frozenset(labels.items())): value}."""
    from prometheus_client.parser import text_string_to_metric_families
    status, headers, body = http_get(port, "/metrics")
    assert status == 200, status
    out = {}
    for family in text_string_to_metric_families(body.decode("utf-8")):
        for sample in family.samples:
            out[(sample.name, frozenset(sample.labels.items()))] = sample.value
    return out


def metric(values, name, **labels):
    return values.get((name, frozenset(labels.items())))


class Translator:
    """A stand-in translator for tests: listens on a Unix socket and lets the
    test decide exactly which bytes each accepted connection gets."""

    def __init__(self, path):
        self.path = path
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        if not path.startswith("\0") and os.path.exists(path):
            os.unlink(path)
        self.sock.bind(path)
        self.sock.listen(8)
        self.conns = queue.Queue()
        self._stop = False
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()

    def _accept(self):
        while not self._stop:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.conns.put(conn)

    def next_conn(self, timeout=15):
        return self.conns.get(timeout=timeout)

    def close(self):
        self._stop = True
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        if not self.path.startswith("\0") and os.path.exists(self.path):
            os.unlink(self.path)


def frame(payload):
    if isinstance(payload, str):
        payload = payload.encode("utf-8")
    return struct.pack("<I", len(payload)) + payload


def fields_of(line):
    """The name=value pairs after the message of a text line. Unquoted values
    may hold spaces (display texts such as an `err`), so a value runs up to
    the next ` name=`; quoted values are unescaped."""
    out = {}
    marks = list(re.finditer(r' ([a-z_]+)=', line))
    for i, m in enumerate(marks):
        end = marks[i + 1].start() if i + 1 < len(marks) else len(line)
        v = line[m.end():end]
        if v.startswith('"') and v.endswith('"') and len(v) >= 2:
            v = json.loads(v)
        out[m.group(1)] = v
    return out


class Subscriber:
    """A real WebSocket client (the `websockets` library) running in a thread
    of its own; received messages land in `messages` (str for text, bytes for
    binary)."""

    def __init__(self, port, query="", timeout=10):
        import asyncio
        self.messages = queue.Queue()
        self.closed = threading.Event()
        self.error = None
        self._ready = threading.Event()
        self._loop = asyncio.new_event_loop()
        self._ws = None
        url = f"ws://127.0.0.1:{port}/subscribe" + (f"?{query}" if query else "")
        self._thread = threading.Thread(target=self._run, args=(url,), daemon=True)
        self._thread.start()
        if not self._ready.wait(timeout):
            raise AssertionError("subscriber did not connect")
        if self.error:
            raise self.error

    def _run(self, url):
        import asyncio
        import websockets

        async def main():
            try:
                self._ws = await websockets.connect(url, max_size=None, compression=None)
            except Exception as e:  # noqa: BLE001 - reported to the test thread
                self.error = e
                self._ready.set()
                return
            self._ready.set()
            try:
                async for msg in self._ws:
                    self.messages.put(msg)
            except Exception:  # noqa: BLE001 - the connection ended
                pass
            self.closed.set()

        asyncio.set_event_loop(self._loop)
        self._loop.run_until_complete(main())

    def get(self, timeout=10):
        return self.messages.get(timeout=timeout)

    def take(self, n, timeout=10):
        return [self.get(timeout) for _ in range(n)]

    def close(self):
        import asyncio
        if self._ws is not None and not self.closed.is_set():
            fut = asyncio.run_coroutine_threadsafe(self._ws.close(), self._loop)
            try:
                fut.result(timeout=5)
            except Exception:  # noqa: BLE001
                pass
        self._thread.join(timeout=5)
