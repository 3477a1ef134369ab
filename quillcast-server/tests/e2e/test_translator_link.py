"""The translator link of the built server, driven by a stand-in translator on a
real Unix socket whose bytes the test controls."""

import json
import os
import random
import re
import socket
import struct
import tempfile
import time
import unittest
from datetime import datetime

from harness import (EXAMPLES, SOURCE_DIR, Server, Subscriber, Translator, basic_config, fields_of, frame,
                     free_port, metric, metrics, wait_http, wait_until)

CORPUS = os.path.join(SOURCE_DIR, "quillcast-core", "tests", "data", "JSONTestSuite", "test_parsing")


def commit_with_record(record_bytes):
    return (b'{"did":"did:x","time_us":1,"kind":"commit","commit":{"rev":"r","operation":"create",'
            b'"collection":"c","rkey":"k","record":' + record_bytes + b'}}')


def log_time(line):
    return datetime.strptime(line[:26], "%Y-%m-%dT%H:%M:%S.%f").timestamp()


class Link(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qc-link-")
        self.ipc = os.path.join(self.dir, "t.sock")
        self.ws_port, self.m_port = free_port(), free_port()
        self.translator = None
        self.server = None

    def tearDown(self):
        if self.server:
            self.server.stop()
        if self.translator:
            self.translator.close()

    def start(self, translator=True, logging="", extra=""):
        if translator:
            self.translator = Translator(self.ipc)
        self.server = Server(basic_config(self.ipc, self.ws_port, self.m_port, extra_server=extra,
                                          logging=logging))
        wait_http(self.m_port)
        wait_http(self.ws_port, "/health")

    def connected(self):
        conn = self.translator.next_conn()
        self.server.wait_line("connected to translator")
        return conn

    def test_examples_byte_for_byte_and_decode_errors_keep_the_link(self):
        self.start()
        conn = self.connected()
        sub = Subscriber(self.ws_port)
        try:
            bad = [
                (b"", "EOF while parsing a value at line 1 column 0"),
                (b'{"did":"d","kind":"commit"}', "missing field `time_us` at line 1 column 27"),
                (b'{"did":"d","time_us":1.0,"kind":"commit"}',
                 "invalid type: floating point `1.0`, expected i64 at line 1 column 24"),
                (b'{"did":"d","time_us":1,"kind":"Commit"}',
                 "unknown variant `Commit`, expected one of `commit`, `identity`, `account` at line 1 column 38"),
                (b'{"did":"d","time_us":1,"kind":"commit"} {}', "trailing characters at line 1 column 41"),
                (b'{"did":"a\tb","time_us":1,"kind":"commit"}',
                 "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 10"),
            ]
            start = len(self.server.lines)
            for payload, _ in bad:
                conn.sendall(frame(payload))
            for doc, _ in EXAMPLES:
                conn.sendall(frame(doc))
            received = sub.take(len(EXAMPLES))
            self.assertEqual(received, [want for _, want in EXAMPLES])
            errors = [fields_of(l)["err"] for l in self.server.lines[start:]
                      if "failed to deserialise event from IPC" in l]
            self.assertEqual(errors, [err for _, err in bad])
            for l in self.server.lines[start:]:
                if "failed to deserialise" in l:
                    self.assertIn("ERROR quillcast_server::ipc_client: failed to deserialise event from IPC err=", l)
            self.assertEqual(self.server.count("reconnecting"), 0)
            self.assertEqual(self.server.count("retrying"), 0)
        finally:
            sub.close()
            conn.close()

    def test_conformance_corpus_as_record_values(self):
        self.start()
        conn = self.connected()
        sub = Subscriber(self.ws_port)
        try:
            names = sorted(os.listdir(CORPUS))
            accept = [n for n in names if n.startswith("y_")]
            reject = [n for n in names if n.startswith("n_")]
            self.assertGreater(len(accept), 90)
            self.assertGreater(len(reject), 150)
            start = len(self.server.lines)
            for name in accept + reject:
                with open(os.path.join(CORPUS, name), "rb") as f:
                    conn.sendall(frame(commit_with_record(f.read())))
            conn.sendall(frame(EXAMPLES[1][0]))  # a marker after the corpus
            got = []
            while True:
                msg = sub.get()
                if msg == EXAMPLES[1][1]:
                    break
                got.append(msg)
            # The log lines come through a pipe read by another thread and
            # may trail the marker that went out over the WebSocket.
            try:
                wait_until(lambda: len(got) + self.server.count("failed to deserialise", start=start)
                           >= len(accept) + len(reject), timeout=5)
            except AssertionError:
                pass  # the count is checked below
            errors = [l for l in self.server.lines[start:] if "failed to deserialise" in l]
            self.assertEqual(len(got) + len(errors), len(accept) + len(reject))
            self.assertEqual(len(got), len(accept), "every accepted document is delivered")
            for text in got:
                json.loads(text)  # what goes out is valid JSON
        finally:
            sub.close()
            conn.close()

    def test_largest_frame_and_one_byte_more(self):
        self.start()
        conn = self.connected()
        sub = Subscriber(self.ws_port)
        try:
            doc = b'{"did":"big","time_us":5,"kind":"identity","identity":{"seq":1,"did":"big","time":"t"}}'
            conn.sendall(frame(doc + b" " * (4194304 - len(doc))))
            self.assertEqual(sub.get(), doc.decode())
            conn.sendall(struct.pack("<I", 4194305) + b"{")
            _, line = self.server.wait_line("translator IPC connect failed, retrying after backoff")
            self.assertEqual(fields_of(line), {"err": "frame 4194305 bytes exceeds MAX_FRAME_BYTES=4194304",
                                               "path": self.ipc, "consecutive_failures": "1"})
            conn.settimeout(5)
            try:
                rest = conn.recv(1)
            except ConnectionResetError:
                rest = b""  # closed with our unread byte still queued
            self.assertEqual(rest, b"", "the server closed the link")
        finally:
            sub.close()
            conn.close()

    def test_burst_cut_at_arbitrary_bytes_arrives_whole_and_in_order(self):
        # Many frames written at once and cut at arbitrary places: frames
        # straddle reads, headers are split, one frame is larger than a whole
        # read, and an undecodable one sits among them. Fewer events than the
        # bus holds, so no pace of this client can make it lag.
        self.start()
        conn = self.connected()
        sub = Subscriber(self.ws_port)
        try:
            self.server.wait_line("subscriber connected")
            rng = random.Random(7)
            wanted, blob = [], b""
            for seq in range(900):
                if seq == 450:
                    blob += frame(b'{"did":"d","kind":"commit"}')
                size = 300_000 if seq == 300 else rng.randrange(0, 3000)
                text = "x" * size
                blob += frame(commit_with_record(b'{"t":"' + text.encode() + b'"}').replace(
                    b'"time_us":1', b'"time_us":%d' % seq, 1))
                wanted.append('{"did":"did:x","time_us":%d,"kind":"commit","commit":{"rev":"r",'
                              '"operation":"create","collection":"c","rkey":"k","record":{"t":"%s"}}}' % (seq, text))
            start = len(self.server.lines)
            at = 0
            while at < len(blob):
                step = rng.choice([1, 3, 5, 4096, 65_537, 200_000])
                conn.sendall(blob[at:at + step])
                at += step
            received = sub.take(len(wanted))
            self.assertEqual([json.loads(m)["time_us"] for m in received], list(range(900)))
            self.assertEqual(received, wanted)
            errors = [fields_of(l)["err"] for l in self.server.lines[start:]
                      if "failed to deserialise event from IPC" in l]
            self.assertEqual(errors, ["missing field `time_us` at line 1 column 27"])
            self.assertEqual(self.server.count("reconnecting"), 0)
            self.assertEqual(self.server.count("retrying"), 0)
        finally:
            sub.close()
            conn.close()

    def test_clean_close_inside_header_versus_early_eof(self):
        self.start()
        conn = self.connected()
        conn.sendall(b"\x10\x00")
        conn.close()
        _, clean = self.server.wait_line("translator IPC closed cleanly, reconnecting")
        self.assertTrue(clean.endswith("WARN quillcast_server::ipc_client: translator IPC closed cleanly, reconnecting"))
        conn = self.translator.next_conn()
        _, again = self.server.wait_line("connected to translator", start=self.server.lines.index(clean))
        self.assertAlmostEqual(log_time(again) - log_time(clean), 0.5, delta=0.3)
        conn.sendall(struct.pack("<I", 100) + b"{" * 10)
        conn.close()
        _, line = self.server.wait_line("retrying after backoff")
        self.assertEqual(fields_of(line)["err"], "early eof")
        self.assertEqual(fields_of(line)["consecutive_failures"], "1")
        self.assertEqual(self.server.count("closed cleanly"), 1)

    def test_backoff_switch_to_error_and_gauge(self):
        self.start(translator=False)
        # Attempts 1-4 warn, the 5th is an error; pauses 0.5, 1, 2, 4 s.
        idx, fifth = self.server.wait_line("translator IPC unreachable", timeout=20)
        fails = [l for l in self.server.lines[:idx + 1] if "ipc_client" in l]
        self.assertEqual(len(fails), 5, fails)
        for n, line in enumerate(fails, 1):
            f = fields_of(line)
            self.assertEqual(f["consecutive_failures"], str(n))
            self.assertEqual(f["path"], self.ipc)
            self.assertEqual(f["err"], "No such file or directory (os error 2)")
            self.assertIn(" WARN " if n < 5 else "ERROR ", line)
        self.assertIn("ERROR quillcast_server::ipc_client: translator IPC unreachable \u2014 is the translator "
                      "running and RuntimeDirectory preserved? err=", fifth)
        gaps = [log_time(b) - log_time(a) for a, b in zip(fails, fails[1:])]
        for gap, want in zip(gaps, [0.5, 1, 2, 4]):
            self.assertAlmostEqual(gap, want, delta=0.35)
        self.assertEqual(metric(metrics(self.m_port), "quillcast_server_translator_connected"), 0)
        status, _, body = __import__("harness").http_get(self.ws_port, "/health")
        self.assertEqual((status, body), (503, b"translator disconnected"))

        # The translator appears during the 8 s pause; once connected the
        # gauge reads 1 and health is ok.
        self.translator = Translator(self.ipc)
        conn = self.translator.next_conn(timeout=15)
        self.server.wait_line("connected to translator")
        # The gauge is set right after that line is written.
        wait_until(lambda: metric(metrics(self.m_port), "quillcast_server_translator_connected") == 1)
        status, _, body = __import__("harness").http_get(self.ws_port, "/health")
        self.assertEqual((status, body), (200, b"ok"))
        # The link breaks inside a payload: a failure, not a clean end, so the
        # count goes on from 5 and the pause is the full 10 s, during which
        # the gauge still reads 1.
        conn.sendall(struct.pack("<I", 10) + b"{")
        conn.close()
        _, line = self.server.wait_line(lambda l: "consecutive_failures=6" in l)
        self.assertEqual(fields_of(line)["err"], "early eof")
        self.assertEqual(metric(metrics(self.m_port), "quillcast_server_translator_connected"), 1)

    def test_events_while_nobody_listens_are_dropped(self):
        self.start()
        conn = self.connected()
        try:
            for doc, _ in EXAMPLES[:3]:
                conn.sendall(frame(doc))
            time.sleep(0.3)
            sub = Subscriber(self.ws_port)
            try:
                self.server.wait_line("subscriber connected")
                # The connection subscribes to the bus just after it logs;
                # repeat the last example until one arrives.
                def arrived():
                    conn.sendall(frame(EXAMPLES[3][0]))
                    try:
                        return sub.get(timeout=0.2)
                    except Exception:  # noqa: BLE001 - nothing yet
                        return None
                self.assertEqual(wait_until(arrived, timeout=10), EXAMPLES[3][1])
                time.sleep(0.3)
                while not sub.messages.empty():
                    self.assertEqual(sub.get(), EXAMPLES[3][1], "nothing from before it joined")
            finally:
                sub.close()
        finally:
            conn.close()

    def test_socket_path_forms(self):
        abstract = f"quillcast-test-{os.getpid()}-{time.monotonic_ns()}"
        self.translator = Translator("\0" + abstract)
        self.ipc = "\\u0000" + abstract
        self.server = Server(basic_config(self.ipc, self.ws_port, self.m_port))
        conn = self.translator.next_conn()
        self.server.wait_line("connected to translator")
        conn.close()
        self.server.stop()
        self.translator.close()
        self.translator = None

        cases = [("/tmp/" + "x" * 103, "path must be shorter than SUN_LEN"),
                 ("\\u0000" + "y" * 108, "abstract socket name must be shorter than SUN_LEN"),
                 ("/tmp/a\\u0000b", "paths must not contain interior null bytes")]
        for path, err in cases:
            with self.subTest(path=path):
                self.server = Server(basic_config(path, free_port(), free_port()))
                _, line = self.server.wait_line("retrying after backoff")
                self.assertEqual(fields_of(line)["err"], err)
                self.server.stop()
                self.server = None


if __name__ == "__main__":
    unittest.main()
