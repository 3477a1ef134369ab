#!/usr/bin/python3
"""Runs quillcast-server under load and prints one table row per scenario.

For each scenario: a config in a temporary directory, the stand-in translator
(quillcast-replay, synthetic events) and the server, then the load client
(quillcast-loadclient) with the scenario's subscribers. The server is pinned
to core 0 and the translator and load client to core 1 (except in the
"unpinned" scenario). The measured window is the load client's; the server's
CPU time and memory are read from /proc over that same window.

    bench/run.py                  every scenario, full length
    bench/run.py --quick          every scenario, short (a smoke check)
    bench/run.py text-1000-flat   one scenario (several names may be given)

These are figures, not tests: nothing here fails on a number.
"""

import argparse
import json
import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

from prometheus_client.parser import text_string_to_metric_families

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CLK_TCK = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")

# name: subscribers per class, translator rate (0 = as fast as the server
# takes events), pinned or not, seconds of the measured window (full, quick).
SCENARIOS = {
    "text-1000-flat": dict(classes={"text": 1000}, rate=0, pinned=True, duration=(20, 3)),
    "text-1000-50eps": dict(classes={"text": 1000}, rate=50, pinned=True, duration=(20, 3)),
    "compressed-200-flat": dict(classes={"compressed": 200}, rate=0, pinned=True, duration=(20, 3)),
    "filtered-2000-200eps": dict(classes={"collection-filtered": 1000, "did-filtered": 1000}, rate=200,
                                 pinned=True, duration=(20, 3)),
    "idle-10000": dict(classes={"idle": 10000}, rate=100, pinned=True, duration=(10, 2)),
    "unpinned": dict(classes={"text": 1000}, rate=0, pinned=False, duration=(20, 3)),
}


def log(msg):
    print(f"run.py: {msg}", file=sys.stderr, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def proc_cpu_s(pid):
    """utime + stime of a process, in seconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # fields[0] is the state (field 3); utime and stime are fields 14 and 15.
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def proc_runq_wait_s(pid):
    """Time the process's threads spent runnable but waiting for a core."""
    total = 0
    try:
        for tid in os.listdir(f"/proc/{pid}/task"):
            try:
                with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                    total += int(f.read().split()[1])
            except (OSError, IndexError, ValueError):
                pass
    except OSError:
        pass
    return total / 1e9


def core_times():
    """(busy, total) jiffies per core, from /proc/stat."""
    out = {}
    with open("/proc/stat") as f:
        for line in f:
            m = re.match(r"cpu(\d+) (.*)", line)
            if m:
                v = [int(x) for x in m.group(2).split()]
                idle = v[3] + v[4]  # idle + iowait
                out[int(m.group(1))] = (sum(v[:8]) - idle, sum(v[:8]))
    return out


def core_busy(t0, t1):
    return {c: (t1[c][0] - t0[c][0]) / max(1, t1[c][1] - t0[c][1]) for c in t1 if c in t0}


def proc_status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def scrape(port):
    """The server's metrics, parsed with the Prometheus text parser."""
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=5) as r:
        text = r.read().decode()
    out = {}
    for fam in text_string_to_metric_families(text):
        for s in fam.samples:
            key = s.name + "".join(f"{{{k}={v}}}" for k, v in sorted(s.labels.items()))
            out[key] = s.value
    return out


def wait_for(pred, timeout, what, step=0.05):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            if pred():
                return True
        except (OSError, ValueError):
            pass
        time.sleep(step)
    raise RuntimeError(f"timed out waiting for {what}")


class Proc:
    """A child process with its output in a file."""

    def __init__(self, name, argv, workdir, cpus=None):
        self.name = name
        self.log_path = os.path.join(workdir, name + ".log")
        self.log_file = open(self.log_path, "wb")
        if cpus is not None:
            argv = ["taskset", "-c", cpus] + argv
        self.p = subprocess.Popen(argv, stdout=self.log_file, stderr=subprocess.STDOUT,
                                  stdin=subprocess.DEVNULL)

    @property
    def pid(self):
        return self.p.pid

    def alive(self):
        return self.p.poll() is None

    def stop(self, sig=signal.SIGINT, grace=10):
        if self.alive():
            self.p.send_signal(sig)
            try:
                self.p.wait(grace)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()
        self.log_file.close()

    def tail(self, n=15):
        try:
            with open(self.log_path, "rb") as f:
                return b"".join(f.readlines()[-n:]).decode(errors="replace")
        except OSError:
            return ""


def find_bins(build_dir):
    names = ["quillcast-server", "quillcast-replay", "quillcast-loadclient"]
    paths = {n: os.path.join(build_dir, "bin", n) for n in names}
    missing = [p for p in paths.values() if not os.access(p, os.X_OK)]
    if missing:
        sys.exit("run.py: missing " + ", ".join(missing) + "\n(build them: see bench/README.md)")
    return paths


def run_scenario(name, scenario, args, bins):
    duration = args.duration or scenario["duration"][1 if args.quick else 0]
    rate = scenario["rate"] if args.rate is None else args.rate
    pinned = scenario["pinned"]
    total = sum(scenario["classes"].values())
    work = tempfile.mkdtemp(prefix=f"quillcast-bench-{name}-")
    ws_port, metrics_port = free_port(), free_port()
    sock = os.path.join(work, "translator.sock")
    with open(os.path.join(work, "quillcast.toml"), "w") as f:
        f.write(f"""[server]
ipc_socket_path = "{sock}"
ws_bind = "127.0.0.1:{ws_port}"
max_subscribers = {total + 100}
per_subscriber_buffer = {args.buffer}

[server.metrics]
bind = "127.0.0.1:{metrics_port}"

[logging]
level = "warn"
""")
    server_cpus, load_cpus = ("0", "1") if pinned else (None, None)
    procs = []
    client = None
    perf = None
    row = dict(scenario=name, rate=rate, pinned=pinned, subscribers=total, window_s=None)
    try:
        # The translator first, so that the server attaches at its first try.
        replay_argv = [bins["quillcast-replay"], "--socket", sock, "--synthetic", "--seed", str(args.seed)]
        if rate:
            replay_argv += ["--rate", str(rate)]
        replay = Proc("replay", replay_argv, work, load_cpus)
        procs.append(replay)
        wait_for(lambda: os.path.exists(sock), 10, "the translator socket")
        server = Proc("server", [bins["quillcast-server"], "--config", os.path.join(work, "quillcast.toml")],
                      work, server_cpus)
        procs.append(server)
        wait_for(lambda: scrape(metrics_port).get("quillcast_server_translator_connected") == 1, 30,
                 "the server to attach to the translator")
        rss_before = proc_status_kib(server.pid, "VmRSS")

        client_argv = [bins["quillcast-loadclient"], "--port", str(ws_port), "--duration", str(duration),
                       "--seed", str(args.seed), "--threads", str(args.client_threads),
                       "--linger", "--start-timeout", "30" if set(scenario["classes"]) != {"idle"} else "0"]
        for cls, n in scenario["classes"].items():
            client_argv += [f"--{cls}", str(n)]
        if args.no_verify:
            client_argv.append("--no-verify")
        if total > 20000:
            client_argv += ["--source-addrs", str(min(254, total // 20000 + 1))]
        if load_cpus is not None:
            client_argv = ["taskset", "-c", load_cpus] + client_argv
        client = subprocess.Popen(client_argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  stdin=subprocess.PIPE, text=True)
        client_err = []
        threading.Thread(target=lambda: client_err.extend(client.stderr), daemon=True).start()

        marks = {}
        summary = None
        for line in client.stdout:
            try:
                msg = json.loads(line)
            except ValueError:
                continue
            ev = msg.get("event")
            if ev == "connected":
                marks["connected"] = msg
                # Every subscriber counted by the server before the window opens.
                want = msg["connected"]
                try:
                    wait_for(lambda: scrape(metrics_port).get("quillcast_server_subscribers_connected", -1) >= want,
                             30, "the subscribers gauge")
                except RuntimeError as e:
                    log(f"{name}: {e}")
            elif ev == "window-start":
                marks["t0"] = time.monotonic()
                marks["server_cpu0"] = proc_cpu_s(server.pid)
                marks["server_wait0"] = proc_runq_wait_s(server.pid)
                marks["cores0"] = core_times()
                marks["replay_cpu0"] = proc_cpu_s(replay.pid)
                marks["metrics0"] = scrape(metrics_port)
                if args.perf:
                    os.makedirs(args.perf, exist_ok=True)
                    perf_path = os.path.join(os.path.abspath(args.perf), f"{name}.perf.data")
                    perf = subprocess.Popen(["perf", "record", "-q", "-F", "999", "-g", "-p", str(server.pid),
                                             "-o", perf_path], stdin=subprocess.DEVNULL,
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            elif ev == "window-end":
                marks["t1"] = time.monotonic()
                marks["server_cpu1"] = proc_cpu_s(server.pid)
                marks["server_wait1"] = proc_runq_wait_s(server.pid)
                marks["cores1"] = core_times()
                marks["replay_cpu1"] = proc_cpu_s(replay.pid)
                marks["metrics1"] = scrape(metrics_port)
                marks["rss_kib"] = proc_status_kib(server.pid, "VmRSS")
                marks["hwm_kib"] = proc_status_kib(server.pid, "VmHWM")
                if perf is not None:
                    perf.send_signal(signal.SIGINT)
                    perf.wait(30)
                    log(f"{name}: profile of the server: perf report -i {perf_path}")
            elif ev == "summary":
                summary = msg
                client.stdin.close()  # figures taken: the load client may close its connections
        client.wait(60)
        if summary is None:
            raise RuntimeError("the load client gave no summary:\n" + "".join(client_err[-15:]))
        if not server.alive():
            raise RuntimeError("the server ended during the run:\n" + server.tail())

        window = marks["t1"] - marks["t0"]
        server_cpu = marks["server_cpu1"] - marks["server_cpu0"]
        replay_cpu = marks["replay_cpu1"] - marks["replay_cpu0"]
        tot = summary["total"]
        msgs = tot["msgs"]
        m0, m1 = marks["metrics0"], marks["metrics1"]
        sent = sum(v for k, v in m1.items() if k.startswith("quillcast_server_events_sent_total")) - \
            sum(v for k, v in m0.items() if k.startswith("quillcast_server_events_sent_total"))
        dropouts = {re.sub(r".*reason=([a-z_]+).*", r"\1", k): int(v) for k, v in m1.items()
                    if k.startswith("quillcast_server_subscriber_dropouts_total") and v}
        row.update(
            window_s=round(window, 3),
            msgs_per_s=msgs / summary["window_s"] if summary["window_s"] else 0,
            server_sent_per_s=sent / window if window else 0,
            server_cpu_s=round(server_cpu, 3),
            server_util=server_cpu / window if window else 0,
            server_wait=(marks["server_wait1"] - marks["server_wait0"]) / window if window else 0,
            core_busy=core_busy(marks["cores0"], marks["cores1"]),
            client_util=summary["client_cpu"],
            replay_util=replay_cpu / window if window else 0,
            cpu_s_per_million=(server_cpu / (msgs / 1e6)) if msgs else None,
            p50_ms=tot["p50_us"] / 1000, p99_ms=tot["p99_us"] / 1000,
            lost=tot["lost"], reordered=tot["reordered"] + tot["duplicated"],
            mismatched=tot["mismatched"], undecodable=tot["undecodable"], unexpected=tot["unexpected"],
            verified=tot["verified"], bad_frames=tot["bad_frames"] + tot["bad_zstd_head"],
            failed=tot["failed"], closed_by_server=tot["closed_by_server"], dropouts=dropouts,
            hwm_kib=marks["hwm_kib"], rss_kib=marks["rss_kib"], rss_before_kib=rss_before,
            rss_per_conn_kib=(marks["rss_kib"] - rss_before) / max(1, tot["connected"]),
            connect_s=marks.get("connected", {}).get("seconds"),
            client_stderr=[l.rstrip() for l in client_err[:8]],
            client=summary,
        )
        row["bound"] = bound_of(row)
        return row
    finally:
        if perf is not None and perf.poll() is None:
            perf.send_signal(signal.SIGINT)
            perf.wait(30)
        if client is not None and client.poll() is None:
            client.terminate()
            try:
                client.wait(10)
            except subprocess.TimeoutExpired:
                client.kill()
                client.wait()
        for p in reversed(procs):
            p.stop(signal.SIGINT if p.name == "server" else signal.SIGTERM)
        if args.keep:
            log(f"{name}: files kept in {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)


def bound_of(r):
    """Which side limited the run: a core at (nearly) full use is the bound.

    A core that is full while our processes used much less of it was taken
    by other processes on the machine: the figures are then not the
    server's own, and the row says so.
    """
    server, client, replay = r["server_util"], r["client_util"], r["replay_util"]
    busy = r["core_busy"]
    if r["client"]["total"]["msgs"] == 0:
        return f"n/a: nothing delivered (server {server:.0%} of a core)"
    if r["pinned"]:
        core0, core1 = busy.get(0, 0), busy.get(1, 0)
        if server >= 0.9:
            return f"server ({server:.0%} of core 0)"
        if core0 >= 0.9 and core0 - server >= 0.1:
            return f"server, starved (other processes took {core0 - server:.0%} of core 0)"
        if client + replay >= 0.9:
            who = "load client" if client >= replay else "translator"
            return f"{who} (core 1: client {client:.0%}, translator {replay:.0%})"
        if core1 >= 0.9 and core1 - client - replay >= 0.1:
            return f"load client, starved (other processes took {core1 - client - replay:.0%} of core 1)"
        return f"rate (server {server:.0%}, core 1 {client + replay:.0%})"
    ours = server + client + replay
    allbusy = sum(busy.values())
    if ours >= 1.8:
        parts = sorted([("server", server), ("load client", client), ("translator", replay)], key=lambda x: -x[1])
        return "both cores: " + ", ".join(f"{n} {u:.0%}" for n, u in parts)
    if allbusy >= 1.8 and allbusy - ours >= 0.2:
        return f"starved (other processes took {allbusy - ours:.0%} of the two cores)"
    return f"rate (server {server:.0%}, client {client:.0%})"


def fmt_rate(v):
    return f"{v / 1e6:.2f}M" if v >= 1e6 else f"{v / 1e3:.1f}k"


def print_table(rows):
    head = ["scenario", "msgs/s", "CPU-s/M", "p50 ms", "p99 ms", "lost/reord", "peak RSS", "RSS/conn", "bound"]
    lines = []
    for r in rows:
        if "error" in r:
            lines.append([r["scenario"], "-", "-", "-", "-", "-", "-", "-", "error: " + r["error"].splitlines()[0]])
            continue
        cps = r["cpu_s_per_million"]
        lines.append([
            r["scenario"],
            fmt_rate(r["msgs_per_s"]),
            f"{cps:.2f}" if cps is not None else "-",
            f"{r['p50_ms']:.2f}", f"{r['p99_ms']:.2f}",
            f"{r['lost']}/{r['reordered']}",
            f"{r['hwm_kib'] / 1024:.0f} MiB",
            f"{r['rss_per_conn_kib']:.2f} KiB",
            r["bound"],
        ])
    widths = [max(len(str(x)) for x in col) for col in zip(head, *lines)]
    out = [" | ".join(str(c).ljust(w) for c, w in zip(head, widths))]
    out.append("-+-".join("-" * w for w in widths))
    out += [" | ".join(str(c).ljust(w) for c, w in zip(line, widths)) for line in lines]
    print("\n".join(out))
    notes = []
    for r in rows:
        if "error" in r:
            notes.append(f"{r['scenario']}: {r['error']}")
            continue
        bad = {k: r[k] for k in ("mismatched", "undecodable", "unexpected", "bad_frames", "failed",
                                 "closed_by_server") if r[k]}
        if bad or r["dropouts"]:
            notes.append(f"{r['scenario']}: {bad} server dropouts {r['dropouts']}")
            notes += [f"  {l}" for l in r["client_stderr"]]
        notes.append(f"{r['scenario']}: window {r['window_s']} s, server CPU {r['server_cpu_s']} s "
                     f"({r['server_util']:.0%}; its threads waited {r['server_wait']:.0%} for a core; cores busy "
                     f"{', '.join(f'{c}: {b:.0%}' for c, b in sorted(r['core_busy'].items()))}), load client {r['client_util']:.0%}, translator "
                     f"{r['replay_util']:.0%}, server counted {fmt_rate(r['server_sent_per_s'])} msgs/s, "
                     f"{r['verified']} messages checked byte for byte, connect {r['connect_s']} s "
                     f"({r['client']['total']['retried']} handshakes retried)")
    by_name = {r["scenario"]: r for r in rows if "error" not in r}
    if "unpinned" in by_name and "text-1000-flat" in by_name and by_name["text-1000-flat"]["msgs_per_s"]:
        ratio = by_name["unpinned"]["msgs_per_s"] / by_name["text-1000-flat"]["msgs_per_s"]
        notes.append(f"unpinned vs text-1000-flat (same load, both cores vs one): {ratio:.2f}x the messages/s")
    if notes:
        print()
        print("\n".join(notes))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("scenarios", nargs="*", metavar="SCENARIO", help="one of: " + ", ".join(SCENARIOS))
    ap.add_argument("--quick", action="store_true", help="short runs of every scenario (a smoke check)")
    ap.add_argument("--build-dir", default=os.environ.get("QUILLCAST_BUILD_DIR", os.path.join(REPO, "build")),
                    help="where bin/ holds the server, the translator and the load client")
    ap.add_argument("--duration", type=float, help="seconds of each measured window (overrides the scenario)")
    ap.add_argument("--rate", type=float, help="translator events/s for every scenario (0: flat out)")
    ap.add_argument("--buffer", type=int, default=1000, help="per_subscriber_buffer of the server (default 1000)")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--client-threads", type=int, default=1, help="load client event loops (default 1)")
    ap.add_argument("--no-verify", action="store_true", help="load client skips the byte checks")
    ap.add_argument("--json", metavar="FILE", help="also write every result as JSON")
    ap.add_argument("--perf", metavar="DIR", help="record the server with perf during each window into DIR")
    ap.add_argument("--keep", action="store_true", help="keep each scenario's directory (config, logs)")
    args = ap.parse_args()

    names = args.scenarios or list(SCENARIOS)
    unknown = [n for n in names if n not in SCENARIOS]
    if unknown:
        ap.error("unknown scenario " + ", ".join(unknown) + "; known: " + ", ".join(SCENARIOS))
    if os.cpu_count() < 2:
        log("fewer than 2 cores: pinned scenarios share one core")
    bins = find_bins(args.build_dir)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    need = max(sum(s["classes"].values()) for n, s in SCENARIOS.items() if n in names) + 1000
    if hard < need:
        log(f"open-file limit {hard} is below {need}: raise it (ulimit -Hn) or expect failed connections")

    rows = []
    for n in names:
        log(f"{n}: running")
        try:
            rows.append(run_scenario(n, SCENARIOS[n], args, bins))
        except Exception as e:  # one broken scenario must not hide the others' figures
            rows.append(dict(scenario=n, error=str(e)))
        r = rows[-1]
        log(f"{n}: " + (r["error"].splitlines()[0] if "error" in r else
                        f"{fmt_rate(r['msgs_per_s'])} msgs/s, bound: {r['bound']}"))
    print_table(rows)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(rows, f, indent=1)


if __name__ == "__main__":
    main()
