"""Command line and configuration errors, seen as a user sees them: exit
status, standard error, and nothing on standard output."""

import os
import tempfile
import unittest

from harness import run_server_once, write_config

USAGE = "Usage: quillcast-server --config <CONFIG>"


class CommandLine(unittest.TestCase):
    def test_help_and_version(self):
        status, out, err = run_server_once(["--help"])
        self.assertEqual(status, 0)
        self.assertEqual(err, "")
        self.assertTrue(out.startswith("quillcast server\n"), out)
        self.assertIn(USAGE, out)
        self.assertIn("--config <CONFIG>", out)
        self.assertIn("QUILLCAST_CONFIG", out)
        self.assertIn("Print help", out)
        self.assertIn("Print version", out)

        for flag in ("--version", "-V"):
            status, out, err = run_server_once([flag])
            self.assertEqual((status, out, err), (0, "quillcast-server 0.1.0\n", ""))

    def test_usage_errors_exit_2_before_anything(self):
        cases = [
            ([], {}),                                    # neither --config nor the variable
            (["--bogus"], {}),                           # unknown option
            (["--config"], {}),                          # missing value
            (["-c", "x.toml"], {}),                      # there is no short form
            (["--config", "a", "extra"], {}),            # no positionals
        ]
        for args, env in cases:
            with self.subTest(args=args):
                status, out, err = run_server_once(args, env)
                self.assertEqual(status, 2, err)
                self.assertEqual(out, "")
                self.assertIn(USAGE, err)
                self.assertIn("--help", err)

    def test_command_line_wins_over_environment(self):
        with tempfile.TemporaryDirectory() as d:
            missing_cli = os.path.join(d, "from-cli.toml")
            missing_env = os.path.join(d, "from-env.toml")
            status, _, err = run_server_once(["--config", missing_cli],
                                             {"QUILLCAST_CONFIG": missing_env})
            self.assertEqual(status, 1)
            self.assertIn(f"load config from {missing_cli}", err)
            status, _, err = run_server_once([f"--config={missing_cli}"])
            self.assertIn(f"load config from {missing_cli}", err)
            status, _, err = run_server_once([], {"QUILLCAST_CONFIG": missing_env})
            self.assertEqual(status, 1)
            self.assertIn(f"load config from {missing_env}", err)


class ConfigurationErrors(unittest.TestCase):
    def check(self, text_or_path, cause_fragment, is_path=False):
        with tempfile.TemporaryDirectory() as d:
            path = text_or_path if is_path else write_config(d, text_or_path)
            status, out, err = run_server_once(["--config", path])
            self.assertEqual(status, 1, err)
            self.assertEqual(out, "", "nothing may reach standard output")
            lines = err.split("\n")
            self.assertEqual(lines[0], f"Error: load config from {path}")
            self.assertEqual(lines[1:3], ["", "Caused by:"])
            cause = "\n".join(lines[3:])
            for line in lines[3:]:
                if line:
                    self.assertTrue(line.startswith("    "), repr(line))
            self.assertIn(cause_fragment, cause)
            return cause

    def test_missing_and_unreadable_files(self):
        with tempfile.TemporaryDirectory() as d:
            self.check(os.path.join(d, "nope.toml"), "No such file or directory (os error 2)",
                       is_path=True)
            self.check(d, "Is a directory (os error 21)", is_path=True)

    def test_decoding_errors(self):
        base = '[server]\nipc_socket_path = "/tmp/x.sock"\nws_bind = "127.0.0.1:1"\n'
        cases = [
            ("", "missing field `server`"),
            ('[server]\nipc_socket_path = "/x"\n', "missing field `ws_bind`"),
            ('[server]\nws_bind = "127.0.0.1:1"\n', "missing field `ipc_socket_path`"),
            (base + "max_subscribers = -1\n", "invalid value: integer `-1`, expected usize"),
            (base + 'max_subscribers = "10"\n', "invalid type: string \"10\", expected usize"),
            (base.replace('"/tmp/x.sock"', "5"), "expected path string"),
            (base.replace('"127.0.0.1:1"', "true"), "expected a string"),
            ("server = 5\n", "expected struct Server"),
            (base + "[logging]\nlevel = 3\n", "expected a string"),
            (base + "[server.metrics]\nbind = 1\n", "expected a string"),
            ("[server\n", "TOML parse error at line 1, column"),
            (base + 'ws_bind = "again"\n', "TOML parse error at line"),
        ]
        for text, fragment in cases:
            with self.subTest(text=text):
                self.check(text, fragment)

    def test_invalid_utf8(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "bad.toml")
            with open(path, "wb") as f:
                f.write(b'[server]\nipc_socket_path = "\xff"\n')
            self.check(path, "stream did not contain valid UTF-8", is_path=True)

    def test_absurd_bus_size_is_refused_before_start(self):
        with tempfile.TemporaryDirectory() as d:
            path = write_config(d, '[server]\nipc_socket_path = "/x"\nws_bind = "127.0.0.1:1"\n'
                                   'per_subscriber_buffer = 9223372036854775807\n')
            status, out, err = run_server_once(["--config", path])
            self.assertNotEqual(status, 0)
            self.assertEqual(out, "")
            self.assertIn("per_subscriber_buffer", err)


if __name__ == "__main__":
    unittest.main()
