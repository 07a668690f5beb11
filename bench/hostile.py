#!/usr/bin/env python3
"""Hostile-client figures for the digest bounds: owner-starts of the admitted core while other
users' processes hash files, and a v1 /stop while v1 /start requests hash.

  sudo bench/hostile.py --helper BUILD/src/tavrune-helper \
      --helperctl BUILD/tools/helperctl/helperctl --core BUILD/tools/testcore/testcore [--part owner,v1stop]

Needs root: the hostile processes run as uid 65534. The service must admit --core (a build with
the test core admitted, e.g. the `native` preset). Takes the port lock of the process tests.

owner: 64 helperctl sessions as uid 65534, each naming itself as the owner, loop owner-start of
one 16 GiB (sparse) world-readable file in a root-owned folder, each request spelling the path differently
(extra slashes), one request in flight per process. A GUI stand-in (helperctl session as root)
then does six (--cycles) owner-start / owner-stop cycles of the admitted core, timed in a process
of its own: their answers and owner-start times, beside six cycles with nothing else running
(--hostile names other loads to compare with: see --help). v1stop: 300 raw v1 /start requests of a
sparse 1 TiB file, then the time until a v1 /stop is answered. Prints one JSON object.
"""

import argparse
import fcntl
import hashlib
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402  (the service and HTTP helpers of the benchmarks)

PORT = bench.SERVICE_PORT
PORT_LOCK = bench.PORT_LOCK
NOBODY = 65534


def threads_named(pid, name):
    return sum(1 for _, _, named in bench.task_figures(pid).values() if named == name)


def start_service(helper, core, work):
    data = os.path.join(work, "data")
    os.makedirs(data)
    service = bench.Service(helper, data).start(sha256_of(core))
    service.epoch = bench.http_get(PORT, "/ping")[1]["x-pelorin-helper-boot-epoch"]
    return service


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


class Session:
    """A helperctl session: one command a line in, one answer a line out."""

    def __init__(self, helperctl, epoch, as_nobody=False):
        cmd = [helperctl, "session"]
        if as_nobody:
            cmd = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"] + cmd
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     env=dict(os.environ, HELPERCTL_EPOCH=epoch), text=True,
                                     bufsize=1)

    def run(self, *words):
        self.proc.stdin.write("\t".join(words) + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline()

    def close(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def gui_cycles(helperctl, epoch, core, first_generation, cycles):
    """The six cycles, timed in a process of their own: the driver's 64 threads share one
    interpreter lock, and a GUI stand-in among them would time its turns at the lock too."""
    answer = subprocess.run([sys.executable, os.path.abspath(__file__), "--gui-cycles", helperctl,
                             epoch, core, str(first_generation), str(cycles)],
                            check=True, capture_output=True, text=True).stdout
    return json.loads(answer)


def timed_gui_cycles(helperctl, epoch, core, first_generation, cycles):
    gui = Session(helperctl, epoch)
    results = []
    try:
        for i in range(cycles):
            generation = str(first_generation + i)
            began = time.monotonic()
            answer = gui.run("owner-start", "guisession-0001", generation, core, "")
            ms = (time.monotonic() - began) * 1000
            status = json.loads(answer).get("status") if answer.strip() else "no answer"
            results.append({"status": status, "ms": round(ms, 2),
                            "reason": json.loads(answer).get("reason") if answer.strip() else None})
            gui.run("owner-stop", "guisession-0001", generation)
    finally:
        gui.close()
    return results


def owner_part(args, work):
    folder = os.path.join(work, "others")
    os.makedirs(folder)
    os.chmod(folder, 0o755)
    big = os.path.join(folder, "big.bin")
    with open(big, "wb") as f:
        # Sparse; hashing it takes far longer than owner-start's 1200 ms budget even from memory
        # (2 GiB of zeros was hashed within it now and then, and then remembered).
        f.truncate(16 << 30)
    os.chmod(big, 0o644)
    small = os.path.join(folder, "small.bin")
    with open(small, "wb") as f:
        f.write(b"small" * 100)
    os.chmod(small, 0o644)
    helperctl = os.path.join(work, "helperctl")
    shutil.copy(args.helperctl, helperctl)
    os.chmod(helperctl, 0o755)
    service = start_service(args.helper, args.core, work)
    stop = threading.Event()
    counts = {}
    try:
        # The first owner-start computes the admitted core's digest; the six that count follow.
        gui_cycles(helperctl, service.epoch, args.core, 1, 1)
        unloaded = gui_cycles(helperctl, service.epoch, args.core, 10, args.cycles)

        def hostile(n):
            session = Session(helperctl, service.epoch, as_nobody=True)
            generation = 0
            try:
                while not stop.is_set():
                    generation += 1
                    spelling = folder + "/" * (1 + (generation + n) % 64) + "big.bin"
                    if args.hostile == "small":
                        if stop.wait(1.2):
                            break
                        spelling = folder + "/" * (1 + (generation + n) % 64) + "small.bin"
                        answer = session.run("owner-start", f"hostile-{n:04d}", str(generation),
                                             spelling, "")
                        reason = answer and json.loads(answer).get("reason")
                        counts[reason] = counts.get(reason, 0) + 1
                        continue
                    if args.hostile == "idle":
                        stop.wait()
                        break
                    if args.hostile in ("ping", "slowping"):
                        if args.hostile == "slowping" and stop.wait(1.2):
                            break
                        answer = session.run("ping")
                        reason = "ping" if answer else None
                    else:
                        answer = session.run("owner-start", f"hostile-{n:04d}", str(generation),
                                             spelling, "")
                        reason = answer and json.loads(answer).get(
                            "reason", json.loads(answer).get("status"))
                    if not answer:
                        break
                    counts[reason] = counts.get(reason, 0) + 1
            finally:
                session.close()
        if args.hostile == "sha256sum":
            # The one computation the 64 share (one file, one identity), outside the service.
            outside = [subprocess.Popen(["sha256sum", big], stdout=subprocess.DEVNULL)]
            workers = []
        else:
            outside = []
            workers = [threading.Thread(target=hostile, args=(n,)) for n in range(64)]
        for w in workers:
            w.start()
        time.sleep(3)
        loaded = gui_cycles(helperctl, service.epoch, args.core, 10 + args.cycles, args.cycles)
        stop.set()
        for w in workers:
            w.join()
        for p in outside:
            p.kill()
            p.wait()
    finally:
        stop.set()
        service.stop()
    p50 = lambda rows: statistics.median(r["ms"] for r in rows)
    return {"unloaded": unloaded, "loaded": loaded, "unloadedP50Ms": p50(unloaded),
            "loadedP50Ms": p50(loaded), "hostileAnswers": counts}


def v1stop_part(args, work):
    huge = os.path.join(work, "huge.bin")
    with open(huge, "wb") as f:
        f.truncate(1 << 40)
    service = start_service(args.helper, args.core, work)
    sockets = []
    try:
        body = json.dumps({"path": huge, "arg": "slow"}).encode()
        for _ in range(300):
            s = socket.create_connection(("127.0.0.1", PORT))
            s.sendall((f"POST /start HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\n"
                       f"Content-Length: {len(body)}\r\n\r\n").encode() + body)
            sockets.append(s)
        filled = bench.wait_until(lambda: threads_named(service.pid, "v1-route") >= 256, 5)
        began = time.monotonic()
        raw = bench.http_exchange(PORT, f"POST /stop HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\n"
                                  "Content-Length: 0\r\nConnection: close\r\n\r\n".encode(),
                                  args.stop_wait)
        ms = (time.monotonic() - began) * 1000
        status = int(raw[9:12]) if raw else "no answer"
    finally:
        for s in sockets:
            s.close()
        service.stop()
    return {"startThreadsFilled": filled, "stopStatus": status, "stopMs": round(ms, 1)}


def main():
    if len(sys.argv) == 7 and sys.argv[1] == "--gui-cycles":
        print(json.dumps(timed_gui_cycles(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]),
                                          int(sys.argv[6]))))
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--helper", required=True)
    parser.add_argument("--helperctl", required=True)
    parser.add_argument("--core", required=True)
    parser.add_argument("--part", default="owner,v1stop")
    parser.add_argument("--hostile", choices=("owner-start", "ping", "sha256sum", "idle", "slowping", "small"), default="owner-start",
                        help="what the 64 processes loop: owner-start of the 16 GiB file, or /ping "
                             "(the same load without any digest, for comparison), /ping once every 1.2 s, "
                             "owner-start of a small file once every 1.2 s (the same requests "
                             "without the hashing), "
                             "nothing (64 idle sessions), or one sha256sum process of that file "
                             "(the hashing alone, outside the service)")
    parser.add_argument("--cycles", type=int, default=6,
                        help="the GUI stand-in's owner-start / owner-stop cycles in each phase")
    parser.add_argument("--stop-wait", type=float, default=15.0,
                        help="how long the v1 /stop is waited for, in seconds")
    args = parser.parse_args()
    # The service takes only a path from the root that goes through no link.
    args.helper, args.helperctl, args.core = (
        os.path.realpath(p) for p in (args.helper, args.helperctl, args.core))
    results = {}
    with open(PORT_LOCK, "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        for part in filter(None, args.part.split(",")):
            work = tempfile.mkdtemp(prefix="tavrune-hostile-")
            os.chmod(work, 0o755)
            try:
                results[part] = (owner_part if part == "owner" else v1stop_part)(args, work)
            finally:
                shutil.rmtree(work, ignore_errors=True)
    print(json.dumps(results, indent=1))


if __name__ == "__main__":
    main()
