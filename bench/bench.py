#!/usr/bin/env python3
"""Runs every measurement of scripts/bench side by side with its reference and reports them.

scripts/bench installs the tools, builds build/bench and calls this with the paths it built.
Each measurement runs next to its reference in the same run, on the same machine:

  /ping and /logs throughput   wrk against the service and against nginx on another port
  digest speed                 digestWithin (bench_digest_speed) against sha256sum and
                               openssl dgst -sha256 on the same file, and openssl speed -evp
                               sha256 on blocks of the size digestWithin reads
  owner cycles                 bench_owner_cycles: the service against the same work done directly
  footprint                    /proc figures of the service beside nginx's (or an earlier point)
  start-up                     bench_startup_probe on the service and on nginx
  micro-benchmarks             tavrune_micro_bench (Google Benchmark), each beside its floor

The service listens on its built-in port; this script holds the lock file that every user of
that port takes (flock on /tmp/tavrune-port-47991.lock) for as long as a service it started runs.
It prints one table and writes the same figures as JSON under bench/results/. Measurements never
fail the run: a measurement that could not be taken is reported as such and the rest goes on.
"""

import argparse
import datetime
import fcntl
import json
import os
import platform
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

SERVICE_PORT = 47991
PORT_LOCK = "/tmp/tavrune-port-47991.lock"
RING_ENTRIES = 100
RING_ENTRY_BYTES = 200  # each entry with its line feed
DIGEST_FILE_BYTES = 256 * 1024 * 1024
# Every other owner cycle waits this long between the core's first accept and the stop, so that
# its threads have gone idle, as a running core's have (see bench/tools/owner_cycles.cpp).
SETTLE_MS = 10


def log(text):
    print(f"[bench] {text}", file=sys.stderr, flush=True)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    return port if port != SERVICE_PORT else free_port()


def http_get(port, path, timeout=2.0):
    """(status, headers, body) of one GET on a fresh connection, or None."""
    raw = http_exchange(port, f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                        "Connection: close\r\n\r\n".encode(), timeout)
    if raw is None:
        return None
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    if not lines or not lines[0].startswith("HTTP/1.1 "):
        return None
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    if "content-length" in headers:
        body = body[:int(headers["content-length"])]
    return int(lines[0][9:12]), headers, body


def http_post(port, path, body):
    data = body.encode()
    raw = http_exchange(port, f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                        f"Connection: close\r\nContent-Type: application/json\r\n"
                        f"Content-Length: {len(data)}\r\n\r\n".encode() + data, 30)
    if raw is None:
        return None
    head, _, answer = raw.partition(b"\r\n\r\n")
    return int(head[9:12]), answer


def http_exchange(port, request, timeout):
    """Everything the server sends back for `request` on a fresh connection until it closes it,
    or None when the connection fails."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(request)
            raw = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                raw += chunk
    except OSError:
        return None
    return raw


def wait_until(ready, limit=15.0, pause=0.01):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if ready():
            return True
        time.sleep(pause)
    return ready()


def percentile(values, p):
    if not values:
        return None
    ordered = sorted(values)
    rank = max(0, min(len(ordered) - 1, int(round(p / 100.0 * len(ordered) + 0.5)) - 1))
    return ordered[rank]


# ---------------------------------------------------------------------------------------------
# /proc figures

def machine_cpu_ticks():
    """(stolen, total) ticks of all processors from /proc/stat: time the hypervisor gave to
    others while this machine wanted to run."""
    with open("/proc/stat") as f:
        fields = [int(x) for x in f.readline().split()[1:]]
    return fields[7] if len(fields) > 7 else 0, sum(fields[:8])


def children_of(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(x) for x in f.read().split()]
    except OSError:
        return []


def status_field(pid, name):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(name + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def task_figures(pid):
    """{tid: (cpu ns, context switches, name)} of every thread of `pid`."""
    out = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return out
    for tid in tids:
        base = f"/proc/{pid}/task/{tid}"
        try:
            with open(base + "/schedstat") as f:
                cpu_ns = int(f.read().split()[0])
            switches = 0
            with open(base + "/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        switches += int(line.split()[1])
            with open(base + "/comm") as f:
                name = f.read().strip()
        except OSError:
            continue
        out[int(tid)] = (cpu_ns, switches, name)
    return out


def process_cpu_ticks(pid):
    """utime + stime of the whole process (threads that ended included), in clock ticks."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])
    except OSError:
        return None


class Footprint:
    """Resident memory, threads and CPU of a set of processes (a service, or nginx's master and
    workers)."""

    def __init__(self, pids):
        self._pids = pids  # a function: nginx's workers are looked up each time

    @property
    def pids(self):
        return self._pids()

    def rss_kib(self):
        return sum(status_field(p, "VmRSS") or 0 for p in self.pids)

    def threads(self):
        return sum(status_field(p, "Threads") or 0 for p in self.pids)

    def snapshot(self):
        tasks = {}
        ticks = 0
        for p in self.pids:
            for tid, figures in task_figures(p).items():
                tasks[(p, tid)] = figures
            ticks += process_cpu_ticks(p) or 0
        return tasks, ticks

    @staticmethod
    def idle_cost(before, after):
        """CPU ms, context switches and ticks between two snapshots."""
        cpu_ns = 0
        switches = 0
        for key, (ns, sw, _) in after[0].items():
            ns0, sw0, _ = before[0].get(key, (0, 0, ""))
            cpu_ns += ns - ns0
            switches += sw - sw0
        tick_ms = 1000.0 / os.sysconf("SC_CLK_TCK")
        return cpu_ns / 1e6, switches, (after[1] - before[1]) * tick_ms


# ---------------------------------------------------------------------------------------------
# Servers

class Service:
    def __init__(self, binary, data_dir):
        self.binary = binary
        self.data_dir = data_dir
        self.proc = None

    def start(self, expected_digest):
        env = dict(os.environ, ProgramData=self.data_dir)
        env.pop("NOTIFY_SOCKET", None)
        self.log_file = open(os.path.join(self.data_dir, "service-output.log"), "ab")
        self.proc = subprocess.Popen([self.binary], env=env, stdout=self.log_file,
                                     stderr=subprocess.STDOUT)

        def answering():
            if self.proc.poll() is not None:
                return True
            got = http_get(SERVICE_PORT, "/ping", timeout=0.5)
            return got is not None and got[0] == 200
        wait_until(answering, limit=20)
        got = http_get(SERVICE_PORT, "/ping")
        if self.proc.poll() is not None or got is None or got[2].decode() != expected_digest:
            self.stop()
            raise RuntimeError("the service did not start (or another program answers on "
                               f"{SERVICE_PORT}); see {self.data_dir}/service-output.log")
        return self

    @property
    def pid(self):
        return self.proc.pid

    def runtime_workers(self):
        return sum(1 for _, _, name in task_figures(self.pid).values() if name == "runtime-worker")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if getattr(self, "log_file", None):
            self.log_file.close()


NGINX_CONF = """\
worker_processes {workers};
daemon off;
pid {dir}/nginx.pid;
error_log {dir}/error.log warn;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  server_tokens off;
  # Plain reads and writes: for a 20 KB file in the page cache they served more requests per
  # second here than sendfile (with or without tcp_nopush).
  sendfile off;
  keepalive_requests 1000000000;
  keepalive_timeout 300s;
  client_body_temp_path {dir}/body;
  proxy_temp_path {dir}/proxy;
  fastcgi_temp_path {dir}/fastcgi;
  uwsgi_temp_path {dir}/uwsgi;
  scgi_temp_path {dir}/scgi;
  server {{
    listen 127.0.0.1:{port};
    location = /ping {{
      default_type "text/plain; charset=utf-8";
      add_header x-pelorin-helper-owner-protocol 1 always;
      add_header x-pelorin-helper-boot-epoch {epoch} always;
      return 200 "{digest}";
    }}
    location = /logs {{
      default_type text/plain;
      alias {dir}/www/logs.txt;
    }}
  }}
}}
"""


class Nginx:
    """nginx as the reference server: /ping answers like the service's ping (status, body length,
    a similar header set); /logs serves a static file."""

    def __init__(self, directory, workers, digest, epoch):
        self.dir = directory
        self.workers = workers
        self.port = free_port()
        os.makedirs(os.path.join(directory, "www"), exist_ok=True)
        os.chmod(directory, 0o755)
        os.chmod(os.path.join(directory, "www"), 0o755)
        self.conf = os.path.join(directory, "nginx.conf")
        with open(self.conf, "w") as f:
            f.write(NGINX_CONF.format(workers=workers, dir=directory, port=self.port,
                                      digest=digest, epoch=epoch))
        self.set_logs_body(b"")
        self.proc = None

    def command(self):
        return [shutil.which("nginx") or "/usr/sbin/nginx", "-p", self.dir, "-c", self.conf, "-e", os.path.join(self.dir, "error.log")]

    def set_logs_body(self, body):
        path = os.path.join(self.dir, "www", "logs.txt")
        with open(path, "wb") as f:
            f.write(body)
        os.chmod(path, 0o644)

    def start(self):
        self.proc = subprocess.Popen(self.command(), stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        wait_until(lambda: self.proc.poll() is not None or
                   (http_get(self.port, "/ping", 0.5) or (0,))[0] == 200)
        if self.proc.poll() is not None:
            raise RuntimeError(f"nginx did not start; see {self.dir}/error.log")
        wait_until(lambda: len(children_of(self.proc.pid)) >= self.workers, limit=10)
        return self

    def pids(self):
        return [self.proc.pid] + children_of(self.proc.pid)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


# ---------------------------------------------------------------------------------------------
# Measurements

class Bench:
    def __init__(self, args):
        self.args = args
        self.rows = []
        self.raw = {}
        self.notes = []
        self.quick = args.quick

    def row(self, group, name, unit, service, reference, ref_name, better):
        ratio = (service / reference) if (service is not None and reference) else None
        self.rows.append(dict(group=group, measurement=name, unit=unit, service=service,
                              reference=reference, referenceName=ref_name, ratio=ratio,
                              better=better))

    def note(self, text):
        log(text)
        self.notes.append(text)

    def tool(self, name):
        return os.path.join(self.args.build, "bench", name)

    # wrk --------------------------------------------------------------------------------------
    def wrk(self, port, path, connections, seconds):
        # As many client threads as logical processors (at most one per connection): with fewer,
        # wrk itself is the limit at 16 and 64 connections and the figures measure how its threads
        # pair with the server's more than the server.
        threads = min(connections, self.args.wrk_threads or os.cpu_count() or 1)
        cmd = ["wrk", "-t", str(threads), "-c", str(connections), "-d", f"{seconds}s",
               "-s", os.path.join(self.args.root, "bench", "wrk", "report.lua"),
               f"http://127.0.0.1:{port}{path}"]
        stolen_before, total_before = machine_cpu_ticks()
        out = subprocess.run(cmd, capture_output=True, text=True).stdout
        stolen_after, total_after = machine_cpu_ticks()
        steal = 100.0 * (stolen_after - stolen_before) / max(1, total_after - total_before)
        match = re.search(r"^WRK-RESULT (\{.*\})$", out, re.M)
        if not match:
            self.note(f"wrk gave no result for {path} at {connections} connections: {out[-300:]}")
            return None
        result = json.loads(match.group(1))
        result["rps"] = result["requests"] / (result["durationUs"] / 1e6)
        result["threads"] = threads
        result["stealPercent"] = round(steal, 1)
        if steal >= 10:
            self.note(f"wrk {path} on port {port} at {connections} connections: the hypervisor "
                      f"took {steal:.0f} % of the machine's processor time for other guests")
        if result["errors"] or result["non2xx"]:
            self.note(f"wrk {path} on port {port} at {connections} connections: "
                      f"{result['errors']} socket errors, {result['non2xx']} non-2xx answers")
        return result

    def throughput(self, group, path, service_port, nginx_port, label):
        seconds = 2 if self.quick else 10
        for connections in (1, 16, 64):
            ours = self.wrk(service_port, path, connections, seconds)
            ref = self.wrk(nginx_port, path, connections, seconds)
            self.raw[f"wrk {path} c={connections}"] = {"service": ours, "nginx": ref}
            get = (lambda r, k: r[k] if r else None)
            self.row(group, f"{path} {label}, {connections} conn: throughput", "req/s",
                     get(ours, "rps"), get(ref, "rps"), "nginx", "higher")
            self.row(group, f"{path} {label}, {connections} conn: p50 latency", "us",
                     get(ours, "p50Us"), get(ref, "p50Us"), "nginx", "lower")
            self.row(group, f"{path} {label}, {connections} conn: p99 latency", "us",
                     get(ours, "p99Us"), get(ref, "p99Us"), "nginx", "lower")

    # digest -------------------------------------------------------------------------------------
    def digest_speed(self):
        data_dir = os.path.join(self.args.build, "bench-data")
        os.makedirs(data_dir, exist_ok=True)
        path = os.path.join(data_dir, "digest-256MiB.bin")
        if not os.path.exists(path) or os.path.getsize(path) != DIGEST_FILE_BYTES:
            log("writing the 256 MiB digest file")
            with open(path, "wb") as f:
                for _ in range(DIGEST_FILE_BYTES // (16 * 1024 * 1024)):
                    f.write(os.urandom(16 * 1024 * 1024))
        with open(path, "rb") as f:  # into the page cache
            while f.read(16 * 1024 * 1024):
                pass
        runs = 2 if self.quick else 5
        out = subprocess.run([self.tool("bench_digest_speed"), path, str(runs)],
                             capture_output=True, text=True)
        ours = json.loads(out.stdout) if out.stdout.strip() else {"problem": out.stderr}
        mib = DIGEST_FILE_BYTES / (1024 * 1024)
        ours_speed = mib / statistics.median(ours["seconds"]) if ours.get("seconds") else None
        if ours.get("problem"):
            self.note(f"digestWithin: {ours['problem']}")
        self.raw["digest"] = {"service": ours}
        # Whole-file references: each hashes the same file from the page cache, as a process.
        for name, command in (("sha256sum", ["sha256sum", path]),
                              ("openssl dgst -sha256", ["openssl", "dgst", "-sha256", "-r", path])):
            if not shutil.which(command[0]):
                self.note(f"{command[0]} is not installed: no {name} reference")
                continue
            ref_seconds = []
            ref_digest = None
            for _ in range(runs):
                begin = time.perf_counter()
                done = subprocess.run(command, capture_output=True, text=True)
                ref_seconds.append(time.perf_counter() - begin)
                ref_digest = done.stdout.split()[0] if done.returncode == 0 else None
            if not ours.get("problem") and ours.get("digest") != ref_digest:
                self.note(f"digestWithin and {name} disagree on the digest file")
            self.raw["digest"][f"{name} seconds"] = ref_seconds
            self.row("Digest", "digestWithin on 256 MiB in the page cache (median of "
                     f"{runs})", "MiB/s", ours_speed, mib / statistics.median(ref_seconds), name,
                     "higher")
        # The hash alone, in memory, on blocks of the size digestWithin reads.
        block = ours.get("blockBytes")
        if block and shutil.which("openssl"):
            seconds = 1 if self.quick else 3
            done = subprocess.run(["openssl", "speed", "-evp", "sha256", "-bytes", str(block),
                                   "-seconds", str(seconds)], capture_output=True, text=True)
            match = re.search(r"^sha256\s+([0-9.]+)k\s*$", done.stdout, re.M | re.I)
            if match:
                speed = float(match.group(1)) * 1000 / (1024 * 1024)
                self.raw["digest"]["opensslSpeedMiBs"] = speed
                self.row("Digest", "digestWithin on 256 MiB in the page cache (median of "
                         f"{runs})", "MiB/s", ours_speed, speed,
                         f"openssl speed -evp sha256 -bytes {block}", "higher")
            else:
                self.note(f"openssl speed gave no figure: {done.stdout[-200:]} {done.stderr[-200:]}")

    # micro-benchmarks -------------------------------------------------------------------------
    def micro(self):
        out_path = os.path.join(self.args.build, "bench-data", "micro.json")
        min_time = "0.05" if self.quick else "0.3"
        subprocess.run([self.tool("tavrune_micro_bench"), f"--benchmark_min_time={min_time}",
                        f"--benchmark_out={out_path}", "--benchmark_out_format=json"],
                       capture_output=True, text=True)
        try:
            with open(out_path) as f:
                results = json.load(f)["benchmarks"]
        except (OSError, ValueError, KeyError):
            self.note("the micro-benchmarks gave no results")
            return
        ns = {b["name"]: b["real_time"] * {"ns": 1, "us": 1e3, "ms": 1e6}[b["time_unit"]]
              for b in results if not b.get("error_occurred")}
        self.raw["micro"] = ns
        pairs = [
            ("route matching: GET /nothing, all 7 routes reject, combined into 405",
             "BM_Route_UnknownPathAllRejected", "BM_Route_PingFirstRoute",
             "GET /ping, first route"),
            ("route + body: POST /owner-start, 5 routes reject, body decoded",
             "BM_Route_OwnerStartDecoded", "BM_OwnerStartParams_Object", "decoding alone"),
            ("route + body: POST /start, bad JSON rejection wins",
             "BM_Route_StartBadBodyRejected", "BM_Route_PingFirstRoute", "GET /ping, first route"),
            ("OwnerStartParams decoding, object form", "BM_OwnerStartParams_Object",
             "BM_JsonParseOnly_Object", "plain JSON parse"),
            ("OwnerStartParams decoding, array form", "BM_OwnerStartParams_Array",
             "BM_JsonParseOnly_Object", "plain JSON parse (object)"),
            ("log sink, ring only (200-byte line)", "BM_LogSink_RingOnly", "BM_LogRing_PushOnly",
             "ring push alone"),
            ("log sink, mirrored [ipc-out] line", "BM_LogSink_Mirrored", "BM_LogSink_RingOnly",
             "ring only"),
        ]
        for name, ours, ref, ref_name in pairs:
            self.row("Micro", name, "ns", ns.get(ours), ns.get(ref), ref_name, "lower")
        # The owner routes' peer check, in microseconds: the lookup walks every process's
        # descriptors, so it costs milliseconds where the rest costs nanoseconds.
        us = (lambda name: ns[name] / 1e3 if name in ns else None)
        peer_pairs = [
            ("owner-start refused 'hashMismatch' (4 KiB file), peer looked up",
             "BM_OwnerStart_PeerChecked", "BM_OwnerStart_PeerNotLookedUp",
             "same route, requester named without a lookup"),
            ("connection peer lookup alone", "BM_RequesterPeer_Lookup",
             "BM_OwnerStartParams_Object", "OwnerStartParams decoding"),
            ("owner request's peer check, later request on a connection found held by it",
             "BM_RequesterPeer_KeptConnection", "BM_RequesterPeer_WholeCheck",
             "first request on a connection"),
            ("connection peer lookup, 1,000 other connections open",
             "BM_RequesterPeer_LookupAmongConnections/1000", "BM_RequesterPeer_Lookup",
             "lookup alone"),
            ("connection peer lookup, 10,000 other connections open",
             "BM_RequesterPeer_LookupAmongConnections/10000", "BM_RequesterPeer_Lookup",
             "lookup alone"),
        ]
        for name, ours, ref, ref_name in peer_pairs:
            self.row("Micro", name, "us", us(ours), us(ref), ref_name, "lower")

    # the service and nginx ----------------------------------------------------------------------
    def fill_ring(self, service_core):
        """100 ring entries of 200 bytes each, written by a core started with /start whose
        standard error the service mirrors into the log sink."""
        entries = []
        for i in range(RING_ENTRIES):
            text = f"[bench] ring entry {i:03d} "
            entries.append(text + "x" * (RING_ENTRY_BYTES - 1 - len(text)))
        arg = ";".join(f"err:{e}\\n" for e in entries)
        answer = http_post(SERVICE_PORT, "/start", json.dumps({"path": service_core, "arg": arg}))
        if not answer or answer[0] != 200 or answer[1]:
            self.note(f"/start for the ring filler answered {answer}")
        expected = "\n".join(e + "\n" for e in entries).encode()
        got = [None]

        def full():
            got[0] = http_get(SERVICE_PORT, "/logs")
            return got[0] is not None and got[0][2] == expected
        if not wait_until(full, limit=10, pause=0.05):
            self.note("the ring did not hold exactly the 100 filler entries; /logs measured as is")
        return got[0][2] if got[0] else expected

    def footprint_and_load(self):
        data = tempfile.mkdtemp(prefix="tavrune-bench-")
        os.chmod(data, 0o755)  # nginx's workers run as another user
        try:
            self._footprint_and_load(data)
        finally:
            shutil.rmtree(data, ignore_errors=True)

    def _footprint_and_load(self, data):
        service_dir = os.path.join(data, "service")
        os.makedirs(service_dir)
        service = Service(self.args.helper, service_dir).start(self.args.digest)
        nginx = None
        try:
            workers = service.runtime_workers()
            got = http_get(SERVICE_PORT, "/ping")
            epoch = got[1].get("x-pelorin-helper-boot-epoch", "0")
            nginx = Nginx(os.path.join(data, "nginx"), workers, self.args.digest, epoch).start()
            self.raw["runtimeWorkers"] = workers
            ours = Footprint(lambda: [service.pid])
            ref = Footprint(nginx.pids)
            time.sleep(1)

            self.row("Footprint", "resident memory after start", "KiB", ours.rss_kib(),
                     ref.rss_kib(), f"nginx, {workers} workers", "lower")

            idle = 5 if self.quick else 60
            log(f"idle for {idle} s")
            before = (ours.snapshot(), ref.snapshot())
            time.sleep(idle)
            after = (ours.snapshot(), ref.snapshot())
            ours_cpu, ours_sw, ours_ticks = Footprint.idle_cost(before[0], after[0])
            ref_cpu, ref_sw, ref_ticks = Footprint.idle_cost(before[1], after[1])
            self.raw["idle"] = {"seconds": idle, "service": [ours_cpu, ours_sw, ours_ticks],
                                "nginx": [ref_cpu, ref_sw, ref_ticks],
                                "serviceThreads": sorted(n for _, _, n in after[0][0].values())}
            self.row("Footprint", f"CPU time while idle for {idle} s", "ms", ours_cpu, ref_cpu,
                     "nginx", "lower")
            self.row("Footprint", f"context switches while idle for {idle} s", "", ours_sw, ref_sw,
                     "nginx", "lower")
            self.row("Footprint", "threads while idle", "", ours.threads(), ref.threads(),
                     "nginx (master + workers)", "lower")

            requests = 10000 if self.quick else 100000
            for name, port in (("service", SERVICE_PORT), ("nginx", nginx.port)):
                out = subprocess.run([self.tool("bench_request_count"), "--port", str(port),
                                      "--path", "/ping", "--requests", str(requests),
                                      "--connections", "16"], capture_output=True, text=True)
                try:
                    result = json.loads(out.stdout)
                except ValueError:
                    result = {"problem": out.stderr[-300:]}
                if result.get("problem") or result.get("non200"):
                    self.note(f"{requests} pings to the {name}: {result}")
                self.raw[f"{requests} pings {name}"] = result
            self.row("Footprint", f"resident memory after {requests:,} /ping", "KiB",
                     ours.rss_kib(), ref.rss_kib(), "nginx", "lower")

            log("/ping throughput")
            self.throughput("/ping", "/ping", SERVICE_PORT, nginx.port, "64-byte text")

            log("/logs throughput")
            logs_body = self.fill_ring(self.args.core)
            nginx.set_logs_body(logs_body)
            same = http_get(nginx.port, "/logs")
            if not same or same[0] != 200 or same[2] != logs_body:
                self.note("nginx does not serve the /logs body as the service does")
            self.raw["logsBodyBytes"] = len(logs_body)
            self.throughput("/logs", "/logs", SERVICE_PORT, nginx.port,
                            f"full ring ({len(logs_body):,} bytes)")
            answer = http_post(SERVICE_PORT, "/stop", "")
            if not answer or answer[0] != 200:
                self.note(f"/stop after the /logs runs answered {answer}")
            self.row("Footprint", "resident memory after the wrk runs", "KiB", ours.rss_kib(),
                     ref.rss_kib(), "nginx", "lower")

            self.owner_cycles(service)
        finally:
            service.stop()
            if nginx:
                nginx.stop()

    def owner_cycles_alone(self):
        data = tempfile.mkdtemp(prefix="tavrune-bench-owner-")
        os.chmod(data, 0o755)
        try:
            service_dir = os.path.join(data, "service")
            os.makedirs(service_dir)
            service = Service(self.args.helper, service_dir).start(self.args.digest)
            try:
                self.owner_cycles(service)
            finally:
                service.stop()
        finally:
            shutil.rmtree(data, ignore_errors=True)

    def owner_cycles(self, service):
        cycles = 100 if self.quick else 1000
        warm = 10 if self.quick else 100
        log(f"{cycles} owner cycles")
        rss_start = status_field(service.pid, "VmRSS")
        out = subprocess.run([self.tool("bench_owner_cycles"), "--port", str(SERVICE_PORT),
                              "--core", self.args.core, "--core-port", str(free_port()),
                              "--cycles", str(cycles), "--rss-pid", str(service.pid),
                              "--rss-at", f"{warm},{cycles}",
                              "--reference-cycles", str(20 if self.quick else 200),
                              "--settle-ms", str(SETTLE_MS)],
                             capture_output=True, text=True)
        try:
            result = json.loads(out.stdout)
        except ValueError:
            self.note(f"owner cycles gave no result: {out.stderr[-300:]}")
            return
        if result.get("problem"):
            self.note(f"owner cycles: {result['problem']}")
        ours, ref = result["service"], result["reference"]
        self.raw["ownerCycles"] = {
            "cycles": len(ours["startMs"]),
            "service": {k: [percentile(v, 50), percentile(v, 99)] for k, v in ours.items()},
            "reference": {k: [percentile(v, 50), percentile(v, 99)] for k, v in ref.items()},
            "rssKiB": result["rssKiB"], "rssBeforeKiB": rss_start}
        pad = "core padded to 50 MiB"
        for key, what, ref_name in (
                ("startMs", "owner-start answered 'started'", "hash + posix_spawn"),
                ("runningMs", "request to core accepting on its port",
                 "hash + posix_spawn + same wait"),
                ("stopMs", "owner-stop answered 'stopped', sent as the core accepts",
                 "SIGKILL + waitpid at once"),
                ("settledStopMs", f"owner-stop answered 'stopped', sent {SETTLE_MS} ms later",
                 f"SIGKILL + waitpid {SETTLE_MS} ms later")):
            for p in (50, 99):
                self.row("Owner cycles", f"{what} ({pad}): p{p}", "ms",
                         percentile(ours[key], p), percentile(ref[key], p), ref_name, "lower")
        rss = result["rssKiB"]
        self.row("Footprint", f"resident memory after {cycles:,} owner cycles", "KiB",
                 rss.get(str(cycles)), rss.get(str(warm)), f"same service after {warm} cycles",
                 "lower")

    def startup(self):
        runs = 5 if self.quick else 20
        data = tempfile.mkdtemp(prefix="tavrune-bench-start-")
        os.chmod(data, 0o755)
        try:
            env = dict(os.environ, ProgramData=data)
            ours = subprocess.run([self.tool("bench_startup_probe"), "--runs", str(runs),
                                   "--port", str(SERVICE_PORT), "--path", "/ping", "--notify",
                                   "--", self.args.helper], capture_output=True, text=True,
                                  env=env)
            nginx = Nginx(os.path.join(data, "nginx"), self.raw.get("runtimeWorkers", 1),
                          self.args.digest, 0)
            ref = subprocess.run([self.tool("bench_startup_probe"), "--runs", str(runs),
                                  "--port", str(nginx.port), "--path", "/ping", "--",
                                  *nginx.command()], capture_output=True, text=True)
        finally:
            shutil.rmtree(data, ignore_errors=True)
        parsed = []
        for name, out in (("service", ours), ("nginx", ref)):
            try:
                result = json.loads(out.stdout)
            except ValueError:
                result = {"readyMs": [], "firstAnswerMs": [], "problem": out.stderr[-300:]}
            if result["problem"]:
                self.note(f"start-up of the {name}: {result['problem']}")
            parsed.append(result)
        self.raw["startup"] = {"service": parsed[0], "nginx": parsed[1]}
        med = (lambda v: statistics.median(v) if v else None)
        self.row("Start-up", f"exec to READY=1 (median of {runs})", "ms",
                 med(parsed[0]["readyMs"]), med(parsed[1]["readyMs"]),
                 "nginx: exec to listening", "lower")
        self.row("Start-up", f"exec to first answered /ping (median of {runs})", "ms",
                 med(parsed[0]["firstAnswerMs"]), med(parsed[1]["firstAnswerMs"]), "nginx",
                 "lower")


# ---------------------------------------------------------------------------------------------
# Output

def machine():
    cpu = platform.processor()
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    mem_kib = None
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemTotal:"):
                mem_kib = int(line.split()[1])
    return {"hostname": socket.gethostname(), "cpu": cpu, "logicalProcessors": os.cpu_count(),
            "memoryMiB": mem_kib // 1024 if mem_kib else None, "kernel": platform.release(),
            "loadAverage": os.getloadavg()}


def fmt(value, unit):
    if value is None:
        return "n/a"
    if unit in ("req/s", "KiB", "") or abs(value) >= 1000:
        text = f"{value:,.0f}"
    elif abs(value) >= 10:
        text = f"{value:.1f}"
    else:
        text = f"{value:.2f}"
    return f"{text} {unit}".strip()


def table(rows):
    lines = ["| Measurement | This service | Reference | Ratio |", "|---|---|---|---|"]
    for r in rows:
        ratio = "n/a" if r["ratio"] is None else f"{r['ratio']:.2f}"
        better = " (higher is better)" if r["better"] == "higher" else ""
        lines.append(f"| {r['measurement']}{better} | {fmt(r['service'], r['unit'])} | "
                     f"{fmt(r['reference'], r['unit'])} ({r['referenceName']}) | {ratio} |")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", required=True, help="the source tree")
    parser.add_argument("--build", required=True, help="the benchmark build directory")
    parser.add_argument("--helper", required=True, help="the optimised tavrune-helper")
    parser.add_argument("--core", required=True, help="the admitted, padded test core")
    parser.add_argument("--digest", required=True, help="the admitted digest")
    parser.add_argument("--results", required=True, help="directory for the JSON copy")
    parser.add_argument("--wrk-threads", type=int, default=0,
                        help="wrk's threads (at most one per connection); 0: one per logical "
                             "processor")
    parser.add_argument("--only", default="",
                        help="comma-separated parts to run (digest, micro, owner, load, startup); "
                             "all when empty. 'owner' runs the owner cycles on a service of its "
                             "own, without the footprint and throughput runs that 'load' does "
                             "before them")
    parser.add_argument("--quick", action="store_true",
                        help="short runs, to try the script itself (not for figures)")
    args = parser.parse_args()

    started = time.monotonic()
    parts = set(filter(None, args.only.split(","))) or {"digest", "micro", "load", "startup"}
    unknown = parts - {"digest", "micro", "owner", "load", "startup"}
    if unknown:
        parser.error(f"unknown parts: {', '.join(sorted(unknown))}")
    bench = Bench(args)
    load_before = os.getloadavg()
    if "digest" in parts:
        log("digest speed")
        bench.digest_speed()
    if "micro" in parts:
        log("micro-benchmarks")
        bench.micro()
    waited = 0.0
    if parts & {"owner", "load", "startup"}:
        log(f"waiting for the lock of port {SERVICE_PORT}")
        with open(PORT_LOCK, "a") as lock:
            waited = time.monotonic()
            fcntl.flock(lock, fcntl.LOCK_EX)
            waited = time.monotonic() - waited
            try:
                if "load" in parts:
                    bench.footprint_and_load()
                elif "owner" in parts:
                    bench.owner_cycles_alone()
                if "startup" in parts:
                    log("start-up")
                    bench.startup()
            finally:
                fcntl.flock(lock, fcntl.LOCK_UN)

    order = ["/ping", "/logs", "Digest", "Owner cycles", "Footprint", "Start-up", "Micro"]
    rows = sorted(bench.rows, key=lambda r: order.index(r["group"]))
    now = datetime.datetime.now(datetime.timezone.utc)
    info = machine()
    info["loadAverageBefore"] = load_before
    report = {"date": now.isoformat(timespec="seconds"), "machine": info,
              "runSeconds": round(time.monotonic() - started, 1),
              "portLockWaitSeconds": round(waited, 1), "quick": args.quick,
              "rows": rows, "notes": bench.notes, "raw": bench.raw}
    os.makedirs(args.results, exist_ok=True)
    name = f"{now.strftime('%Y%m%dT%H%M%SZ')}-{info['hostname']}{'-quick' if args.quick else ''}"
    path = os.path.join(args.results, name + ".json")
    with open(path + ".tmp", "w") as f:
        json.dump(report, f, indent=1)
    os.replace(path + ".tmp", path)

    print()
    print(f"Benchmarks of {now.strftime('%Y-%m-%d %H:%M UTC')} on {info['cpu']}, "
          f"{info['logicalProcessors']} logical processors, load average before "
          f"{load_before[0]:.1f}, after {info['loadAverage'][0]:.1f}; ratio = this service / "
          "reference")
    print()
    print(table(rows))
    for text in bench.notes:
        print(f"\nnote: {text}")
    print(f"\nwritten to {os.path.relpath(path, args.root)} after {report['runSeconds']:.0f} s, "
          f"{waited:.0f} s of which waiting for the port lock")


if __name__ == "__main__":
    main()
