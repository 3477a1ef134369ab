"""The subscriber listener of the built server, met the way users meet it:
raw HTTP and WebSocket clients on TCP, the `websockets` client library, the
zstd decoder with the dictionary, the Prometheus parser, and a stand-in
translator on a real Unix socket feeding the events."""

import asyncio
import base64
import hashlib
import json
import os
import queue
import socket
import struct
import tempfile
import threading
import time
import unittest

import zstandard

import websockets
import websockets.exceptions

from harness import (DICTIONARY, EXAMPLES, Server, Translator, basic_config, fields_of, frame, free_port, http_get, metric,
                     metrics, wait_http, wait_until)

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
DICT_ID = 1612007021

UPGRADE_HEADERS = ("Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n")

UPGRADE_ERROR = b"Connection header did not include 'upgrade'"


def commit(did, collection, t, text="x"):
    return json.dumps({"did": did, "time_us": t, "kind": "commit",
                       "commit": {"rev": "v", "operation": "create", "collection": collection, "rkey": "k",
                                  "cid": "c", "record": {"text": text}}}, separators=(",", ":"))


def identity(did, t):
    return json.dumps({"did": did, "time_us": t, "kind": "identity",
                       "identity": {"seq": t, "did": did, "time": "2024-01-01T00:00:00Z"}}, separators=(",", ":"))


def account(did, t):
    return json.dumps({"did": did, "time_us": t, "kind": "account",
                       "account": {"seq": t, "did": did, "time": "2024-01-01T00:00:00Z", "active": True}},
                      separators=(",", ":"))


def bare_commit(did, t):
    return json.dumps({"did": did, "time_us": t, "kind": "commit"}, separators=(",", ":"))


def time_of(message):
    return json.loads(message)["time_us"]


def read_head(sock):
    """Reads an HTTP response head; returns (status, [(name, value)], bytes after the head)."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            raise AssertionError(f"connection closed inside the response head: {data!r}")
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    headers = []
    for line in lines[1:]:
        name, value = line.split(":", 1)
        headers.append((name.strip().lower(), value.strip()))
    return status, headers, rest


def raw_request(port, request):
    """Sends one request as given and returns (status, headers dict, body)."""
    with socket.create_connection(("127.0.0.1", port), timeout=5) as sock:
        sock.sendall(request.encode("latin-1"))
        status, headers, rest = read_head(sock)
        headers = dict(headers)
        length = int(headers.get("content-length", "0"))
        if request.startswith("HEAD "):
            length = 0
        while len(rest) < length:
            chunk = sock.recv(4096)
            if not chunk:
                break
            rest += chunk
        return status, headers, rest


class Subscriber:
    """A client of the `websockets` library on an event loop of its own;
    received messages land in `messages` (str for text, bytes for binary)."""

    def __init__(self, port, query="", timeout=10):
        self.messages = queue.Queue()
        self._loop = asyncio.new_event_loop()
        self._ws = None
        url = f"ws://127.0.0.1:{port}/subscribe" + (f"?{query}" if query else "")
        ready = threading.Event()
        failure = []

        async def main():
            try:
                self._ws = await websockets.connect(url, max_size=None, compression=None, ping_interval=None)
            except Exception as e:  # noqa: BLE001 - handed to the test thread
                failure.append(e)
                ready.set()
                return
            ready.set()
            try:
                async for msg in self._ws:
                    self.messages.put(msg)
            except websockets.exceptions.ConnectionClosed:
                pass

        self._thread = threading.Thread(target=self._loop.run_until_complete, args=(main(),), daemon=True)
        self._thread.start()
        if not ready.wait(timeout):
            raise AssertionError("subscriber did not connect")
        if failure:
            raise failure[0]

    def get(self, timeout=10):
        return self.messages.get(timeout=timeout)

    def take(self, n, timeout=10):
        return [self.get(timeout) for _ in range(n)]

    def close(self):
        # The server never answers a Close, so the transport is simply cut.
        if self._loop.is_closed():
            return
        if self._ws is not None and self._thread.is_alive():
            self._loop.call_soon_threadsafe(self._ws.transport.abort)
        self._thread.join(timeout=5)
        if not self._thread.is_alive():
            self._loop.close()


class RawSubscriber:
    """A WebSocket client on a plain socket: it reads exactly when the test
    says so, and sees every byte the server sends."""

    def __init__(self, port, query="", rcvbuf=None, extra_headers=""):
        self.key = base64.b64encode(os.urandom(16)).decode()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.settimeout(10)
        self.sock.connect(("127.0.0.1", port))
        target = "/subscribe" + (f"?{query}" if query else "")
        self.sock.sendall((f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: Upgrade\r\n"
                           f"Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: {self.key}\r\n"
                           f"{extra_headers}\r\n").encode())
        self.status, self.headers, self.buffer = read_head(self.sock)
        if self.status != 101:
            length = int(dict(self.headers).get("content-length", "0"))
            while len(self.buffer) < length:
                chunk = self.sock.recv(4096)
                if not chunk:
                    break
                self.buffer += chunk

    def expected_accept(self):
        return base64.b64encode(hashlib.sha1((self.key + GUID).encode()).digest()).decode()

    def _fill(self, n):
        while len(self.buffer) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError
            self.buffer += chunk

    def frame(self):
        """(fin, opcode, masked, payload) of the next frame."""
        self._fill(2)
        b0, b1 = self.buffer[0], self.buffer[1]
        n, at = b1 & 0x7F, 2
        if n == 126:
            self._fill(4)
            n, at = struct.unpack(">H", self.buffer[2:4])[0], 4
        elif n == 127:
            self._fill(10)
            n, at = struct.unpack(">Q", self.buffer[2:10])[0], 10
        self._fill(at + n)
        payload, self.buffer = self.buffer[at:at + n], self.buffer[at + n:]
        return bool(b0 & 0x80), b0 & 0x0F, bool(b1 & 0x80), payload

    def frames_until_eof(self):
        out = []
        while True:
            try:
                out.append(self.frame())
            except EOFError:
                if self.buffer:
                    raise AssertionError(f"stream ended inside a frame: {self.buffer[:20]!r}")
                return out

    def close(self):
        self.sock.close()


def decompress(data, with_dictionary=True):
    if with_dictionary:
        with open(DICTIONARY, "rb") as f:
            d = zstandard.ZstdCompressionDict(f.read())
        return zstandard.ZstdDecompressor(dict_data=d).decompressobj().decompress(data)
    return zstandard.ZstdDecompressor().decompressobj().decompress(data)


class ServerCase(unittest.TestCase):
    """One server with a stand-in translator per test."""

    max_subscribers = 100
    per_subscriber_buffer = None
    logging = ""
    translator_first = True

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qc-sub-")
        self.ipc = os.path.join(self.dir, "t.sock")
        self.ws_port, self.m_port = free_port(), free_port()
        self.translator = Translator(self.ipc) if self.translator_first else None
        extra = f"max_subscribers = {self.max_subscribers}\n"
        if self.per_subscriber_buffer is not None:
            extra += f"per_subscriber_buffer = {self.per_subscriber_buffer}\n"
        self.server = Server(basic_config(self.ipc, self.ws_port, self.m_port, extra_server=extra,
                                          logging=self.logging))
        self.addCleanup(self._cleanup)
        self.subs = []
        wait_http(self.m_port)
        wait_http(self.ws_port, "/health")
        self.conn = None
        if self.translator_first:
            self.conn = self.translator.next_conn()
            self.server.wait_line("connected to translator")

    def _cleanup(self):
        self.server.stop()
        for s in self.subs:
            s.close()
        if self.conn:
            self.conn.close()
        if self.translator:
            self.translator.close()

    def subscribe(self, query="", raw=False, **kw):
        """A subscriber whose connection has started on the server (so that
        events published from now on reach it)."""
        before = self.server.count("subscriber connected")
        sub = RawSubscriber(self.ws_port, query, **kw) if raw else Subscriber(self.ws_port, query)
        self.subs.append(sub)
        if raw and sub.status != 101:
            return sub
        wait_until(lambda: self.server.count("subscriber connected") > before)
        # The line comes just before the connection takes its place on the
        # bus; give that last step a moment on a loaded machine.
        time.sleep(0.1)
        return sub

    def publish(self, *docs):
        self.conn.sendall(b"".join(frame(d) for d in docs))

    def values(self):
        return metrics(self.m_port)


class Handshake(ServerCase):
    def test_refusals(self):
        host = f"Host: 127.0.0.1:{self.ws_port}\r\n"
        text = "text/plain; charset=utf-8"
        q = "Failed to deserialize query string: "
        cases = [
            # (name, request, status, body, content-type or None for an empty answer, extra headers)
            ("plain GET", f"GET /subscribe HTTP/1.1\r\n{host}\r\n", 400, UPGRADE_ERROR, text, {}),
            ("POST", f"POST /subscribe HTTP/1.1\r\n{host}Content-Length: 0\r\n\r\n", 405, b"", None,
             {"allow": "GET,HEAD"}),
            ("POST with upgrade headers", f"POST /subscribe HTTP/1.1\r\n{host}{UPGRADE_HEADERS}Content-Length: 0\r\n\r\n",
             405, b"", None, {"allow": "GET,HEAD"}),
            ("HEAD fails the method check, body left out", f"HEAD /subscribe HTTP/1.1\r\n{host}{UPGRADE_HEADERS}\r\n",
             405, b"", text, {"content-length": str(len("Request method must be `GET`"))}),
            ("trailing slash", f"GET /subscribe/ HTTP/1.1\r\n{host}{UPGRADE_HEADERS}\r\n", 404, b"", None, {}),
            ("other path", f"GET /other HTTP/1.1\r\n{host}\r\n", 404, b"", None, {}),
            ("compress=yes", f"GET /subscribe?compress=yes HTTP/1.1\r\n{host}{UPGRADE_HEADERS}\r\n", 400,
             (q + "provided string was not `true` or `false`").encode(), text, {}),
            ("compress=yes without upgrade headers: the upgrade checks come first",
             f"GET /subscribe?compress=yes HTTP/1.1\r\n{host}\r\n", 400, UPGRADE_ERROR, text, {}),
            ("compress twice", f"GET /subscribe?compress=true&compress=false HTTP/1.1\r\n{host}{UPGRADE_HEADERS}\r\n",
             400, (q + "unsupported value").encode(), text, {}),
            ("cursor 12a", f"GET /subscribe?cursor=12a HTTP/1.1\r\n{host}{UPGRADE_HEADERS}\r\n", 400,
             (q + "invalid digit found in string").encode(), text, {}),
            ("cursor 2^63", f"GET /subscribe?cursor=9223372036854775808 HTTP/1.1\r\n{host}{UPGRADE_HEADERS}\r\n",
             400, (q + "number too large to fit in target type").encode(), text, {}),
            ("connection without upgrade",
             f"GET /subscribe HTTP/1.1\r\n{host}Connection: keep-alive\r\nUpgrade: websocket\r\n"
             "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: a2V5\r\n\r\n", 400, UPGRADE_ERROR, text, {}),
            ("upgrade to something else",
             f"GET /subscribe HTTP/1.1\r\n{host}Connection: upgrade\r\nUpgrade: h2c\r\n"
             "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: a2V5\r\n\r\n", 400,
             b"`Upgrade` header did not include 'websocket'", text, {}),
            ("wrong version",
             f"GET /subscribe HTTP/1.1\r\n{host}Connection: upgrade\r\nUpgrade: websocket\r\n"
             "Sec-WebSocket-Version: 8\r\nSec-WebSocket-Key: a2V5\r\n\r\n", 400,
             b"`Sec-WebSocket-Version` header did not include '13'", text, {}),
            ("missing key",
             f"GET /subscribe HTTP/1.1\r\n{host}Connection: upgrade\r\nUpgrade: websocket\r\n"
             "Sec-WebSocket-Version: 13\r\n\r\n", 400, b"`Sec-WebSocket-Key` header missing", text, {}),
            ("HTTP/1.0", f"GET /subscribe HTTP/1.0\r\n{host}{UPGRADE_HEADERS}\r\n", 426,
             b"WebSocket request couldn't be upgraded since no upgrade state was present", text, {}),
        ]
        for name, request, status, body, ctype, extra in cases:
            with self.subTest(name):
                got_status, headers, got_body = raw_request(self.ws_port, request)
                self.assertEqual((got_status, got_body), (status, body))
                self.assertEqual(headers.get("content-type"), ctype)
                for k, v in extra.items():
                    self.assertEqual(headers.get(k), v)

        # Refusals leave nothing behind: no subscriber metric came into being.
        names = {name for name, _ in self.values()}
        for family in ("quillcast_server_subscribers_connected", "quillcast_server_subscribers_total",
                       "quillcast_server_subscriber_dropouts_total"):
            self.assertNotIn(family, names)
        self.assertEqual(self.server.count("subscriber connected"), 0)

    def test_101_headers_are_exactly_three(self):
        offers = ("Sec-WebSocket-Protocol: chat, superchat\r\n"
                  "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n")
        for query in ("", "compress=true", "compress=false&cursor=-5&requireHello=true"):
            with self.subTest(query=query):
                sub = self.subscribe(query, raw=True, extra_headers=offers)
                self.assertEqual(sub.status, 101)
                self.assertEqual(sorted(sub.headers), sorted([("connection", "upgrade"), ("upgrade", "websocket"),
                                                             ("sec-websocket-accept", sub.expected_accept())]))

    def test_library_client_with_offered_protocols_is_admitted(self):
        async def connect():
            ws = await websockets.connect(f"ws://127.0.0.1:{self.ws_port}/subscribe?compress=true",
                                          subprotocols=["chat"], compression="deflate")
            try:
                return ws.subprotocol, ws.response_headers.get("Sec-WebSocket-Extensions")
            finally:
                ws.transport.abort()

        # Offered a subprotocol and per-message compression, the client is
        # admitted with neither agreed.
        self.assertEqual(asyncio.run(connect()), (None, None))


class Health(ServerCase):
    translator_first = False

    def test_health_follows_the_link(self):
        def health(method="GET"):
            status, headers, body = http_get(self.ws_port, "/health", method=method)
            return status, headers.get("content-type"), body

        text = "text/plain; charset=utf-8"
        self.assertEqual(health(), (503, text, b"translator disconnected"))
        self.assertEqual(health("HEAD"), (503, text, b""))
        self.translator = Translator(self.ipc)
        conn = self.translator.next_conn()
        self.server.wait_line("connected to translator")
        # The gauge is set right after that line is written.
        wait_until(lambda: health()[0] == 200)
        self.assertEqual(health(), (200, text, b"ok"))
        self.assertEqual(health("HEAD"), (200, text, b""))
        # The link breaks; the next attempt sets the gauge to 0 at once.
        self.translator.close()
        self.translator = None
        conn.close()
        self.server.wait_line("translator IPC")
        wait_until(lambda: health()[0] == 503)
        self.assertEqual(health(), (503, text, b"translator disconnected"))
        status, headers, _ = http_get(self.ws_port, "/health", method="POST")
        self.assertEqual((status, headers.get("allow")), (405, "GET,HEAD"))

    def test_metrics_on_both_listeners(self):
        sub = self.subscribe()
        try:
            a_status, a_headers, a_body = http_get(self.ws_port, "/metrics")
            b_status, b_headers, b_body = http_get(self.m_port, "/metrics")
            self.assertEqual((a_status, b_status), (200, 200))
            self.assertEqual(a_headers["content-type"], "text/plain; version=0.0.4")
            self.assertEqual(b_headers["content-type"], "text/plain; version=0.0.4")

            def families(body):
                return [l for l in body.decode().splitlines() if l.startswith("# ")]

            self.assertEqual(families(a_body), families(b_body))
            self.assertIn("# TYPE quillcast_server_subscribers_connected gauge", families(a_body))
        finally:
            sub.close()


class Capacity0(ServerCase):
    max_subscribers = 0

    def test_every_request_refused(self):
        for n in (1, 2, 3):
            sub = RawSubscriber(self.ws_port)
            status = sub.status
            body = sub.buffer
            sub.close()
            self.assertEqual((status, body), (503, b"at subscriber capacity"))
            v = self.values()
            self.assertEqual(metric(v, "quillcast_server_subscribers_total", outcome="rejected_capacity"), n)
            self.assertIsNone(metric(v, "quillcast_server_subscribers_total", outcome="opened"))
            self.assertIsNone(metric(v, "quillcast_server_subscribers_connected"))
        self.assertEqual(self.server.count("subscriber connected"), 0)


class Capacity2(ServerCase):
    max_subscribers = 2

    def test_third_refused_until_one_leaves(self):
        first = self.subscribe(raw=True)
        self.subscribe(raw=True)
        with self.assertRaises(websockets.exceptions.InvalidStatusCode) as refused:
            Subscriber(self.ws_port)
        self.assertEqual(refused.exception.status_code, 503)
        self.assertEqual(metric(self.values(), "quillcast_server_subscribers_connected"), 2)

        # The server only notices a departed client when a write fails.
        first.close()
        deadline = time.monotonic() + 10
        while self.server.count("subscriber disconnected") == 0:
            self.assertLess(time.monotonic(), deadline, "the departed subscriber was never ended")
            self.publish(EXAMPLES[2][0])
            time.sleep(0.05)
        third = self.subscribe()
        self.assertEqual(metric(self.values(), "quillcast_server_subscribers_connected"), 2)
        self.publish(EXAMPLES[0][0])
        self.assertEqual(third.get(), EXAMPLES[0][1])
        v = self.values()
        self.assertEqual(metric(v, "quillcast_server_subscribers_total", outcome="opened"), 3)
        self.assertEqual(metric(v, "quillcast_server_subscribers_total", outcome="rejected_capacity"), 1)


class Delivery(ServerCase):
    per_subscriber_buffer = 8192

    def test_text_and_compressed_examples(self):
        text = self.subscribe()
        packed = self.subscribe("compress=true")
        self.publish(*[doc for doc, _ in EXAMPLES])
        self.publish(EXAMPLES[0][0])  # the same event twice
        want = [out for _, out in EXAMPLES] + [EXAMPLES[0][1]]

        got_text = text.take(len(want))
        self.assertEqual(got_text, want)
        for m in got_text:
            self.assertIsInstance(m, str)

        got_packed = packed.take(len(want))
        for m, expected in zip(got_packed, want):
            self.assertIsInstance(m, bytes)
            params = zstandard.get_frame_parameters(m)
            self.assertEqual(params.dict_id, DICT_ID)
            self.assertFalse(params.has_checksum)
            self.assertEqual(params.content_size, zstandard.CONTENTSIZE_UNKNOWN)
            self.assertEqual(decompress(m), expected.encode())
            with self.assertRaises(zstandard.ZstdError):
                decompress(m, with_dictionary=False)
        self.assertEqual(got_packed[0], got_packed[-1], "identical events give identical frames")
        # Each frame decodes alone, in any order.
        self.assertEqual([decompress(m) for m in reversed(got_packed)], [w.encode() for w in reversed(want)])

        # A batch is counted once its write has completed, which may be just
        # after the client has read it.
        def counted():
            v = self.values()
            return v if all(metric(v, "quillcast_server_events_sent_total", compressed=c) == len(want)
                            for c in ("false", "true")) else None
        try:
            v = wait_until(counted, timeout=5)
        except AssertionError:
            v = self.values()  # the figures are checked below
        self.assertEqual(metric(v, "quillcast_server_events_sent_total", compressed="false"), len(want))
        self.assertEqual(metric(v, "quillcast_server_events_sent_total", compressed="true"), len(want))
        self.assertEqual(metric(v, "quillcast_server_bytes_sent_total", compressed="false"),
                         sum(len(w.encode()) for w in want))
        self.assertEqual(metric(v, "quillcast_server_bytes_sent_total", compressed="true"),
                         sum(len(m) for m in got_packed))
        self.assertEqual(metric(v, "quillcast_server_subscribers_connected"), 2)
        self.assertEqual(metric(v, "quillcast_server_subscribers_total", outcome="opened"), 2)
        lines = [l for l in self.server.lines if "subscriber connected" in l]
        self.assertEqual([fields_of(l)["compress"] for l in lines], ["false", "true"])
        for l in lines:
            self.assertIn(" INFO quillcast_server::ws_server: subscriber connected", l)

    def test_raw_frames_are_single_unmasked_messages(self):
        text = self.subscribe(raw=True)
        packed = self.subscribe("compress=true", raw=True)
        big = commit("did:big", "c.big", 1, "y" * 70000)  # a 64-bit length field
        mid = commit("did:mid", "c.mid", 2, "z" * 300)  # a 16-bit length field
        self.publish(EXAMPLES[2][0], mid, big)
        for sub, opcode in ((text, 1), (packed, 2)):
            got = [sub.frame() for _ in range(3)]
            for fin, op, masked, _ in got:
                self.assertEqual((fin, op, masked), (True, opcode, False))
            payloads = [p if opcode == 1 else decompress(p) for _, _, _, p in got]
            self.assertEqual(payloads[0], EXAMPLES[2][1].encode())
            self.assertEqual([time_of(p) for p in payloads[1:]], [2, 1])
            self.assertEqual(json.loads(payloads[2])["commit"]["record"]["text"], "y" * 70000)

    def test_order_no_duplicates_and_no_replay(self):
        early = self.subscribe()
        self.publish(*[identity("did:early", t) for t in range(5)])
        self.assertEqual([time_of(m) for m in early.take(5)], list(range(5)))
        # Those five have passed through the bus; a newcomer never sees them.
        text = self.subscribe()
        packed = self.subscribe("compress=true")
        n = 3000
        self.publish(*[commit(f"did:{t % 7}", "app.c", 100 + t, "m" * (t % 50)) for t in range(n)])
        self.assertEqual([time_of(m) for m in text.take(n)], [100 + t for t in range(n)])
        self.assertEqual([time_of(decompress(m)) for m in packed.take(n)], [100 + t for t in range(n)])
        self.assertEqual([time_of(m) for m in early.take(n)], [100 + t for t in range(n)])
        for sub in (text, packed, early):
            with self.assertRaises(Exception):
                sub.get(timeout=0.3)
        v = self.values()
        self.assertEqual(metric(v, "quillcast_server_events_sent_total", compressed="false"), 5 + 2 * n)
        self.assertEqual(metric(v, "quillcast_server_events_sent_total", compressed="true"), n)


class Filters(ServerCase):
    # Every filter below lets the closing marker through (did:a to x.y), so
    # each subscriber's stream ends with it.
    EVENTS = [
        commit("did:a", "x.y", 1),
        commit("did:b", "x.y", 2),
        commit("did:a", "x.y.z", 3),
        commit("did:a", "X.Y", 4),
        commit("did:a", "a.b", 5),
        commit("did:c", "e.f", 6),
        commit("did:a", "x.*", 7),
        commit("did:b", "x.abc", 8),
        identity("did:a", 9),
        account("did:b", 10),
        bare_commit("did:a", 11),
        bare_commit("did:c", 12),
    ]
    MARKER = commit("did:a", "x.y", 99)
    ALL = list(range(1, 13))
    CASES = [
        ("", ALL),
        ("wantedCollections=", ALL),
        ("wantedCollections=%20%2C%20", ALL),
        ("wantedcollections=x.y", ALL),  # another key, ignored
        ("foo=1&foo=2&requireHello=true&cursor=-5", ALL),
        ("wantedCollections=x.y", [1, 2]),
        ("wanted%43ollections=x.y", [1, 2]),
        ("wantedCollections=a.b,%20x.y&wantedCollections=e.f,,%20%20", [1, 2, 5, 6]),
        ("wantedCollections=x.*&wantedCollections=x.y", [1, 2, 7]),
        ("wantedDids=did:a", [1, 3, 4, 5, 7, 9, 11]),
        ("wantedDids=did:a,%E2%80%83did:b%E2%80%83", [1, 2, 3, 4, 5, 7, 8, 9, 10, 11]),
        ("wantedDids=did:a&wantedCollections=x.y", [1]),
        ("wantedDids=did:a&wantedDids=did:c&wantedCollections=x.y,e.f", [1, 6]),
        ("wantedDids=did:a&wantedCollections=x.y&compress=true", [1]),
    ]

    def test_filter_table(self):
        subs = [(q, want, self.subscribe(q)) for q, want in self.CASES]
        self.publish(*self.EVENTS, self.MARKER)
        for query, want, sub in subs:
            with self.subTest(query=query):
                got = []
                while True:
                    m = sub.get()
                    t = time_of(decompress(m) if isinstance(m, bytes) else m)
                    if t == 99:
                        break
                    got.append(t)
                self.assertEqual(got, want)


class SlowReader(ServerCase):
    per_subscriber_buffer = 10  # raised to the smallest bus, 1024 events

    def test_reader_that_stops_waits_then_lags(self):
        # The bystander wants none of the flood, only the marker after it.
        bystander = self.subscribe("wantedCollections=marker")
        slow = self.subscribe(raw=True, rcvbuf=4096)
        # 16 MB: more than the kernel buffers of both ends can hold, so the
        # slow connection's write stalls far behind the bus.
        n = 4000
        payload = "p" * 4000
        self.publish(*[commit("did:s", "s.s", t, payload) for t in range(n)])
        self.publish(commit("did:s", "marker", n))
        # The marker came through: the whole flood is on the bus, the
        # publisher never waited for the slow reader, and the other
        # connection is served.
        self.assertEqual(time_of(bystander.get(timeout=30)), n)
        # The slow one has read nothing: its connection waits in a write and
        # is not ended, however far the bus has moved on.
        self.assertEqual(self.server.count("subscriber lagged"), 0)
        self.assertEqual(metric(self.values(), "quillcast_server_subscribers_connected"), 2)

        frames = slow.frames_until_eof()
        *events, last = frames
        self.assertEqual(last, (True, 8, False, b""), "an empty Close frame, then the end")
        times = [time_of(p) for _, op, _, p in events]
        self.assertTrue(all(op == 1 for _, op, _, _ in events))
        self.assertEqual(times, list(range(len(times))), "in order, without a gap, up to where it lagged")
        self.assertLess(len(times), n)

        _, warn = self.server.wait_line("subscriber lagged")
        self.assertIn(" WARN quillcast_server::ws_server: subscriber lagged \u2014 slow client lag=", warn)
        self.assertGreater(int(fields_of(warn)["lag"]), 0)
        _, bye = self.server.wait_line("subscriber disconnected")
        self.assertEqual(fields_of(bye), {"reason": "lagged"})
        self.assertIn(' INFO quillcast_server::ws_server: subscriber disconnected reason="lagged"', bye)
        v = self.values()
        self.assertEqual(metric(v, "quillcast_server_subscriber_dropouts_total", reason="lagged"), 1)
        self.assertIsNone(metric(v, "quillcast_server_subscriber_dropouts_total", reason="send_error"))
        self.assertEqual(metric(v, "quillcast_server_subscribers_connected"), 1)
        self.assertEqual(self.server.count("subscriber disconnected"), 1)
        # The bystander is still there.
        self.publish(commit("did:s", "marker", n + 1))
        self.assertEqual(time_of(bystander.get()), n + 1)


class DroppedClient(ServerCase):
    logging = '[logging]\nlevel = "debug"\n'

    def test_dropped_client_ends_with_send_error(self):
        keeper = self.subscribe("wantedCollections=none.at.all")
        gone = self.subscribe(raw=True)
        gone.close()
        deadline = time.monotonic() + 10
        while self.server.count("subscriber disconnected") == 0:
            self.assertLess(time.monotonic(), deadline, "the departed subscriber was never ended")
            self.publish(EXAMPLES[3][0])
            time.sleep(0.05)
        _, failed = self.server.wait_line("subscriber send failed, closing")
        self.assertIn("DEBUG quillcast_server::ws_server: subscriber send failed, closing err=", failed)
        # The only field, an operating-system error's display text.
        self.assertRegex(failed.split(" err=", 1)[1], r"^(Broken pipe \(os error 32\)|Connection reset by peer \(os error 104\))$")
        _, bye = self.server.wait_line("subscriber disconnected")
        self.assertEqual(fields_of(bye), {"reason": "send_error"})
        v = self.values()
        self.assertEqual(metric(v, "quillcast_server_subscriber_dropouts_total", reason="send_error"), 1)
        self.assertEqual(metric(v, "quillcast_server_subscribers_connected"), 1)
        self.assertEqual(metric(v, "quillcast_server_subscribers_total", outcome="opened"), 2)
        # Nothing matched the keeper's filter: nothing was sent to it, and it
        # is still connected.
        self.assertEqual(self.server.count("subscriber disconnected"), 1)
        self.assertTrue(keeper.messages.empty())


class TranslatorReconnect(ServerCase):
    def test_subscribers_survive_a_translator_reconnect(self):
        text = self.subscribe()
        packed = self.subscribe("compress=true")
        self.publish(EXAMPLES[0][0])
        self.assertEqual(text.get(), EXAMPLES[0][1])
        self.assertEqual(decompress(packed.get()), EXAMPLES[0][1].encode())
        start = len(self.server.lines)
        self.conn.close()
        self.conn = self.translator.next_conn()
        self.server.wait_line("connected to translator", start=start)
        self.publish(EXAMPLES[3][0])
        self.assertEqual(text.get(), EXAMPLES[3][1])
        self.assertEqual(decompress(packed.get()), EXAMPLES[3][1].encode())
        self.assertEqual(self.server.count("subscriber disconnected"), 0)
        self.assertEqual(metric(self.values(), "quillcast_server_subscribers_connected"), 2)


if __name__ == "__main__":
    unittest.main()
