"""Start-up, logging, the metrics listener and shutdown of the built server."""

import json
import os
import re
import socket
import tempfile
import unittest

from harness import (LINE_RE, Server, basic_config, fields_of, free_port, http_get, metric,
                     metrics, wait_http)


def config(ws_port=None, metrics_port=None, logging="", ipc=None):
    ipc = ipc or os.path.join(tempfile.mkdtemp(), "absent.sock")
    return basic_config(ipc, ws_port or free_port(), metrics_port or free_port(), logging=logging), ipc


class StartAndStop(unittest.TestCase):
    def test_start_line_text_and_sigint(self):
        ws_port, m_port = free_port(), free_port()
        text, ipc = config(ws_port, m_port)
        srv = Server(text)
        try:
            _, line = srv.wait_line("quillcast-server starting")
            m = LINE_RE.match(line)
            self.assertIsNotNone(m, line)
            self.assertEqual(m.group(2), " INFO")
            self.assertEqual(m.group(3), "quillcast_server")
            self.assertEqual(m.group(4), f"quillcast-server starting ipc={ipc} "
                                         f"ws_bind=127.0.0.1:{ws_port} dict_available=true")
            self.assertEqual(srv.lines.index(line), 0, "the start line comes first")
            wait_http(m_port)
            srv.wait_line(f"metrics endpoint listening bind=127.0.0.1:{m_port}")
            self.assertEqual(srv.sigint(), 0)
            self.assertTrue(srv.lines[-1].endswith("quillcast_server: SIGINT received, shutting down"),
                            srv.lines[-1])
        finally:
            srv.stop()

    def test_json_lines(self):
        ws_port = free_port()
        m_port = free_port()
        text, ipc = config(ws_port, m_port, logging='[logging]\nformat = "json"\n')
        srv = Server(text)
        try:
            srv.wait_ready(ws_port, m_port)
            srv.wait_line("metrics endpoint listening")
            srv.wait_line("WS server listening")
            self.assertEqual(srv.sigint(), 0)
            first = json.loads(srv.lines[0])
            self.assertEqual(list(first), ["timestamp", "level", "fields", "target"])
            self.assertRegex(first["timestamp"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z$")
            self.assertEqual(first["level"], "INFO")
            self.assertEqual(first["target"], "quillcast_server")
            self.assertEqual(list(first["fields"].items()),
                             [("message", "quillcast-server starting"), ("ipc", ipc),
                              ("ws_bind", f"127.0.0.1:{ws_port}"), ("dict_available", True)])
            last = json.loads(srv.lines[-1])
            self.assertEqual(last["fields"], {"message": "SIGINT received, shutting down"})
            for line in srv.lines:
                self.assertNotIn("\x1b", line)
                json.loads(line)
        finally:
            srv.stop()

    def test_format_is_case_sensitive_and_styling_follows_no_color(self):
        text, _ = config(logging='[logging]\nformat = "JSON"\n')
        for no_color, styled in ((True, False), (False, True)):
            with self.subTest(no_color=no_color):
                srv = Server(text, no_color=no_color)
                try:
                    _, line = srv.wait_line("quillcast-server starting")
                    self.assertFalse(line.startswith("{"))
                    self.assertEqual("\x1b[" in line, styled, repr(line))
                    if not styled:
                        self.assertRegex(line, LINE_RE)
                finally:
                    srv.stop()
        srv = Server(text, env={"NO_COLOR": ""}, no_color=False)
        try:
            _, line = srv.wait_line("quillcast-server starting")
            self.assertIn("\x1b[", line, "an empty NO_COLOR leaves styling on")
        finally:
            srv.stop()


class LevelFilter(unittest.TestCase):
    def run_with(self, logging, env=None):
        ws_port, m_port = free_port(), free_port()
        text, _ = config(ws_port, m_port, logging=logging)
        srv = Server(text, env=env)
        try:
            srv.wait_ready(ws_port, m_port)
            self.assertEqual(srv.sigint(), 0)
            return srv
        finally:
            srv.stop()

    def test_levels(self):
        srv = self.run_with('[logging]\nlevel = "warn"\n')
        self.assertEqual(srv.count("quillcast-server starting"), 0)
        srv = self.run_with('[logging]\nlevel = "info,bogus=verbose"\n')
        self.assertEqual(srv.count("quillcast-server starting"), 1)
        self.assertEqual(srv.stderr_text.count("ignoring `bogus=verbose`: "), 1, srv.stderr_text)
        srv = self.run_with('[logging]\nlevel = "quillcast_server=warn,quillcast_server::ipc_client=info"\n')
        self.assertEqual(srv.count("quillcast-server starting"), 0)
        self.assertEqual(srv.count("metrics endpoint listening"), 0)

    def test_override_variable(self):
        srv = self.run_with("", env={"QUILLCAST_LOG": "error"})
        self.assertEqual(srv.count("quillcast-server starting"), 0)
        # A value that does not parse as a whole leaves `level` in charge.
        srv = self.run_with('[logging]\nlevel = "info"\n', env={"QUILLCAST_LOG": "error,=,,nonsense=??"})
        self.assertEqual(srv.count("quillcast-server starting"), 1)


class MetricsListener(unittest.TestCase):
    def test_exposition_and_routes(self):
        m_port = free_port()
        text, _ = config(metrics_port=m_port)
        srv = Server(text)
        try:
            status, headers, body = wait_http(m_port)
            self.assertEqual(status, 200)
            self.assertEqual(headers["content-type"], "text/plain; version=0.0.4")
            values = metrics(m_port)
            # Nothing has touched the subscriber metrics yet.
            self.assertFalse([k for k in values if k[0].startswith("quillcast_server_subscriber")], values)
            self.assertIn(b"# HELP quillcast_server_translator_connected 1 if the translator UDS is attached, else 0\n", body)
            self.assertEqual(metric(values, "quillcast_server_translator_connected"), 0)

            status, headers, body = http_get(m_port, "/metrics", method="HEAD")
            self.assertEqual((status, body), (200, b""))
            for method in ("POST", "PUT", "DELETE"):
                status, headers, body = http_get(m_port, "/metrics", method=method)
                self.assertEqual((status, headers.get("allow"), body), (405, "GET,HEAD", b""))
            for path in ("/metrics/", "/", "/health", "/subscribe"):
                status, _, body = http_get(m_port, path)
                self.assertEqual((status, body), (404, b""), path)
        finally:
            srv.stop()

    def test_occupied_address_ends_the_server(self):
        with socket.socket() as blocker:
            blocker.bind(("127.0.0.1", 0))
            blocker.listen()
            port = blocker.getsockname()[1]
            text, _ = config(metrics_port=port)
            srv = Server(text)
            try:
                self.assertEqual(srv.wait_exit(15), 0)
                errors = [l for l in srv.lines if "task exited with error" in l]
                self.assertEqual(len(errors), 1, srv.lines)
                self.assertEqual(fields_of(errors[0]),
                                 {"task": "metrics", "err": "Address already in use (os error 98)"})
                self.assertRegex(errors[0], r"ERROR quillcast_server: task exited with error task=\"metrics\" ")
            finally:
                srv.stop()

    def test_unresolvable_address(self):
        text, ipc = config()
        text = text.replace('\nbind = "127.0.0.1:', '\nbind = "no-such-host.invalid:')
        srv = Server(text)
        try:
            self.assertEqual(srv.wait_exit(30), 0)
            _, line = srv.wait_line("task exited with error")
            self.assertEqual(fields_of(line)["task"], "metrics")
        finally:
            srv.stop()


if __name__ == "__main__":
    unittest.main()
