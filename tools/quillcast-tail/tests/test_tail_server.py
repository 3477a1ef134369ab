"""The companion programs with the real server between them: quillcast-replay
serves a file of documents, quillcast-server publishes them, and
quillcast-tail prints what it receives, as text or decompressed."""

import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..",
                                "quillcast-server", "tests", "e2e"))
import harness  # noqa: E402

# Translator documents and what subscribers receive for them.
DOCS = [
    ('{"kind":"commit","time_us":1700000000000123,"did":"did:example:alice","extra":1,"commit":'
     '{"rkey":"r1","record":{"text":"hi","createdAt":"2024-01-01T00:00:00Z"},"operation":"create",'
     '"collection":"com.example.note","rev":"rev-7","cid":"cid-1"}}',
     '{"did":"did:example:alice","time_us":1700000000000123,"kind":"commit","commit":{"rev":"rev-7",'
     '"operation":"create","collection":"com.example.note","rkey":"r1","cid":"cid-1","record":'
     '{"createdAt":"2024-01-01T00:00:00Z","text":"hi"}}}'),
    # Not an event: the server logs it and skips it.
    ('{"did":"did:example:x","kind":"commit"}', None),
    ('{"did":"did:example:bob","time_us":1700000000000456,"kind":"account","account":{"seq":42,'
     '"did":"did:example:bob","time":"2024-01-01T00:00:01Z","active":false,"status":"deactivated"}}',
     None),
    ('{"did":"did:example:carol","time_us":1700000000000789,"kind":"identity","identity":{"seq":43,'
     '"did":"did:example:carol","time":"2024-01-01T00:00:02Z"}}', None),
    ('{"did":"did:example:alice","time_us":1700000000000999,"kind":"commit","commit":{"rev":"rev-8",'
     '"operation":"delete","collection":"com.example.note","rkey":"r1","cid":null,"record":null}}',
     '{"did":"did:example:alice","time_us":1700000000000999,"kind":"commit","commit":{"rev":"rev-8",'
     '"operation":"delete","collection":"com.example.note","rkey":"r1"}}'),
]
EXPECTED = [out if out is not None else doc for doc, out in DOCS
            if doc != '{"did":"did:example:x","kind":"commit"}']


class ThroughTheServer(unittest.TestCase):
    def test_replayed_file_reaches_tail_as_text_and_compressed(self):
        d = tempfile.mkdtemp(prefix="qc-tools-")
        ipc = os.path.join(d, "translator.sock")
        ws_port, metrics_port = harness.free_port(), harness.free_port()
        server = harness.Server(harness.basic_config(ipc, ws_port, metrics_port))
        tails, replay = [], None
        try:
            harness.wait_http(metrics_port)
            url = f"ws://127.0.0.1:{ws_port}/subscribe"
            runs = [
                ["--count", "4"],
                ["--count", "4", "--compress"],
                ["--count", "2", "--collection", "com.example.note", "--compress"],
                ["--count", "1", "--did", "did:example:carol"],
            ]
            for args in runs:
                tails.append(subprocess.Popen([harness.TAIL, "--url", url, *args],
                                              stdout=subprocess.PIPE, stderr=subprocess.PIPE))
            # Subscribers get only what is published after they joined.
            harness.wait_until(lambda: harness.metric(
                harness.metrics(metrics_port), "quillcast_server_subscribers_connected")
                == len(runs))
            events = os.path.join(d, "events.jsonl")
            with open(events, "w", encoding="utf-8") as f:
                f.write("\n".join(doc for doc, _ in DOCS) + "\n")
            replay = subprocess.Popen([harness.REPLAY, "--socket", ipc, "--file", events, "--hold"],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            outputs = []
            for p in tails:
                out, err = p.communicate(timeout=30)
                outputs.append((p.returncode, out.decode("utf-8").splitlines(), err.decode()))
        finally:
            for p in tails:
                if p.poll() is None:
                    p.kill()
                    p.wait()
            if replay is not None:
                replay.terminate()
                replay.wait(timeout=10)
            server.stop()
        self.assertEqual(outputs[0], (0, EXPECTED, ""))
        self.assertEqual(outputs[1], (0, EXPECTED, ""))
        self.assertEqual(outputs[2], (0, [EXPECTED[0], EXPECTED[3]], ""))
        self.assertEqual(outputs[3], (0, [EXPECTED[2]], ""))


if __name__ == "__main__":
    unittest.main()
