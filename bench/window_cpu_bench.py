#!/usr/bin/env python3
"""Memory and CPU of the installer window per view, and during a download.

Starts the installer executable (under the X display it is given) against a
loopback server of its own and samples /proc over a fixed span of each
phase:

  slides    the feed request hangs: the carousel and the waiting view
  download  an archive delivered at a fixed rate (the bar, the speed text)
  error     the feed is missing: the idle error view

For each phase it prints the CPU of the groups (the page: the web processes;
the shell: the installer process with the window, the bridge and the
downloads; other: the network process and 7z), in per cent of one core, and
then every process on its own: resident memory (RSS), its proportional share
(PSS: pages shared between processes counted once in the sum), both read at
the end of the span, and its CPU. Web processes are numbered in the order
they started ("web 1" is the page's). The load average of the machine is
printed with each phase.

Run by bench/run-window-bench (which provides the display). Not a test: it
asserts nothing.
"""
import argparse
import hashlib
import base64
import http.server
import os
import signal
import socketserver
import subprocess
import sys
import tempfile
import threading
import time

TICKS = os.sysconf("SC_CLK_TCK")


class Release:
    def __init__(self, size, rate):
        self.archive = os.urandom(size)
        self.rate = rate
        digest = base64.b64encode(hashlib.sha512(self.archive).digest()).decode()
        self.feed = (
            "version: 1.0.0\nfiles:\n  - url: Olvenna-1.0.0.zip\n"
            f"    sha512: {digest}\n    size: {size}\ncomponments: []\n"
        ).encode()


def make_handler(release):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def send(self, status, body, kind="application/octet-stream"):
            self.send_response(status)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(body)

        def do_HEAD(self):
            self.do_GET()

        def do_GET(self):
            path = self.path.split("?")[0]
            if path == "/hang/latest-mac.yml":
                time.sleep(3600)
            elif path == "/slow/latest-mac.yml":
                self.send(200, release.feed, "text/yaml")
            elif path == "/slow/Olvenna-1.0.0.zip":
                self.stream(release)
            elif path == "/track":
                self.send(200, b"<html><body>tracked</body></html>", "text/html")
            else:
                self.send(404, b"missing", "text/plain")

        def stream(self, release):
            data = release.archive
            start, end = 0, len(data) - 1
            ranged = self.headers.get("Range", "")
            if ranged.startswith("bytes="):
                first, _, last = ranged[6:].partition("-")
                start = int(first or 0)
                end = int(last) if last else end
                self.send_response(206)
                self.send_header("Content-Range", f"bytes {start}-{end}/{len(data)}")
            else:
                self.send_response(200)
            self.send_header("Content-Length", str(end - start + 1))
            self.end_headers()
            if self.command == "HEAD":
                return
            chunk = max(1, release.rate // 20)
            try:
                for at in range(start, end + 1, chunk):
                    self.wfile.write(data[at:min(at + chunk, end + 1)])
                    time.sleep(0.05)
            except (BrokenPipeError, ConnectionResetError):
                pass

    return Handler


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            children.setdefault(int(fields[1]), []).append(int(entry))
        except OSError:
            continue
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        todo.extend(children.get(p, []))
    return found


def cpu_ticks(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            text = f.read()
        name = text[text.index("(") + 1:text.rindex(")")]
        fields = text.rsplit(")", 1)[1].split()
        return name, int(fields[11]) + int(fields[12])
    except (OSError, ValueError):
        return None, 0


def group_of(name):
    if name is None or name.startswith(("WebKitNetworkP", "7z")):
        return "other"
    return "page" if name.startswith("WebKitWebProces") else "shell"


def memory_kib(pid):
    """(RSS, PSS) in KiB; zeros for a process that is gone."""
    rss = pss = 0
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1])
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    pss = int(line.split()[1])
    except OSError:
        pass
    return rss, pss


def label_of(pid, root, name, web_order):
    if pid == root:
        return "installer"
    if name and name.startswith("WebKitWebProces"):
        return f"web {web_order.index(pid) + 1}"
    if name and name.startswith("WebKitNetworkP"):
        return "network"
    return name or str(pid)


def sample(pid, seconds):
    """CPU per group (per cent of one core) and each process's memory and
    CPU over `seconds`."""
    def snapshot():
        ticks = {}
        for p in descendants(pid):
            name, t = cpu_ticks(p)
            ticks[p] = (name, t)
        return ticks

    before = snapshot()
    t0 = time.monotonic()
    time.sleep(seconds)
    after = snapshot()
    elapsed = time.monotonic() - t0
    groups = {}
    processes = []
    web_order = sorted(p for p, (name, _) in after.items() if name and name.startswith("WebKitWebProces"))
    for p, (name, t) in after.items():
        if name is None:
            continue
        cpu = 100.0 * (t - before.get(p, (name, 0))[1]) / TICKS / elapsed
        groups[group_of(name)] = groups.get(group_of(name), 0.0) + cpu
        rss, pss = memory_kib(p)
        processes.append((label_of(p, pid, name, web_order), rss, pss, cpu))
    processes.sort(key=lambda item: (item[0] != "installer", item[0]))
    return groups, processes


def wait_for(log_path, text, limit):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        with open(log_path, errors="replace") as f:
            if text in f.read():
                return True
        time.sleep(0.05)
    return False


def run_phase(args, port, name, feed, ready, settle, env_extra=None):
    home = tempfile.mkdtemp(prefix="window-bench-")
    log_path = os.path.join(home, "out.log")
    env = dict(os.environ)
    env.update({
        "HOME": home, "XDG_DATA_HOME": f"{home}/data", "XDG_STATE_HOME": f"{home}/state",
        "XDG_CACHE_HOME": f"{home}/cache", "XDG_CONFIG_HOME": f"{home}/config",
        "FEED_URL": f"http://127.0.0.1:{port}{feed}", "TRACE_URL": f"http://127.0.0.1:{port}/track",
        "LANGUAGE": "en", "LC_ALL": "C.UTF-8", "HTTPS_PROXY": "http://127.0.0.1:9",
    })
    env.update(env_extra or {})
    with open(log_path, "w") as log:
        proc = subprocess.Popen([args.exe, "--debug"], stdout=log, stderr=subprocess.STDOUT, env=env,
                                start_new_session=True)
    try:
        if not wait_for(log_path, ready, 60):
            print(f"{name}: '{ready}' never came (see {log_path})", file=sys.stderr)
            return None
        time.sleep(settle)
        return sample(proc.pid, args.seconds)
    finally:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--exe", required=True, help="the installer executable")
    parser.add_argument("--seconds", type=float, default=10.0, help="span sampled per phase")
    parser.add_argument("--rate", type=int, default=4_000_000, help="download rate, bytes per second")
    parser.add_argument("--label", default="", help="a name for the build measured")
    args = parser.parse_args()

    release = Release(size=int(args.rate * (args.seconds + 15)), rate=args.rate)
    server = Server(("127.0.0.1", 0), make_handler(release))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    port = server.server_address[1]

    phases = [
        ("slides", "/hang/latest-mac.yml", "window main shown", 2.0),
        ("download", "/slow/latest-mac.yml", "state=Downloading", 2.0),
        ("error", "/missing/latest-mac.yml", "state=error", 2.0),
    ]
    print(f"# window memory and CPU {args.label} ({args.seconds:.0f} s per phase; CPU in per cent of one core,"
          " memory in MB of 10^6 bytes)")
    for name, feed, ready, settle in phases:
        load = os.getloadavg()
        result = run_phase(args, port, name, feed, ready, settle)
        if result is None:
            continue
        groups, processes = result
        line = "  ".join(f"{g} {groups.get(g, 0.0):5.1f} %" for g in ("page", "shell", "other"))
        print(f"{name:9s} {line}   (load {load[0]:.1f} {load[1]:.1f} {load[2]:.1f})", flush=True)
        for label, rss, pss, cpu in processes:
            print(f"{name:9s}   {label:10s} RSS {rss * 1.024 / 1000:6.1f}  PSS {pss * 1.024 / 1000:6.1f}"
                  f"  CPU {cpu:5.1f} %", flush=True)
        total_rss = sum(item[1] for item in processes) * 1.024 / 1000
        total_pss = sum(item[2] for item in processes) * 1.024 / 1000
        total_cpu = sum(item[3] for item in processes)
        print(f"{name:9s}   {'all':10s} RSS {total_rss:6.1f}  PSS {total_pss:6.1f}  CPU {total_cpu:5.1f} %",
              flush=True)
    server.shutdown()


if __name__ == "__main__":
    main()
