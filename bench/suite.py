#!/usr/bin/env python3
"""The benchmark suite behind bench/run.

Each figure of the server is measured beside its baseline in the same
invocation, the sides alternating round by round (the order rotates), and the
table gives the median of each side and their ratio. Every process started
here is remembered by its pid and stopped by it; every target is 127.0.0.1;
every loop is bounded in count and every wait in time. A step that fails
prints its reason on stderr and leaves "n/a" in its row: the suite itself
always ends with status 0.
"""

import argparse
import csv
import hashlib
import http.client
import os
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time
import traceback
from pathlib import Path

MiB = 1024 * 1024
GiB = 1024 * MiB

# Rounds per side; each round runs every side once, in rotating order.
ROUNDS_BIG = 5          # 1 GiB upload
ROUNDS_HUGE = 3         # 4 GiB upload
ROUNDS_MANY = 5         # 1,000 x 4 KiB
ROUNDS_PARALLEL = 5     # 16 x 64 MiB
ROUNDS_INVENTORY = 3    # GET /report vs md5sum
ROUNDS_WRK = 3          # wrk runs of 5 s
ROUNDS_STALL = 2        # 200 requests each, idle and with 1,000 stalled sockets

# FILEDROP_BENCH_ROUNDS=N runs every measure N times instead (1 for a quick look).
if os.environ.get("FILEDROP_BENCH_ROUNDS", "").isdigit() and int(os.environ["FILEDROP_BENCH_ROUNDS"]) > 0:
    ROUNDS_BIG = ROUNDS_HUGE = ROUNDS_MANY = ROUNDS_PARALLEL = ROUNDS_INVENTORY = ROUNDS_WRK = ROUNDS_STALL = \
        int(os.environ["FILEDROP_BENCH_ROUNDS"])

STALLED_SOCKETS = 1000
MANY_CONNECTIONS = 2048  # keep-alive connections open at once (6d, 6e)
LATENCY_REQUESTS = 200
PARALLEL_CLIENTS = 16
HELD_UPLOADS = 500      # bodies of 8 x 1 MiB held open before their final delimiter
HELD_PARTS = 8
MANY_PARTS = 10_000     # 1 KiB parts in one request
ROUNDS_STOP = 3         # SIGTERM with 16 x 64 MiB uploads in flight

# Upper bounds for waits, so that nothing here can hang.
START_TIMEOUT_S = 20
UPLOAD_TIMEOUT_S = 300
COMMAND_TIMEOUT_S = 300
STOP_TIMEOUT_S = 10

# The cores this process may run on (its affinity mask, as taskset sets it),
# for every baseline's parallelism and for nginx's workers.
CPUS = len(os.sched_getaffinity(0)) or 1
MASK = sorted(os.sched_getaffinity(0))

# The inventory at scale (rows 5c-5f): folders x files of 4 KiB.
SCALE_FOLDERS = 500
SCALE_FILES_PER_FOLDER = 1000
SCALE_PARTS = 5           # the 500 folders in 5 parts of 100: one part is the 100,000-file store
CONCURRENT_REPORTS = 8    # GET /report at once over one part


def log(message):
    print(message, file=sys.stderr, flush=True)


# ---------------------------------------------------------------- processes

class Processes:
    """Every long-running process started by the suite, stopped by pid."""

    def __init__(self):
        self.running = {}

    def start(self, name, argv, **kwargs):
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, **kwargs)
        self.running[proc.pid] = (name, proc)
        return proc

    def stop(self, proc, sig=signal.SIGTERM):
        if proc is None or proc.pid not in self.running:
            return None
        del self.running[proc.pid]
        if proc.poll() is None:
            try:
                os.kill(proc.pid, sig)
            except ProcessLookupError:
                pass
            try:
                proc.wait(timeout=STOP_TIMEOUT_S)
            except subprocess.TimeoutExpired:
                os.kill(proc.pid, signal.SIGKILL)
                proc.wait(timeout=STOP_TIMEOUT_S)
        return proc.returncode

    def stop_all(self):
        for _, proc in list(self.running.values()):
            self.stop(proc)


PROCS = Processes()


def run(argv, timeout=COMMAND_TIMEOUT_S, **kwargs):
    """Runs a short command to its end; raises on a non-zero status."""
    if "input" not in kwargs:
        kwargs["stdin"] = subprocess.DEVNULL
    result = subprocess.run(argv, timeout=timeout, capture_output=True, **kwargs)
    if result.returncode != 0:
        raise RuntimeError(f"{argv[0]} exited {result.returncode}: "
                           f"{result.stderr.decode(errors='replace').strip()[:500]}")
    return result


def wait_for_banner(out_path, proc, pattern):
    deadline = time.monotonic() + START_TIMEOUT_S
    while time.monotonic() < deadline:
        text = out_path.read_text(errors="replace") if out_path.exists() else ""
        match = re.search(pattern, text)
        if match:
            return int(match.group(1))
        if proc.poll() is not None:
            raise RuntimeError(f"{out_path.parent.name}: exited {proc.returncode} before its banner")
        time.sleep(0.02)
    raise RuntimeError(f"{out_path.parent.name}: no banner within {START_TIMEOUT_S} s")


def on_cores(cores):
    """The argv prefix that runs a command on the given cores only."""
    return ["taskset", "-c", ",".join(str(core) for core in cores)] if cores else []


def start_filedrop(binary, workdir, target_dir="drop", cores=None):
    workdir.mkdir(parents=True, exist_ok=True)
    (workdir / "config.ini").write_text(
        f"[settings]\ntarget_dir = {target_dir}\nport = 0\nlog_file = events.log\n")
    out = workdir / "stdout.txt"
    # Access lines go to a file: a pipe nobody reads would stall the server.
    with open(out, "wb") as stdout, open(workdir / "stderr.txt", "wb") as stderr:
        proc = PROCS.start("filedrop", on_cores(cores) + [str(binary)], cwd=workdir,
                           stdout=stdout, stderr=stderr)
    port = wait_for_banner(out, proc, r"http://127\.0\.0\.1:(\d+)/")
    return proc, port


def start_peer(node, server_mjs, workdir):
    workdir.mkdir(parents=True, exist_ok=True)
    out = workdir / "stdout.txt"
    env = dict(os.environ, PEER_TARGET_DIR="drop", PEER_PORT="0")
    with open(out, "wb") as stdout, open(workdir / "stderr.txt", "wb") as stderr:
        proc = PROCS.start("peer", [node, str(server_mjs)], cwd=workdir, env=env,
                           stdout=stdout, stderr=stderr)
    port = wait_for_banner(out, proc, r"peer serving http://127\.0\.0\.1:(\d+)/")
    return proc, port


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_listening(port, proc):
    deadline = time.monotonic() + START_TIMEOUT_S
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"exited {proc.returncode} before listening on {port}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.02)
    raise RuntimeError(f"nothing listening on {port} within {START_TIMEOUT_S} s")


def proc_status_kib(pid, key):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"{key} missing in /proc/{pid}/status")


class RssSampler:
    """Polls VmRSS of a process every few milliseconds, keeps the maximum."""

    def __init__(self, pid, interval_s=0.005):
        self.pid, self.interval_s, self.max_kib = pid, interval_s, 0
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._poll, daemon=True)

    def _poll(self):
        while not self.done.is_set():
            try:
                self.max_kib = max(self.max_kib, proc_status_kib(self.pid, "VmRSS"))
            except (OSError, RuntimeError):
                return
            self.done.wait(self.interval_s)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.done.set()
        self.thread.join(timeout=STOP_TIMEOUT_S)


# ---------------------------------------------------------------- data

def write_random(path, size, seed_block):
    """Writes `size` bytes: the random block repeated, each copy tagged by its index."""
    with open(path, "wb") as out:
        index = 0
        while size > 0:
            block = index.to_bytes(8, "little") + seed_block[8:]
            out.write(block[:size])
            size -= min(size, len(block))
            index += 1


def md5_file(path):
    digest = hashlib.md5()
    with open(path, "rb") as source:
        while chunk := source.read(4 * MiB):
            digest.update(chunk)
    return digest.hexdigest()


def multipart_body(parts, boundary):
    pieces = []
    for name, content in parts:
        pieces.append(f"--{boundary}\r\nContent-Disposition: form-data; name=\"files\"; "
                      f"filename=\"{name}\"\r\nContent-Type: application/octet-stream\r\n\r\n"
                      .encode())
        pieces.append(content)
        pieces.append(b"\r\n")
    pieces.append(f"--{boundary}--\r\n".encode())
    return b"".join(pieces)


# ---------------------------------------------------------------- measures

def curl_upload(port, form_args, response_path, timeout=UPLOAD_TIMEOUT_S):
    """One POST /upload with curl; returns (wall seconds, response text)."""
    argv = ["curl", "-sS", "-o", str(response_path), "-w", "%{http_code}",
            *form_args, f"http://127.0.0.1:{port}/upload"]
    start = time.perf_counter()
    result = run(argv, timeout=timeout)
    wall = time.perf_counter() - start
    status = result.stdout.decode().strip()
    if status != "200":
        raise RuntimeError(f"POST /upload on {port} answered {status}")
    return wall, response_path.read_text(errors="replace")


def expect_success(text, md5_hash, count):
    found = text.count(f"MD5={md5_hash})")
    if found != count:
        raise RuntimeError(f"expected {count} SUCCESS lines with MD5={md5_hash}, found {found}: "
                           f"{text[:300]}")


def physical_chain(source, dest, expected_md5):
    """The same bytes through a loopback socket into a file, then md5sum of it."""
    port = free_port()
    receiver = PROCS.start("socat-receiver", [
        "socat", "-u", "-b", "262144",
        f"TCP-LISTEN:{port},bind=127.0.0.1,reuseaddr",
        f"OPEN:{dest},creat,trunc,wronly"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(0.1)
        start = time.perf_counter()
        run(["socat", "-u", "-b", "262144", f"OPEN:{source},rdonly",
             f"TCP:127.0.0.1:{port},retry=200,interval=0.01"], timeout=UPLOAD_TIMEOUT_S)
        receiver.wait(timeout=UPLOAD_TIMEOUT_S)
        digest = run(["md5sum", str(dest)]).stdout.decode().split()[0]
        wall = time.perf_counter() - start
    finally:
        PROCS.stop(receiver)
    if receiver.returncode != 0:
        raise RuntimeError(f"socat receiver exited {receiver.returncode}")
    if digest != expected_md5:
        raise RuntimeError(f"chain digest {digest} != {expected_md5}")
    return wall


def md5sum_wall(path, expected_md5):
    """md5sum alone over `path`, read from the page cache (read once untimed first)."""
    subprocess.run(["cat", str(path)], stdout=subprocess.DEVNULL, timeout=COMMAND_TIMEOUT_S)
    start = time.perf_counter()
    digest = run(["md5sum", str(path)]).stdout.decode().split()[0]
    wall = time.perf_counter() - start
    if digest != expected_md5:
        raise RuntimeError(f"md5sum gave {digest}, not {expected_md5}")
    return wall


def dd_synced_wall(source, dest):
    """`dd conv=fdatasync` of `source` into `dest`: the same bytes written and put on the
    store's disk, its own floor for a synced upload."""
    start = time.perf_counter()
    run(["dd", f"if={source}", f"of={dest}", "bs=1M", "conv=fdatasync", "status=none"],
        timeout=UPLOAD_TIMEOUT_S)
    wall = time.perf_counter() - start
    dest.unlink()
    return wall


def floor_row(table, row_id, measure, medians):
    """A row of filedrop's wall against the larger of md5sum alone and dd conv=fdatasync."""
    floors = [medians.get("md5sum"), medians.get("dd")]
    floor = max(f for f in floors if f is not None) if any(f is not None for f in floors) else None
    which = "md5sum" if floor is not None and floor == medians.get("md5sum") else "dd fdatasync"
    note = ""
    if floor is not None:
        note = (f"md5sum alone {medians.get('md5sum') or 0:.3f} s, dd conv=fdatasync "
                f"{medians.get('dd') or 0:.3f} s")
    table.add(row_id, measure, "s", medians["filedrop"], f"max(md5sum, dd): {which}", floor,
              goal=1.05, note=note)


def rotate(sides, round_index):
    shift = round_index % len(sides)
    return sides[shift:] + sides[:shift]


def settle_disk(*paths):
    """Untimed, before a measure that writes: old copies gone, no dirty pages left,
    so that no side pays for the write-back of another."""
    for path in paths:
        if path.is_dir():
            shutil.rmtree(path, ignore_errors=True)
        elif path.exists():
            path.unlink()
    subprocess.run(["sync"], timeout=COMMAND_TIMEOUT_S)


def alternate(sides, rounds, before=None):
    """Runs every side once per round in rotating order; returns medians by name.
    `before`, when given, runs untimed before every single measure."""
    samples = {name: [] for name, _ in sides}
    failures = {name: None for name, _ in sides}
    for round_index in range(rounds):
        for name, measure in rotate(sides, round_index):
            if failures[name] is not None:
                continue
            try:
                if before:
                    before()
                samples[name].append(measure())
            except Exception as error:  # one side failing leaves the others going
                failures[name] = error
                log(f"  {name}: failed: {error}")
    medians = {}
    for name, values in samples.items():
        medians[name] = statistics.median(values) if values and failures[name] is None else None
        if values:
            log(f"  {name}: " + " ".join(f"{v:.4g}" for v in values))
    return medians


def wrk_rps(url, threads=4, connections=64, duration_s=5, headers=()):
    extra = [arg for header in headers for arg in ("-H", header)]
    result = run(["wrk", f"-t{threads}", f"-c{connections}", f"-d{duration_s}s", *extra, url],
                 timeout=duration_s + 60)
    text = result.stdout.decode()
    if "Non-2xx" in text or "Socket errors" in text:
        bad = re.findall(r"(Non-2xx or 3xx responses: \d+|Socket errors:.*)", text)
        raise RuntimeError(f"wrk {url}: {'; '.join(bad)}")
    match = re.search(r"Requests/sec:\s+([\d.]+)", text)
    if not match:
        raise RuntimeError(f"wrk {url}: no Requests/sec in output")
    return float(match.group(1))


def get_latencies_ms(port, count):
    """`count` sequential GET / on fresh connections; returns latencies and failures."""
    latencies, failures = [], 0
    for _ in range(count):
        start = time.perf_counter()
        try:
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
            conn.request("GET", "/")
            response = conn.getresponse()
            response.read()
            conn.close()
            if response.status != 200:
                failures += 1
                continue
        except OSError:
            failures += 1
            continue
        latencies.append((time.perf_counter() - start) * 1000)
    return latencies, failures


def open_stalled(port, count):
    """Opens sockets that each send half a request and then say nothing."""
    sockets = []
    deadline = time.monotonic() + 30
    for _ in range(count):
        if time.monotonic() > deadline:
            break
        try:
            stalled = socket.create_connection(("127.0.0.1", port), timeout=2)
            stalled.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n")
            sockets.append(stalled)
        except OSError:
            break
    return sockets


def still_open(sockets):
    alive = 0
    for stalled in sockets:
        stalled.setblocking(False)
        try:
            if stalled.recv(1, socket.MSG_PEEK) == b"":
                continue
            alive += 1  # the server answered something: open, but not stalled
        except BlockingIOError:
            alive += 1
        except OSError:
            pass
    return alive


def unread_bytes(port):
    """Bytes that reached the server's side of its connections on `port` and are not read yet."""
    total = 0
    with open("/proc/net/tcp") as tcp:
        next(tcp)
        for line in tcp:
            fields = line.split()
            if int(fields[1].split(":")[1], 16) == port:
                total += int(fields[4].split(":")[1], 16)
    return total


def wait_all_read(port, timeout):
    """Until the server has read everything sent to it (twice in a row, 0.3 s apart)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if unread_bytes(port) == 0:
            time.sleep(0.3)
            if unread_bytes(port) == 0:
                return
        time.sleep(0.05)
    raise RuntimeError(f"the server on {port} did not read what was sent within {timeout} s")


def raw_upload_head(port, content_length):
    return (f"POST /upload HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n"
            f"Content-Type: multipart/form-data; boundary=XyZ\r\n"
            f"Content-Length: {content_length}\r\n\r\n").encode()


def raw_part(name, content):
    return (f'--XyZ\r\nContent-Disposition: form-data; name="files"; filename="{name}"\r\n\r\n'
            .encode() + content + b"\r\n")


def open_descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def percentile(values, fraction):
    ordered = sorted(values)
    index = min(len(ordered) - 1, max(0, round(fraction * (len(ordered) - 1))))
    return ordered[index]


# ---------------------------------------------------------------- the suite

class Table:
    def __init__(self):
        self.rows = []

    def add(self, row_id, measure, unit, value, baseline, baseline_value,
            better="lower", goal=None, note=""):
        ratio = None
        if value is not None and baseline_value:
            ratio = value / baseline_value
        met = ""
        if goal is not None and ratio is not None:
            met = "yes" if (ratio <= goal if better == "lower" else ratio >= goal) else "NO"
        goal_text = "" if goal is None else ("<= " if better == "lower" else ">= ") + f"{goal:g}"
        self.rows.append(dict(id=row_id, measure=measure, unit=unit, filedrop=value,
                              baseline=baseline, baseline_value=baseline_value, ratio=ratio,
                              better=better, goal=goal_text, met=met, note=note))

    @staticmethod
    def fmt(value):
        if value is None:
            return "n/a"
        if abs(value) >= 1000:
            return f"{value:,.0f}"
        if abs(value) >= 100:
            return f"{value:.1f}"
        if abs(value) >= 10:
            return f"{value:.2f}"
        return f"{value:.3f}"

    def print(self):
        # Row 10 after row 9: by the number, then the letter.
        self.rows.sort(key=lambda r: (int(re.match(r"\d+", r["id"]).group()), r["id"]))
        head = ["#", "measure", "unit", "filedrop", "baseline", "baseline value", "ratio", "goal", "met"]
        lines = [[r["id"], r["measure"], r["unit"], self.fmt(r["filedrop"]), r["baseline"],
                  self.fmt(r["baseline_value"]),
                  "n/a" if r["ratio"] is None else f"{r['ratio']:.3f}", r["goal"], r["met"]]
                 for r in self.rows]
        widths = [max(len(str(x)) for x in column) for column in zip(head, *lines)]
        def show(cells):
            print("  ".join(str(c).ljust(w) for c, w in zip(cells, widths)).rstrip())
        show(head)
        show(["-" * w for w in widths])
        for cells in lines:
            show(cells)
        for r in self.rows:
            if r["note"]:
                print(f"  {r['id']}: {r['note']}")

    def write_csv(self, path):
        with open(path, "w", newline="") as out:
            writer = csv.writer(out)
            writer.writerow(["id", "measure", "unit", "filedrop", "baseline", "baseline_value",
                             "ratio", "better", "goal", "met", "note"])
            for r in self.rows:
                writer.writerow([r["id"], r["measure"], r["unit"],
                                 "n/a" if r["filedrop"] is None else f"{r['filedrop']:.6g}",
                                 r["baseline"],
                                 "n/a" if r["baseline_value"] is None else f"{r['baseline_value']:.6g}",
                                 "n/a" if r["ratio"] is None else f"{r['ratio']:.4f}",
                                 r["better"], r["goal"], r["met"], r["note"]])

    def plot(self, out_dir):
        data = out_dir / "ratios.dat"
        ratios = [r["ratio"] for r in self.rows if r["ratio"]]
        floor = min([0.1] + [value / 2 for value in ratios])
        with open(data, "w") as out:
            for index, r in enumerate(self.rows):
                goal = r["goal"].split()[-1] if r["goal"] else "NaN"
                ratio = "NaN" if r["ratio"] is None else f"{r['ratio']:.4f}"
                colour = 0x4477AA if r["better"] == "lower" else 0x228833
                out.write(f'{index} "{r["id"]}" {ratio} {goal} {colour}\n')
        script = f"""
set terminal pngcairo size 1200,600 font "sans,10"
set output "{out_dir / 'ratios.png'}"
set title "filedrop / baseline, medians of alternating rounds (blue: lower is better, green: higher is better)"
set style fill solid 0.7 border -1
set boxwidth 0.6
set grid ytics
set logscale y 10
set yrange [{floor:.4g}:*]
set ylabel "ratio (log scale)"
set key top left
plot "{data}" using 1:3:5:xtic(2) with boxes lc rgb variable notitle, \\
     "{data}" using 1:4 with points pt 7 ps 1.5 lc rgb "#cc3311" title "goal", \\
     1 with lines dt 2 lc rgb "#444444" title "1.0"
"""
        run(["gnuplot"], input=script.encode())


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--binary", required=True, type=Path)
    parser.add_argument("--peer", required=True, type=Path, help="peer-fastify/server.mjs")
    parser.add_argument("--node", default=shutil.which("node") or "node")
    parser.add_argument("--tmp", required=True, type=Path, help="scratch dir on the same disk")
    parser.add_argument("--out", required=True, type=Path, help="dir for results.csv, ratios.png")
    parser.add_argument("--steps", default="",
                        help="comma-separated words: only the steps whose title holds one run")
    args = parser.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    args.out.mkdir(parents=True, exist_ok=True)
    tmp = args.tmp
    table = Table()
    have = {tool: shutil.which(tool) is not None
            for tool in ("curl", "socat", "md5sum", "wrk", "nginx", "gnuplot")}
    have["peer"] = (args.peer.parent / "node_modules").is_dir() and shutil.which(args.node) is not None
    for tool, ok in have.items():
        if not ok:
            log(f"bench: {tool} is missing: its rows are n/a")

    wanted_steps = [w.strip() for w in args.steps.split(",") if w.strip()]

    def step(title, body):
        if wanted_steps and not any(w in title for w in wanted_steps):
            return
        log(f"== {title}")
        started = time.monotonic()
        try:
            body()
        except Exception as error:
            log(f"  step failed: {error}")
            traceback.print_exc(file=sys.stderr)
        log(f"  ({time.monotonic() - started:.1f} s)")

    seed_block = os.urandom(64 * MiB)
    mid = tmp / "mid.bin"
    big = tmp / "big.bin"
    write_random(mid, 64 * MiB, seed_block)
    write_random(big, GiB, seed_block)
    mid_md5, big_md5 = md5_file(mid), md5_file(big)

    fd_proc, fd_port = start_filedrop(args.binary, tmp / "filedrop")
    fd_drop = tmp / "filedrop" / "drop"
    peer_proc = peer_port = None
    if have["peer"]:
        try:
            peer_proc, peer_port = start_peer(args.node, args.peer, tmp / "peer")
        except Exception as error:
            log(f"bench: peer did not start: {error}")
    peer_drop = tmp / "peer" / "drop"

    def clear_stores():
        for store in (fd_drop, peer_drop):
            shutil.rmtree(store, ignore_errors=True)

    # 1 and 2: one 1 GiB upload.
    def big_upload():
        sampler_max = [0]

        def filedrop_side():
            with RssSampler(fd_proc.pid) as sampler:
                wall, text = curl_upload(fd_port, ["-F", f"files=@{big}"], tmp / "resp-fd.html")
            sampler_max[0] = max(sampler_max[0], sampler.max_kib)
            expect_success(text, big_md5, 1)
            return wall

        def peer_side():
            wall, text = curl_upload(peer_port, ["-F", f"files=@{big}"], tmp / "resp-peer.html")
            expect_success(text, big_md5, 1)
            return wall

        chain_dest = tmp / "chain" / "big.bin"
        chain_dest.parent.mkdir(exist_ok=True)
        sides = [("filedrop", filedrop_side)]
        if have["socat"]:
            sides.append(("chain", lambda: physical_chain(big, chain_dest, big_md5)))
        if peer_port:
            sides.append(("fastify", peer_side))
        sides.append(("md5sum", lambda: md5sum_wall(big, big_md5)))
        sides.append(("dd", lambda: dd_synced_wall(big, tmp / "dd.bin")))
        medians = alternate(sides, ROUNDS_BIG,
                            before=lambda: settle_disk(fd_drop, peer_drop, chain_dest))
        floor_row(table, "1c", "1 GiB upload (curl -F), wall, synced", medians)
        table.add("1a", "1 GiB upload (curl -F), wall", "s", medians["filedrop"],
                  "socket->file + md5sum", medians.get("chain"), goal=1.25)
        table.add("1b", "1 GiB upload (curl -F), wall", "s", medians["filedrop"],
                  "fastify+multipart", medians.get("fastify"))
        hwm = proc_status_kib(fd_proc.pid, "VmHWM")
        peak_mib = max(hwm, sampler_max[0]) / 1024 if medians["filedrop"] else None
        table.add("2a", "peak RSS during 1 GiB upload", "MiB", peak_mib, "goal 32 MiB", 32.0,
                  goal=1.0, note=f"VmHWM {hwm / 1024:.1f} MiB, polled VmRSS max "
                                 f"{sampler_max[0] / 1024:.1f} MiB")
        peer_hwm = proc_status_kib(peer_proc.pid, "VmHWM") / 1024 if peer_proc else None
        table.add("2b", "peak RSS during 1 GiB upload", "MiB", peak_mib, "fastify+multipart", peer_hwm)
        shutil.rmtree(chain_dest.parent, ignore_errors=True)
        clear_stores()

    step("1 GiB upload", big_upload)

    # 1d: one 4 GiB upload against its floor.
    def huge_upload():
        huge = tmp / "huge.bin"
        write_random(huge, 4 * GiB, seed_block)
        huge_md5 = md5_file(huge)

        def filedrop_side():
            wall, text = curl_upload(fd_port, ["-F", f"files=@{huge}"], tmp / "resp-fd.html")
            expect_success(text, huge_md5, 1)
            return wall

        sides = [("filedrop", filedrop_side), ("md5sum", lambda: md5sum_wall(huge, huge_md5)),
                 ("dd", lambda: dd_synced_wall(huge, tmp / "dd.bin"))]
        medians = alternate(sides, ROUNDS_HUGE, before=lambda: settle_disk(fd_drop))
        floor_row(table, "1d", "4 GiB upload (curl -F), wall, synced", medians)
        huge.unlink()
        clear_stores()

    step("4 GiB upload", huge_upload)

    # 3: 1,000 x 4 KiB files in one request.
    def many_small():
        boundary = "----filedropbench" + os.urandom(8).hex()
        parts = [(f"f{i:04d}.txt", os.urandom(4096)) for i in range(1000)]
        body = tmp / "many.body"
        body.write_bytes(multipart_body(parts, boundary))
        form = ["--data-binary", f"@{body}",
                "-H", f"Content-Type: multipart/form-data; boundary={boundary}"]

        def side(port, name):
            def measure():
                wall, text = curl_upload(port, form, tmp / f"resp-many-{name}.html")
                if text.count("<li>SUCCESS: ") != 1000:
                    raise RuntimeError(f"{name}: {text.count('<li>SUCCESS: ')} SUCCESS lines, not 1000")
                return wall
            return measure

        sides = [("filedrop", side(fd_port, "filedrop"))]
        if peer_port:
            sides.append(("fastify", side(peer_port, "fastify")))
        medians = alternate(sides, ROUNDS_MANY, before=lambda: settle_disk(fd_drop, peer_drop))
        table.add("3", "1,000 x 4 KiB in one request, wall, synced", "s", medians["filedrop"],
                  "fastify+multipart", medians.get("fastify"), goal=0.2)
        clear_stores()

    step("1,000 x 4 KiB in one request", many_small)

    # 4: 16 clients x 64 MiB at once.
    def parallel_uploads():
        def side(port, name):
            def measure():
                procs = []
                start = time.perf_counter()
                for client in range(PARALLEL_CLIENTS):
                    response = tmp / f"resp-par-{name}-{client}.html"
                    procs.append((response, subprocess.Popen(
                        ["curl", "-sS", "-o", str(response), "-w", "%{http_code}",
                         "-F", f"files=@{mid};filename=c{client:02d}.bin",
                         f"http://127.0.0.1:{port}/upload"],
                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)))
                statuses = [proc.communicate(timeout=UPLOAD_TIMEOUT_S)[0].decode() for _, proc in procs]
                wall = time.perf_counter() - start
                if any(status != "200" for status in statuses):
                    raise RuntimeError(f"{name}: statuses {statuses}")
                for response, _ in procs:
                    expect_success(response.read_text(errors="replace"), mid_md5, 1)
                return PARALLEL_CLIENTS * 64 * MiB / wall / 1e6
            return measure

        sides = [("filedrop", side(fd_port, "filedrop"))]
        if peer_port:
            sides.append(("fastify", side(peer_port, "fastify")))
        medians = alternate(sides, ROUNDS_PARALLEL,
                            before=lambda: settle_disk(fd_drop, peer_drop))
        table.add("4", "16 clients x 64 MiB at once, aggregate", "MB/s", medians["filedrop"],
                  "fastify+multipart", medians.get("fastify"), better="higher")
        clear_stores()

    step("16 clients x 64 MiB at once", parallel_uploads)

    if peer_proc:
        PROCS.stop(peer_proc)

    # 6: keep-alive GETs against nginx serving the same bytes.
    def keep_alive_gets():
        page = run(["curl", "-sS", "--fail", f"http://127.0.0.1:{fd_port}/"]).stdout
        one = tmp / "one.bin"
        write_random(one, MiB, os.urandom(MiB))
        (fd_drop / "bin").mkdir(parents=True, exist_ok=True)
        shutil.copyfile(one, fd_drop / "bin" / "one.bin")
        www = tmp / "www"
        (www / "uploads" / "bin").mkdir(parents=True, exist_ok=True)
        (www / "index.html").write_bytes(page)
        shutil.copyfile(one, www / "uploads" / "bin" / "one.bin")
        for path in (tmp, www, www / "uploads", www / "uploads" / "bin"):
            path.chmod(0o755)  # nginx workers run as an unprivileged user when started as root
        nginx_port = free_port()
        ngx = tmp / "nginx"
        ngx.mkdir(exist_ok=True)
        conf = ngx / "nginx.conf"
        conf.write_text(f"""
worker_processes {CPUS};
pid {ngx}/nginx.pid;
error_log {ngx}/error.log;
events {{ worker_connections 4096; }}
http {{
    types {{ text/html html; application/octet-stream bin; }}
    default_type application/octet-stream;
    access_log {ngx}/access.log;
    client_body_temp_path {ngx}/body;
    proxy_temp_path {ngx}/proxy;
    fastcgi_temp_path {ngx}/fastcgi;
    sendfile on;
    tcp_nopush on;
    keepalive_timeout 65;
    keepalive_requests 1000000;
    server {{
        listen 127.0.0.1:{nginx_port};
        root {www};
        index index.html;
    }}
}}
""")
        with open(ngx / "stderr.txt", "wb") as stderr:
            nginx = PROCS.start("nginx", ["nginx", "-p", str(ngx), "-c", str(conf),
                                          "-g", "daemon off;"],
                                stdout=subprocess.DEVNULL, stderr=stderr)
        try:
            wait_listening(nginx_port, nginx)
            for path in ("/", "/uploads/bin/one.bin"):
                mine = run(["curl", "-sS", "--fail", f"http://127.0.0.1:{fd_port}{path}"]).stdout
                theirs = run(["curl", "-sS", "--fail", f"http://127.0.0.1:{nginx_port}{path}"]).stdout
                if mine != theirs:
                    raise RuntimeError(f"{path}: filedrop and nginx serve different bytes")
            for row_id, path, label in (("6a", "/", "GET / keep-alive (wrk -t4 -c64 -d5s)"),
                                        ("6b", "/uploads/bin/one.bin",
                                         "GET 1 MiB file keep-alive (wrk -t4 -c64 -d5s)")):
                log(f"  {path}")
                medians = alternate([
                    ("filedrop", lambda p=path: wrk_rps(f"http://127.0.0.1:{fd_port}{p}")),
                    ("nginx", lambda p=path: wrk_rps(f"http://127.0.0.1:{nginx_port}{p}")),
                ], ROUNDS_WRK)
                table.add(row_id, label, "req/s", medians["filedrop"], f"nginx (workers: {CPUS})",
                          medians["nginx"], better="higher", goal=0.8)

            # Rows 6c-6e on a server of their own, so that 6e counts what
            # holding connections costs, not what earlier uploads left
            # with the allocator.
            conn_proc, conn_port = start_filedrop(args.binary, tmp / "connections")
            try:
                connection_rows(conn_proc, conn_port, nginx_port)
            finally:
                PROCS.stop(conn_proc)
        finally:
            PROCS.stop(nginx, signal.SIGQUIT)

    def connection_rows(fd_proc, fd_port, nginx_port):
        mine = run(["curl", "-sS", "--fail", f"http://127.0.0.1:{fd_port}/"]).stdout
        theirs = run(["curl", "-sS", "--fail", f"http://127.0.0.1:{nginx_port}/"]).stdout
        if mine != theirs:
            raise RuntimeError("/: filedrop and nginx serve different bytes")
        # A new connection for every request: the cost of taking and closing one.
        log("  / with Connection: close")
        close = ("Connection: close",)
        medians = alternate([
            ("filedrop", lambda: wrk_rps(f"http://127.0.0.1:{fd_port}/", headers=close)),
            ("nginx", lambda: wrk_rps(f"http://127.0.0.1:{nginx_port}/", headers=close)),
        ], ROUNDS_WRK)
        table.add("6c", "GET / new connection per request (wrk -t4 -c64, close)", "req/s",
                  medians["filedrop"], f"nginx (workers: {CPUS})", medians["nginx"],
                  better="higher", goal=0.8)

        # Many keep-alive connections at once, and what holding them costs.
        log(f"  / with {MANY_CONNECTIONS} keep-alive connections")
        rss = {"max_kib": 0}

        def many_filedrop():
            with RssSampler(fd_proc.pid, interval_s=0.05) as sampler:
                rps = wrk_rps(f"http://127.0.0.1:{fd_port}/", threads=8,
                              connections=MANY_CONNECTIONS)
            rss["max_kib"] = max(rss["max_kib"], sampler.max_kib)
            rss["threads"] = proc_status_kib(fd_proc.pid, "Threads")
            return rps

        medians = alternate([
            ("filedrop", many_filedrop),
            ("nginx", lambda: wrk_rps(f"http://127.0.0.1:{nginx_port}/", threads=8,
                                      connections=MANY_CONNECTIONS)),
        ], ROUNDS_WRK)
        label = f"GET / keep-alive, {MANY_CONNECTIONS:,} connections (wrk -t8)"
        table.add("6d", label, "req/s", medians["filedrop"], f"nginx (workers: {CPUS})",
                  medians["nginx"], better="higher", goal=0.9)
        held_mib = rss["max_kib"] / 1024 if medians["filedrop"] else None
        table.add("6e", f"RSS holding {MANY_CONNECTIONS:,} keep-alive connections", "MiB",
                  held_mib, "goal 64 MiB", 64.0, goal=1.0,
                  note=f"polled VmRSS max during the filedrop rounds of 6d (a server of "
                       f"their own); {rss.get('threads', 'n/a')} threads after them")

    if have["wrk"] and have["nginx"]:
        step("keep-alive GETs vs nginx", keep_alive_gets)
    else:
        for row_id in ("6a", "6b", "6c", "6d"):
            table.add(row_id, "GET (wrk)", "req/s", None, "nginx", None,
                      better="higher", goal=0.9 if row_id == "6d" else 0.8)

    PROCS.stop(fd_proc)
    clear_stores()

    # 5: inventory of a large store vs md5sum over the same tree.
    def inventory():
        store = tmp / "store"
        small = store / "txt"
        small.mkdir(parents=True)
        for index in range(10_000):
            (small / f"f{index:05d}.txt").write_bytes(os.urandom(16 * 1024))
        (store / "bin").mkdir()
        for index in range(10):
            write_random(store / "bin" / f"big{index}.bin", 64 * MiB,
                         index.to_bytes(8, "little") + seed_block[8:])
        subprocess.run(["sync"], timeout=COMMAND_TIMEOUT_S)
        inv_proc, inv_port = start_filedrop(args.binary, tmp / "inventory", target_dir=str(store))
        two = MASK[:2] if len(MASK) >= 2 else None
        two_proc = two_port = None
        if two:
            two_proc, two_port = start_filedrop(args.binary, tmp / "inventory-2", target_dir=str(store),
                                                cores=two)
        try:
            # Warm the page cache once, untimed, so every side reads from memory.
            subprocess.run(["bash", "-c", f"find '{store}' -type f -print0 | xargs -0 cat >/dev/null"],
                           timeout=COMMAND_TIMEOUT_S, check=True)

            def report(port=inv_port):
                start = time.perf_counter()
                result = run(["curl", "-sS", "-o", str(tmp / "report.html"), "-w", "%{http_code}",
                              f"http://127.0.0.1:{port}/report"])
                wall = time.perf_counter() - start
                text = (tmp / "report.html").read_text(errors="replace")
                if result.stdout.decode() != "200" or text.count("<li>") != 10_010:
                    raise RuntimeError(f"GET /report: status {result.stdout.decode()}, "
                                       f"{text.count('<li>')} lines")
                return wall

            def shell(command):
                def measure():
                    start = time.perf_counter()
                    subprocess.run(["bash", "-c", command], stdout=subprocess.DEVNULL,
                                   timeout=COMMAND_TIMEOUT_S, check=True)
                    return time.perf_counter() - start
                return measure

            # Once, untimed: the page must list what md5sum finds, file for file.
            report()
            listed = dict((path, digest) for digest, path in re.findall(
                r"<li>[^<]* \(\d+ bytes, MD5=([0-9a-f]{32})\) \u2192 ([^<]*)</li>",
                (tmp / "report.html").read_text(errors="replace")))
            found = dict(reversed(line.split("  ", 1)) for line in run(
                ["bash", "-c", f"find '{store}' -type f -exec md5sum {{}} +"]).stdout.decode().splitlines())
            if listed != found:
                raise RuntimeError(f"GET /report lists {len(listed)} files, md5sum {len(found)}; "
                                   f"{len(set(listed.items()) ^ set(found.items()))} differ")

            medians = alternate([
                ("filedrop", report),
                ("serial", shell(f"find '{store}' -type f -exec md5sum {{}} +")),
                ("parallel", shell(f"find '{store}' -type f -print0 | xargs -0 -P{CPUS} md5sum")),
            ], ROUNDS_INVENTORY)
            table.add("5a", "GET /report, 10,000 x 16 KiB + 10 x 64 MiB", "s", medians["filedrop"],
                      "find -exec md5sum (serial)", medians["serial"], goal=0.25)
            table.add("5b", "GET /report, 10,000 x 16 KiB + 10 x 64 MiB", "s", medians["filedrop"],
                      f"find | xargs -P{CPUS} md5sum", medians["parallel"], goal=1.2)
            # The same on two cores, the server and the pipeline alike.
            if two:
                cpus = ",".join(map(str, two))
                medians = alternate([
                    ("filedrop", lambda: report(two_port)),
                    ("parallel", shell(f"taskset -c {cpus} bash -c \"find '{store}' -type f -print0 | "
                                       f"xargs -0 -P2 md5sum\"")),
                ], ROUNDS_INVENTORY)
                table.add("5g", "GET /report, 10,000 x 16 KiB + 10 x 64 MiB, on 2 cores", "s",
                          medians["filedrop"], "find | xargs -P2 md5sum, on 2 cores",
                          medians["parallel"], goal=0.5)
            else:
                table.add("5g", "GET /report, 10,000 x 16 KiB + 10 x 64 MiB, on 2 cores", "s", None,
                          "find | xargs -P2 md5sum, on 2 cores", None, goal=0.5)
        finally:
            PROCS.stop(inv_proc)
            if two_proc:
                PROCS.stop(two_proc)
            shutil.rmtree(store, ignore_errors=True)

    step("inventory vs md5sum", inventory)

    # 5c-5f: the inventory at scale, 500,000 files of 4 KiB in 500 folders,
    # on 3 cores and on 2 (server and pipeline on the same cores), and the
    # server's peak RSS during one inventory of it and during 8 at once over
    # 100,000 of them.
    def inventory_at_scale():
        store = tmp / "scale"
        one_folder_store = tmp / "one-folder"
        block = seed_block[:4096]
        per_part = SCALE_FOLDERS // SCALE_PARTS
        made = time.monotonic()
        for folder in range(SCALE_FOLDERS):
            where = store / f"part{folder // per_part}" / f"d{folder:03d}"
            where.mkdir(parents=True)
            for index in range(SCALE_FILES_PER_FOLDER):
                number = folder * SCALE_FILES_PER_FOLDER + index
                (where / f"f{index:04d}").write_bytes(number.to_bytes(8, "little") + block[8:])
        total = SCALE_FOLDERS * SCALE_FILES_PER_FOLDER
        part = store / "part0"
        part_files = per_part * SCALE_FILES_PER_FOLDER
        subprocess.run(["sync"], timeout=COMMAND_TIMEOUT_S)
        subprocess.run(["bash", "-c", f"find '{store}' -type f -print0 | xargs -0 cat >/dev/null"],
                       timeout=COMMAND_TIMEOUT_S, check=True)
        log(f"  {total:,} files made in {time.monotonic() - made:.1f} s")
        servers = []
        try:
            def get_report(port, out, lines):
                result = run(["curl", "-sS", "-o", str(out), "-w", "%{http_code}",
                              f"http://127.0.0.1:{port}/report"])
                listed = out.read_bytes().count(b"<li>")
                if result.stdout.decode() != "200" or listed != lines:
                    raise RuntimeError(f"GET /report: status {result.stdout.decode()}, {listed} lines")

            def timed_report(port):
                def measure():
                    start = time.perf_counter()
                    get_report(port, tmp / "scale.html", total)
                    return time.perf_counter() - start
                return measure

            def pipeline(cores):
                command = (f"find '{store}' -type f -print0 | "
                           f"xargs -0 -P{len(cores)} -n256 md5sum >/dev/null")
                def measure():
                    start = time.perf_counter()
                    subprocess.run(on_cores(cores) + ["bash", "-c", command],
                                   timeout=COMMAND_TIMEOUT_S, check=True)
                    return time.perf_counter() - start
                return measure

            for row_id, count in (("5c", 3), ("5d", 2)):
                measure_name = f"GET /report, 500,000 x 4 KiB in 500 folders, on {count} cores"
                baseline = f"find | xargs -P{count} -n256 md5sum, on {count} cores"
                if len(MASK) < count:
                    table.add(row_id, measure_name, "s", None, baseline, None, goal=0.5)
                    continue
                cores = MASK[:count]
                proc, port = start_filedrop(args.binary, tmp / f"scale-{count}", str(store), cores)
                servers.append(proc)
                get_report(port, tmp / "scale.html", total)  # once, untimed: the lines are all there
                medians = alternate([("filedrop", timed_report(port)), ("pipeline", pipeline(cores))],
                                    ROUNDS_INVENTORY)
                table.add(row_id, measure_name, "s", medians["filedrop"], baseline,
                          medians["pipeline"], goal=0.5)
                PROCS.stop(proc)
                servers.remove(proc)

            # Peak RSS, each on a server of its own started for it (on every core of the mask).
            def peak_rss(name, target, reports, lines):
                proc, port = start_filedrop(args.binary, tmp / name, str(target))
                servers.append(proc)
                errors = []

                def one(index):
                    try:
                        get_report(port, tmp / f"{name}-{index}.html", lines)
                    except Exception as error:
                        errors.append(error)

                with RssSampler(proc.pid) as sampler:
                    threads = [threading.Thread(target=one, args=(i,)) for i in range(reports)]
                    for thread in threads:
                        thread.start()
                    for thread in threads:
                        thread.join(timeout=COMMAND_TIMEOUT_S)
                if errors:
                    raise errors[0]
                peak = max(sampler.max_kib, proc_status_kib(proc.pid, "VmHWM")) / 1024
                after = proc_status_kib(proc.pid, "VmRSS") / 1024
                PROCS.stop(proc)
                servers.remove(proc)
                return peak, after

            peak, after = peak_rss("scale-rss", store, 1, total)
            table.add("5e", "peak RSS, one GET /report of 500,000 files", "MiB", peak,
                      "goal 64 MiB", 64.0, goal=1.0, note=f"RSS after: {after:.1f} MiB")
            peak, after = peak_rss("scale-rss-8", part, CONCURRENT_REPORTS, part_files)
            table.add("5f", f"peak RSS, {CONCURRENT_REPORTS} GET /report at once of 100,000 files",
                      "MiB", peak, "goal 128 MiB", 128.0, goal=1.0, note=f"RSS after: {after:.1f} MiB")

            # As many files in one folder, as a store of one kind of file has them (empty: only
            # what the walk holds counts here).
            shutil.rmtree(store, ignore_errors=True)
            one_folder = one_folder_store / "jpg"
            one_folder.mkdir(parents=True)
            for number in range(total):
                (one_folder / f"IMG_20240101_{number:07d}.jpg").touch()
            peak, after = peak_rss("one-folder-rss", one_folder_store, 1, total)
            table.add("5h", "peak RSS, one GET /report of 500,000 files in one folder", "MiB",
                      peak, "goal 64 MiB", 64.0, goal=1.0, note=f"RSS after: {after:.1f} MiB")
        finally:
            for proc in servers:
                PROCS.stop(proc)
            shutil.rmtree(store, ignore_errors=True)
            shutil.rmtree(one_folder_store, ignore_errors=True)

    step("inventory at scale", inventory_at_scale)

    # 7: latency of GET / while 1,000 connections stall half-way through their request.
    def stalled():
        st_proc, st_port = start_filedrop(args.binary, tmp / "stalled")
        try:
            idle, loaded = [], []
            idle_failures = loaded_failures = 0
            notes = []
            for _ in range(ROUNDS_STALL):
                latencies, failures = get_latencies_ms(st_port, LATENCY_REQUESTS)
                idle += latencies
                idle_failures += failures
                sockets = open_stalled(st_port, STALLED_SOCKETS)
                try:
                    latencies, failures = get_latencies_ms(st_port, LATENCY_REQUESTS)
                    loaded += latencies
                    loaded_failures += failures
                    notes.append(f"{len(sockets)} opened, {still_open(sockets)} still open after")
                finally:
                    for stalled_socket in sockets:
                        stalled_socket.close()
                time.sleep(0.5)
            note = (f"stalled sockets: {'; '.join(notes)}; failed requests: "
                    f"{loaded_failures} of {ROUNDS_STALL * LATENCY_REQUESTS} (idle: {idle_failures})")
            p50 = lambda v: percentile(v, 0.50) if v else None
            p99 = lambda v: percentile(v, 0.99) if v else None
            table.add("7a", "GET / p50, 1,000 stalled connections open", "ms", p50(loaded),
                      "same server, none stalled", p50(idle), note=note)
            table.add("7b", "GET / p99, 1,000 stalled connections open", "ms", p99(loaded),
                      "same server, none stalled", p99(idle))
        finally:
            PROCS.stop(st_proc)

    step("GET / with 1,000 stalled connections", stalled)

    # 8: peak RSS with 500 uploads of 8 x 1 MiB held open just before their end.
    def held_uploads():
        work = tmp / "held"
        proc, port = start_filedrop(args.binary, work)
        sockets = []
        try:
            body = b"".join(raw_part(f"h{j}.bin", bytes([97 + j]) * MiB) for j in range(HELD_PARTS))
            request = raw_upload_head(port, len(body) + 1000) + body
            with RssSampler(proc.pid, interval_s=0.02) as sampler:
                for _ in range(HELD_UPLOADS):
                    held = socket.create_connection(("127.0.0.1", port), timeout=60)
                    sockets.append(held)
                    held.sendall(request)
                wait_all_read(port, 120)
            peak = max(proc_status_kib(proc.pid, "VmHWM"), sampler.max_kib) / 1024
            held_fds = open_descriptors(proc.pid)
        finally:
            for held in sockets:
                held.close()
            PROCS.stop(proc)
            shutil.rmtree(work, ignore_errors=True)
        table.add("8", f"peak RSS, {HELD_UPLOADS} uploads of 8 x 1 MiB held", "MiB", peak,
                  "goal 256 MiB", 256.0, goal=1.0,
                  note=f"{held_fds} descriptors open while they were held")

    step("500 held uploads", held_uploads)

    # 9: descriptors held by one request of 10,000 small parts.
    def many_parts():
        work = tmp / "many-parts"
        proc, port = start_filedrop(args.binary, work)
        try:
            run(["curl", "-sS", "--fail", "-o", "/dev/null", f"http://127.0.0.1:{port}/"])
            time.sleep(0.3)
            before = open_descriptors(proc.pid)
            body = b"".join(raw_part(f"p{i:05d}.txt", os.urandom(512).hex().encode())
                            for i in range(MANY_PARTS))
            close = b"--XyZ--\r\n"
            with socket.create_connection(("127.0.0.1", port), timeout=120) as conn:
                conn.sendall(raw_upload_head(port, len(body) + len(close)) + body)
                wait_all_read(port, 60)
                held = open_descriptors(proc.pid) - before
                conn.sendall(close)
                reply = b""
                while chunk := conn.recv(1 << 20):
                    reply += chunk
            if reply.count(b"<li>SUCCESS: ") != MANY_PARTS:
                raise RuntimeError(f"{reply.count(b'<li>SUCCESS: ')} SUCCESS lines, not {MANY_PARTS}")
        finally:
            PROCS.stop(proc)
            shutil.rmtree(work, ignore_errors=True)
        table.add("9", "descriptors held, 10,000 x 1 KiB parts in one request", "fds", held,
                  "goal 8", 8, goal=1.0, note="the connection's socket included")

    step("a request of 10,000 parts", many_parts)

    # 10: SIGTERM while 16 uploads of 64 MiB are being received and stored.
    def stop_mid_store():
        notes = []

        def one_stop():
            work = tmp / "stop"
            shutil.rmtree(work, ignore_errors=True)
            proc, port = start_filedrop(args.binary, work)
            log_path = work / "events.log"
            clients = []
            try:
                for client in range(PARALLEL_CLIENTS):
                    clients.append(subprocess.Popen(
                        ["curl", "-sS", "-o", "/dev/null", "-F", f"files=@{mid};filename=s{client:02d}.bin",
                         f"http://127.0.0.1:{port}/upload"],
                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
                deadline = time.monotonic() + UPLOAD_TIMEOUT_S
                while log_path.read_text(errors="replace").count("\n") < 2:
                    if time.monotonic() > deadline:
                        raise RuntimeError("no upload was stored")
                    time.sleep(0.002)
                signalled = time.time()
                os.kill(proc.pid, signal.SIGTERM)
                status = proc.wait(timeout=60)
                exited = time.time()
                PROCS.stop(proc)
            finally:
                PROCS.stop(proc)
                for curl in clients:
                    try:
                        curl.wait(timeout=STOP_TIMEOUT_S)
                    except subprocess.TimeoutExpired:
                        curl.kill()
                        curl.wait()
            lines = re.findall(r"SUCCESS: (s\d\d\.bin) → \S+ \(from [^,]+, MD5=([0-9a-f]{32})\)",
                               log_path.read_text(errors="replace"))
            logged = dict(lines)
            stored = sorted(p.name for p in (work / "drop" / "bin").iterdir()) \
                if (work / "drop" / "bin").is_dir() else []
            torn = sum(1 for name in stored if md5_file(work / "drop" / "bin" / name) != mid_md5)
            unreported = sum(1 for name in stored if name not in logged)
            last_step = os.stat(log_path).st_mtime
            notes.append(f"exit {status}, {len(stored)} stored, {len(logged)} logged, "
                         f"{torn} torn, {unreported} unreported, "
                         f"exit {exited - max(last_step, signalled):.2f} s after the last store step")
            shutil.rmtree(work, ignore_errors=True)
            return exited - signalled

        medians = alternate([("filedrop", one_stop)], ROUNDS_STOP)
        table.add("10", "SIGTERM to exit, 16 x 64 MiB uploads in flight", "s", medians["filedrop"],
                  "goal 1 s", 1.0, goal=1.0, note="; ".join(notes))

    if have["curl"]:
        step("a stop with uploads in flight", stop_mid_store)

    print()
    print(f"filedrop benchmarks: {CPUS} cores, {os.uname().release}; medians of alternating rounds")
    print("ratio = filedrop / baseline (time, RSS: lower is better; MB/s, req/s: higher is better)")
    print()
    table.print()
    try:
        table.write_csv(args.out / "results.csv")
        print(f"\nCSV: {args.out / 'results.csv'}")
        if have["gnuplot"]:
            table.plot(args.out)
            print(f"chart: {args.out / 'ratios.png'}")
    except Exception as error:
        log(f"bench: writing results failed: {error}")


def on_signal(signum, _frame):
    PROCS.stop_all()
    sys.exit(128 + signum)


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    try:
        main()
    except Exception:
        traceback.print_exc()
    finally:
        PROCS.stop_all()
    sys.exit(0)
