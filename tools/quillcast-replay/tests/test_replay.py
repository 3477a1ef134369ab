"""quillcast-replay as the server meets it: the test connects to its Unix
socket as a client and reads the frames (a 4-byte little-endian length, then
one document)."""

import json
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..",
                                "quillcast-server", "tests", "e2e"))
import harness  # noqa: E402

SUMMARY_RE = re.compile(r"^quillcast-replay: sent (\d+) events in \d+\.\d{3} s \(\d+ events/s\)$")


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            if data:
                raise AssertionError(f"stream ended inside a frame ({len(data)} of {n} bytes)")
            return None
        data += chunk
    return data


def read_frame(sock):
    header = recv_exact(sock, 4)
    if header is None:
        return None
    (length,) = struct.unpack("<I", header)
    payload = recv_exact(sock, length) if length else b""
    if payload is None:
        raise AssertionError("stream ended after a header")
    return payload


def read_all_frames(sock):
    frames = []
    while True:
        f = read_frame(sock)
        if f is None:
            return frames
        frames.append(f)


class Replay:
    def __init__(self, *args, socket_path=None):
        self.dir = tempfile.mkdtemp(prefix="qc-replay-")
        self.path = socket_path or os.path.join(self.dir, "translator.sock")
        self.proc = subprocess.Popen([harness.REPLAY, "--socket", self.path, *args],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def address(self):
        if self.path.startswith("@"):
            return "\0" + self.path[1:]
        if self.path.startswith("\\0"):
            return "\0" + self.path[2:]
        return self.path

    def connect(self, timeout=10):
        def attempt():
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                s.connect(self.address())
                s.settimeout(20)
                return s
            except OSError:
                s.close()
                if self.proc.poll() is not None:
                    raise AssertionError("replay exited: " + self.proc.stderr.read().decode())
                return None
        return harness.wait_until(attempt, timeout)

    def finish(self, timeout=20):
        status = self.proc.wait(timeout=timeout)
        return status, self.proc.stderr.read().decode("utf-8")

    def stop(self, sig=signal.SIGTERM):
        self.proc.send_signal(sig)
        return self.finish()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.proc.stderr.close()


def run_replay(*args, timeout=10):
    p = subprocess.run([harness.REPLAY, *args], capture_output=True, timeout=timeout)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


def synthetic_docs(*args, count):
    r = Replay("--count", str(count), *args)
    try:
        with r.connect() as s:
            frames = read_all_frames(s)
        status, err = r.finish()
    finally:
        r.kill()
    if status != 0:
        raise AssertionError(err)
    return frames


def seq_of(doc):
    if doc["kind"] == "commit":
        return int(doc["commit"]["rkey"].removeprefix("seq-"))
    return doc[doc["kind"]]["seq"]


class FileMode(unittest.TestCase):
    def write(self, text):
        fd, path = tempfile.mkstemp(suffix=".jsonl")
        with os.fdopen(fd, "wb") as f:
            f.write(text.encode("utf-8") if isinstance(text, str) else text)
        self.addCleanup(os.unlink, path)
        return path

    def test_lines_are_sent_byte_for_byte(self):
        lines = [
            b'{"did":"did:example:a","time_us":1,"kind":"identity","identity":'
            b'{"seq":1,"did":"did:example:a","time":"t"}}',
            b'{"b": 1,  "a" : [1, 2.50, "\\u00e9"]}   ',
            '{"t":"日本 café \\"q\\""}'.encode("utf-8"),
            b'[1,2,3]',
            b'"just a string"',
            b'{}\r',
        ]
        # Blank and whitespace-only lines are skipped; no newline at the end.
        text = lines[0] + b"\n\n" + lines[1] + b"\n   \n" + b"\n".join(lines[2:])
        r = Replay("--file", self.write(text))
        try:
            with r.connect() as s:
                frames = read_all_frames(s)
            status, err = r.finish()
        finally:
            r.kill()
        self.assertEqual(frames, lines)
        self.assertEqual(status, 0)
        self.assertRegex(err.splitlines()[-1], SUMMARY_RE)
        self.assertEqual(SUMMARY_RE.match(err.splitlines()[-1]).group(1), "6")

    def test_loop_repeats_the_file_up_to_count(self):
        lines = [b'{"n":1}', b'{"n":2}', b'{"n":3}']
        r = Replay("--file", self.write(b"\n".join(lines) + b"\n"), "--loop", "--count", "8")
        try:
            with r.connect() as s:
                frames = read_all_frames(s)
            status, _ = r.finish()
        finally:
            r.kill()
        self.assertEqual(status, 0)
        self.assertEqual(frames, (lines * 3)[:8])

    def test_bad_files_are_refused_before_serving(self):
        d = tempfile.mkdtemp(prefix="qc-replay-")
        cases = [
            ('{"ok":1}\n\n{"a":1,}\n', 3, "trailing comma at line 1 column 8"),
            ('{"a":\n', 1, "EOF while parsing a value at line 1 column 5"),
            ('[1]\n[1 2]\n', 2, "expected `,` or `]` at line 1 column 4"),
            ('not json\n', 1, "expected ident at line 1 column 2"),
            ('{"a":"x\ty"}\n', 1, "control character (\\u0000-\\u001F) found while parsing a "
                                  "string at line 1 column 8"),
            ('{"a":1} {"b":2}\n', 1, "trailing characters at line 1 column 9"),
        ]
        for text, line, error in cases:
            with self.subTest(error=error):
                path = self.write(text)
                sock = os.path.join(d, "s.sock")
                status, out, err = run_replay("--socket", sock, "--file", path)
                self.assertEqual(status, 1)
                self.assertEqual(err, f"quillcast-replay: {path}:{line}: not JSON: {error}\n")
                self.assertFalse(os.path.exists(sock))
        unreadable = [
            (os.path.join(d, "missing.jsonl"), "No such file or directory (os error 2)"),
            (d, "Is a directory (os error 21)"),
        ]
        for path, error in unreadable:
            with self.subTest(path=path):
                status, _, err = run_replay("--socket", os.path.join(d, "s.sock"), "--file", path)
                self.assertEqual(status, 1)
                self.assertEqual(err, f"quillcast-replay: cannot read {path}: {error}\n")
        blank = self.write("\n  \n\n")
        status, _, err = run_replay("--socket", os.path.join(d, "s.sock"), "--file", blank)
        self.assertEqual(status, 1)
        self.assertEqual(err, f"quillcast-replay: {blank}: no events (every line is blank)\n")


class Synthetic(unittest.TestCase):
    def test_deterministic_for_a_seed(self):
        def without_time(frames):
            out = []
            for f in frames:
                doc = json.loads(f)
                del doc["time_us"]
                out.append(doc)
            return out
        a = without_time(synthetic_docs("--seed", "7", count=400))
        b = without_time(synthetic_docs("--seed", "7", "--synthetic", count=400))
        c = without_time(synthetic_docs("--seed", "8", count=400))
        self.assertEqual(len(a), 400)
        self.assertEqual(a, b)
        self.assertNotEqual(a, c)
        # The default seed is 1.
        self.assertEqual(without_time(synthetic_docs(count=50)),
                         without_time(synthetic_docs("--seed", "1", count=50)))

    def test_every_document_is_a_well_formed_event(self):
        n_events = 3000
        before = time.time_ns() // 1000
        frames = synthetic_docs("--seed", "3", count=n_events)
        after = time.time_ns() // 1000
        self.assertEqual(len(frames), n_events)
        kinds = {"create": 0, "update": 0, "delete": 0, "identity": 0, "account": 0}
        collections = set()
        record_sizes = []
        last_time = 0
        for n, raw in enumerate(frames):
            text = raw.decode("utf-8")
            doc = json.loads(text)
            # Compact JSON in the server's own member order.
            self.assertEqual(json.dumps(doc, ensure_ascii=False, separators=(",", ":")), text)
            self.assertEqual(list(doc)[:3], ["did", "time_us", "kind"])
            self.assertTrue(doc["did"].startswith("did:plc:"))
            self.assertIsInstance(doc["time_us"], int)
            self.assertTrue(before <= doc["time_us"] <= after, doc["time_us"])
            self.assertGreaterEqual(doc["time_us"], last_time)
            last_time = doc["time_us"]
            self.assertEqual(seq_of(doc), n)
            kind = doc["kind"]
            self.assertIn(kind, ("commit", "identity", "account"))
            self.assertEqual(list(doc), ["did", "time_us", "kind", kind])
            if kind == "commit":
                c = doc["commit"]
                op = c["operation"]
                kinds[op] += 1
                collections.add(c["collection"])
                self.assertEqual(c["rkey"], f"seq-{n}")
                if op == "delete":
                    self.assertEqual(list(c), ["rev", "operation", "collection", "rkey"])
                else:
                    self.assertEqual(list(c),
                                     ["rev", "operation", "collection", "rkey", "cid", "record"])
                    rec = c["record"]
                    self.assertEqual(rec["seq"], n)
                    self.assertEqual(rec["$type"], c["collection"])
                    self.assertEqual(list(rec), sorted(rec))
                    record_sizes.append(len(json.dumps(rec, ensure_ascii=False,
                                                       separators=(",", ":")).encode()))
            else:
                kinds[kind] += 1
                payload = doc[kind]
                self.assertEqual(payload["did"], doc["did"])
                self.assertIsInstance(payload["time"], str)
                if kind == "account":
                    self.assertIsInstance(payload["active"], bool)
                    self.assertEqual("status" in payload, not payload["active"])
        share = {k: v / n_events for k, v in kinds.items()}
        self.assertTrue(0.75 <= share["create"] + share["update"] <= 0.92, share)
        self.assertTrue(0.04 <= share["delete"] <= 0.12, share)
        self.assertGreater(kinds["update"], 0)
        self.assertGreater(kinds["identity"], 0)
        self.assertGreater(kinds["account"], 0)
        self.assertEqual(collections, {"app.example.feed.post", "app.example.feed.like",
                                       "app.example.feed.repost", "app.example.graph.follow",
                                       "app.example.actor.profile"})
        self.assertGreaterEqual(min(record_sizes), 100)
        self.assertLessEqual(max(record_sizes), 2048)
        self.assertGreater(max(record_sizes), 1500)
        # Text that exercises the encoder: non-ASCII and escaped characters.
        joined = b"\n".join(frames).decode("utf-8")
        for needle in ("日本語", "é", "🎉", '\\"', "\\n", "\\t", "\\\\"):
            self.assertIn(needle, joined)


class Serving(unittest.TestCase):
    def test_count_ends_after_the_last_frame(self):
        for args in (["--count", "5"], ["--count", "5", "--rate", "200"]):
            with self.subTest(args=args):
                r = Replay(*args)
                try:
                    with r.connect() as s:
                        frames = read_all_frames(s)
                    status, err = r.finish()
                finally:
                    r.kill()
                self.assertEqual(status, 0)
                self.assertEqual([seq_of(json.loads(f)) for f in frames], [0, 1, 2, 3, 4])
                self.assertEqual(SUMMARY_RE.match(err.splitlines()[-1]).group(1), "5")
                self.assertFalse(os.path.exists(r.path))

    def test_a_new_connection_goes_on_with_the_next_event(self):
        # Slow enough that the reader is gone before the next event is due:
        # the write of that event fails and it goes to the next connection.
        r = Replay("--rate", "10")
        try:
            seen = []
            for _ in range(3):
                with r.connect() as s:
                    seen.append([seq_of(json.loads(read_frame(s))) for _ in range(3)])
            status, err = r.stop(signal.SIGINT)
        finally:
            r.kill()
        self.assertEqual(seen, [[0, 1, 2], [3, 4, 5], [6, 7, 8]])
        self.assertEqual(status, 0)
        self.assertEqual(err.count("server connected"), 3)
        self.assertEqual(err.count("server disconnected: Broken pipe (os error 32)"), 2)
        self.assertGreaterEqual(int(SUMMARY_RE.match(err.splitlines()[-1]).group(1)), 9)

    def test_signals_end_a_flat_out_run_with_a_summary(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(sig=sig):
                r = Replay()
                try:
                    s = r.connect()
                    for _ in range(1000):
                        self.assertIsNotNone(read_frame(s))
                    status, err = r.stop(sig)
                    s.close()
                finally:
                    r.kill()
                self.assertEqual(status, 0)
                m = SUMMARY_RE.match(err.splitlines()[-1])
                self.assertIsNotNone(m, err)
                self.assertGreaterEqual(int(m.group(1)), 1000)
                self.assertFalse(os.path.exists(r.path))

    def test_socket_names(self):
        d = tempfile.mkdtemp(prefix="qc-replay-")
        stale = os.path.join(d, "stale.sock")
        old = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        old.bind(stale)
        old.close()  # leaves the socket file behind
        tag = f"qc-replay-test-{os.getpid()}"
        for path in (stale, "@" + tag, "\\0" + tag + "-b"):
            with self.subTest(path=path):
                r = Replay("--count", "2", socket_path=path)
                try:
                    with r.connect() as s:
                        frames = read_all_frames(s)
                    status, _ = r.finish()
                finally:
                    r.kill()
                self.assertEqual((status, len(frames)), (0, 2))

    def test_listen_and_argument_errors(self):
        d = tempfile.mkdtemp(prefix="qc-replay-")
        in_the_way = os.path.join(d, "regular-file")
        with open(in_the_way, "w") as f:
            f.write("keep me")
        cases = [
            (os.path.join(d, "no", "such", "dir.sock"), "No such file or directory (os error 2)"),
            (in_the_way, "Address already in use (os error 98)"),
        ]
        for path, error in cases:
            with self.subTest(path=path):
                status, _, err = run_replay("--socket", path, "--count", "1")
                self.assertEqual(status, 1)
                self.assertEqual(err, f"quillcast-replay: cannot listen on {path}: {error}\n")
        with open(in_the_way) as f:
            self.assertEqual(f.read(), "keep me")
        sock = os.path.join(d, "s.sock")
        usage = [
            [],
            ["--socket", sock, "--file", in_the_way, "--synthetic"],
            ["--socket", sock, "--loop"],
            ["--socket", sock, "--rate", "-1"],
            ["--socket", sock, "--count", "lots"],
        ]
        for args in usage:
            with self.subTest(args=args):
                status, _, err = run_replay(*args)
                self.assertEqual(status, 2, err)
                self.assertFalse(os.path.exists(sock))


if __name__ == "__main__":
    unittest.main()
