"""quillcast-tail against a small WebSocket server written with the Python
websockets library: what it prints, how it asks, how it decodes compressed
messages with the built-in dictionary, and how it ends."""

import asyncio
import http
import os
import subprocess
import sys
import threading
import unittest
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..",
                                "quillcast-server", "tests", "e2e"))
import harness  # noqa: E402

import websockets  # noqa: E402
import zstandard  # noqa: E402

DICT_ID = 1612007021


def compressor():
    with open(harness.DICTIONARY, "rb") as f:
        d = zstandard.ZstdCompressionDict(f.read())
    # As the server makes them: level 3, dictionary ID in the header, no
    # checksum, no content size.
    return zstandard.ZstdCompressor(level=3, dict_data=d, write_content_size=False,
                                    write_checksum=False, write_dict_id=True)


class Fixture:
    """A WebSocket server on a free port that records each request target and
    either refuses the handshake or sends the given messages, then closes the
    connection (close=True) or keeps it open."""

    def __init__(self, messages=(), refuse=None, close=True):
        self.targets = []
        self.messages = list(messages)
        self.refuse = refuse
        self.close = close
        self.loop = asyncio.new_event_loop()
        ready = threading.Event()
        self.thread = threading.Thread(target=self._run, args=(ready,), daemon=True)
        self.thread.start()
        ready.wait(10)
        self.url = f"ws://127.0.0.1:{self.port}/subscribe"

    def _run(self, ready):
        asyncio.set_event_loop(self.loop)

        async def process_request(path, headers):
            self.targets.append(path)
            return self.refuse

        async def handler(ws):
            for m in self.messages:
                await ws.send(m)
            if self.close:
                await ws.close()
            else:
                await ws.wait_closed()

        self.server = self.loop.run_until_complete(
            websockets.serve(handler, "127.0.0.1", 0, process_request=process_request))
        self.port = self.server.sockets[0].getsockname()[1]
        ready.set()
        self.loop.run_forever()

    def stop(self):
        async def shutdown():
            self.server.close()
            await self.server.wait_closed()
        asyncio.run_coroutine_threadsafe(shutdown(), self.loop).result(10)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(10)
        self.loop.close()

    def query(self):
        return urllib.parse.parse_qs(urllib.parse.urlsplit(self.targets[0]).query,
                                     keep_blank_values=True)


def tail(*args, timeout=20):
    p = subprocess.run([harness.TAIL, *args], capture_output=True, timeout=timeout)
    return p.returncode, p.stdout.decode("utf-8"), p.stderr.decode("utf-8")


EVENTS = [
    '{"did":"did:example:alice","time_us":1,"kind":"commit","commit":{"rev":"r","operation":'
    '"create","collection":"app.example.feed.post","rkey":"k","record":{"text":"héllo \\"q\\" 日本"}}}',
    '{"did":"did:example:bob","time_us":2,"kind":"account","account":{"seq":42,"did":'
    '"did:example:bob","time":"2024-01-01T00:00:01Z","active":false,"status":"deactivated"}}',
    '{"did":"did:example:carol","time_us":3,"kind":"identity","identity":{"seq":43,"did":'
    '"did:example:carol","time":"2024-01-01T00:00:02Z"}}',
]


class Delivery(unittest.TestCase):
    def test_text_messages_are_printed_one_per_line(self):
        fx = Fixture(EVENTS, close=False)
        try:
            status, out, err = tail("--url", fx.url, "--count", "3")
        finally:
            fx.stop()
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(out, "".join(e + "\n" for e in EVENTS))

    def test_compressed_messages_are_decoded_with_the_dictionary(self):
        c = compressor()
        frames = [c.compress(e.encode("utf-8")) for e in EVENTS]
        for f in frames:
            params = zstandard.get_frame_parameters(f)
            self.assertEqual(params.dict_id, DICT_ID)
            self.assertFalse(params.has_checksum)
        # Text and binary messages may be mixed; each binary one stands alone.
        fx = Fixture([frames[0], EVENTS[1], frames[2], frames[0]], close=False)
        try:
            status, out, err = tail("--url", fx.url, "--compress", "--count", "4")
        finally:
            fx.stop()
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(out.splitlines(), [EVENTS[0], EVENTS[1], EVENTS[2], EVENTS[0]])

    def test_a_large_compressed_message_is_decoded_whole(self):
        # Much larger than any first guess of the output size.
        big = ('{"did":"did:example:a","time_us":1,"kind":"commit","commit":{"rev":"r",'
               '"operation":"create","collection":"c","rkey":"k","record":{"text":"'
               + "abc" * 300000 + '"}}}')
        fx = Fixture([compressor().compress(big.encode())], close=False)
        try:
            status, out, err = tail("--url", fx.url, "--count", "1")
        finally:
            fx.stop()
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(out, big + "\n")

    def test_the_query_carries_filters_and_compression(self):
        cases = [
            ([], {}),
            (["--compress"], {"compress": ["true"]}),
            (["--collection", "a.b", "--collection", "c.d", "--did", "did:plc:x y,z"],
             {"wantedCollections": ["a.b", "c.d"], "wantedDids": ["did:plc:x y,z"]}),
            (["--did", "did:é", "--compress", "--collection", "app.example.feed.post"],
             {"wantedCollections": ["app.example.feed.post"], "wantedDids": ["did:é"],
              "compress": ["true"]}),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                fx = Fixture([EVENTS[0]], close=False)
                try:
                    status, _, err = tail("--url", fx.url, "--count", "1", *args)
                finally:
                    fx.stop()
                self.assertEqual((status, err), (0, ""))
                self.assertEqual(urllib.parse.urlsplit(fx.targets[0]).path, "/subscribe")
                self.assertEqual(fx.query(), expected)

    def test_a_query_in_the_url_is_kept(self):
        fx = Fixture([EVENTS[0]], close=False)
        try:
            status, _, err = tail("--url", fx.url + "?cursor=5", "--collection", "x.y",
                                  "--count", "1")
        finally:
            fx.stop()
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(fx.query(), {"cursor": ["5"], "wantedCollections": ["x.y"]})


class Endings(unittest.TestCase):
    def test_refused_handshake_shows_status_and_body(self):
        cases = [
            (http.HTTPStatus.BAD_REQUEST, b"Failed to deserialize query string: unsupported value",
             "HTTP 400: Failed to deserialize query string: unsupported value"),
            (http.HTTPStatus.SERVICE_UNAVAILABLE, b"at subscriber capacity",
             "HTTP 503: at subscriber capacity"),
            (http.HTTPStatus.NOT_FOUND, b"", "HTTP 404: "),
        ]
        for code, body, shown in cases:
            with self.subTest(code=code):
                fx = Fixture(refuse=(code, [("content-type", "text/plain; charset=utf-8")], body))
                try:
                    status, out, err = tail("--url", fx.url)
                finally:
                    fx.stop()
                self.assertEqual(status, 1)
                self.assertEqual(out, "")
                self.assertEqual(err, f"quillcast-tail: server refused the subscription: {shown}\n")

    def test_server_close(self):
        # Closed before --count is reached: an error; no --count: the same.
        for args in ([], ["--count", "5"]):
            with self.subTest(args=args):
                fx = Fixture(EVENTS[:2], close=True)
                try:
                    status, out, err = tail("--url", fx.url, *args)
                finally:
                    fx.stop()
                self.assertEqual(status, 1)
                self.assertEqual(out.splitlines(), EVENTS[:2])
                self.assertEqual(err, "quillcast-tail: server closed the connection\n")
        # Closed right after the last wanted event: success.
        fx = Fixture(EVENTS[:2], close=True)
        try:
            status, out, err = tail("--url", fx.url, "--count", "2")
        finally:
            fx.stop()
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(out.splitlines(), EVENTS[:2])

    def test_undecodable_binary_messages(self):
        good = compressor().compress(EVENTS[0].encode())
        cases = [
            (b"not a zstd frame at all", "Unknown frame descriptor"),
            (good[:-3], "truncated frame"),
            (good + good, "data after the end of the frame"),
        ]
        for message, why in cases:
            with self.subTest(why=why):
                fx = Fixture([EVENTS[1], message], close=False)
                try:
                    status, out, err = tail("--url", fx.url, "--compress")
                finally:
                    fx.stop()
                self.assertEqual(status, 1)
                self.assertEqual(out, EVENTS[1] + "\n")
                self.assertEqual(err, f"quillcast-tail: cannot decompress a message: {why}\n")

    def test_connection_failures_and_bad_arguments(self):
        port = harness.free_port()
        status, out, err = tail("--url", f"ws://127.0.0.1:{port}/subscribe")
        self.assertEqual((status, out), (1, ""))
        self.assertEqual(err, f"quillcast-tail: cannot connect to 127.0.0.1:{port}: "
                              "Connection refused (os error 111)\n")
        for url in ("http://127.0.0.1:1/subscribe", "ws://", "ws://[::1/x"):
            with self.subTest(url=url):
                status, _, err = tail("--url", url)
                self.assertEqual(status, 2)
                self.assertIn("invalid URL", err)
        status, _, err = tail("--count", "many")
        self.assertEqual(status, 2)


if __name__ == "__main__":
    unittest.main()
