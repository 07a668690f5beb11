#!/usr/bin/env python3
"""Hostile-client figures for the digest bounds: owner-starts of the admitted core while other
users' processes hash files, and a v1 /stop while v1 /start requests hash.

  sudo bench/hostile.py --helper BUILD/src/tavrune-helper \
      --helperctl BUILD/tools/helperctl/helperctl --core BUILD/tools/testcore/testcore [--part owner,v1stop]

Needs root: the hostile processes run as uid 65534. The service must admit --core (a build with
the test core admitted, e.g. the `native` preset). Takes the port lock of the process tests.

owner: 64 helperctl sessions as uid 65534, each naming itself as the owner, loop owner-start of
one 2 GiB world-readable file in a root-owned folder, each request spelling the path differently
(extra slashes), one request in flight per process. A GUI stand-in (helperctl session as root)
then does six owner-start / owner-stop cycles of the admitted core: their answers and owner-start
times, beside six cycles with nothing else running. v1stop: 300 raw v1 /start requests of a
sparse 1 TiB file, then the time until a v1 /stop is answered. Prints one JSON object.
"""

import argparse
import fcntl
import json
import os
import shutil
import socket
import statistics
import subprocess
import tempfile
import threading
import time

PORT = 47991
PORT_LOCK = "/tmp/tavrune-port-47991.lock"
NOBODY = 65534


def http(method, path, body=b"", timeout=30.0):
    with socket.create_connection(("127.0.0.1", PORT), timeout=timeout) as s:
        head = (f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\n"
                f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode()
        s.sendall(head + body)
        raw = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            raw += chunk
    head, _, rest = raw.partition(b"\r\n\r\n")
    return int(head.split()[1]), head.decode(), rest


def wait_until(ready, limit=20.0):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if ready():
            return True
        time.sleep(0.02)
    return False


def threads_named(pid, name):
    count = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/comm") as f:
                count += f.read().strip() == name
        except OSError:
            pass
    return count


class Service:
    def __init__(self, binary, work):
        self.data = os.path.join(work, "data")
        os.makedirs(self.data, exist_ok=True)
        env = dict(os.environ, ProgramData=self.data)
        env.pop("NOTIFY_SOCKET", None)
        self.out = open(os.path.join(work, "service-output.log"), "ab")
        self.proc = subprocess.Popen([binary], env=env, stdout=self.out, stderr=subprocess.STDOUT)

        def answering():
            try:
                return http("GET", "/ping", timeout=0.5)[0] == 200
            except OSError:
                return False
        if not wait_until(answering):
            raise RuntimeError("the service did not start")
        self.epoch = http("GET", "/ping")[1].lower().split("x-pelorin-helper-boot-epoch:")[1]
        self.epoch = self.epoch.split()[0]

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.out.close()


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


def gui_cycles(helperctl, epoch, core, first_generation):
    gui = Session(helperctl, epoch)
    results = []
    try:
        for i in range(6):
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
        f.truncate(2 << 30)  # sparse; hashing it takes longer than owner-start's 1200 ms budget
    os.chmod(big, 0o644)
    helperctl = os.path.join(work, "helperctl")
    shutil.copy(args.helperctl, helperctl)
    os.chmod(helperctl, 0o755)
    service = Service(args.helper, work)
    stop = threading.Event()
    counts = {}
    try:
        # The first owner-start computes the admitted core's digest; the six that count follow.
        gui_cycles(helperctl, service.epoch, args.core, 1)
        unloaded = gui_cycles(helperctl, service.epoch, args.core, 10)

        def hostile(n):
            session = Session(helperctl, service.epoch, as_nobody=True)
            generation = 0
            try:
                while not stop.is_set():
                    generation += 1
                    spelling = folder + "/" * (1 + (generation + n) % 64) + "big.bin"
                    answer = session.run("owner-start", f"hostile-{n:04d}", str(generation),
                                         spelling, "")
                    if not answer:
                        break
                    reason = json.loads(answer).get("reason", json.loads(answer).get("status"))
                    counts[reason] = counts.get(reason, 0) + 1
            finally:
                session.close()
        workers = [threading.Thread(target=hostile, args=(n,)) for n in range(64)]
        for w in workers:
            w.start()
        time.sleep(3)
        loaded = gui_cycles(helperctl, service.epoch, args.core, 100)
        stop.set()
        for w in workers:
            w.join()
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
    service = Service(args.helper, work)
    sockets = []
    try:
        body = json.dumps({"path": huge, "arg": "slow"}).encode()
        for _ in range(300):
            s = socket.create_connection(("127.0.0.1", PORT))
            s.sendall((f"POST /start HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\n"
                       f"Content-Length: {len(body)}\r\n\r\n").encode() + body)
            sockets.append(s)
        filled = wait_until(lambda: threads_named(service.proc.pid, "v1-route") >= 256, 5)
        began = time.monotonic()
        try:
            status = http("POST", "/stop", timeout=args.stop_wait)[0]
        except OSError as e:
            status = f"no answer ({e.__class__.__name__})"
        ms = (time.monotonic() - began) * 1000
    finally:
        for s in sockets:
            s.close()
        service.stop()
    return {"startThreadsFilled": filled, "stopStatus": status, "stopMs": round(ms, 1)}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--helper", required=True)
    parser.add_argument("--helperctl", required=True)
    parser.add_argument("--core", required=True)
    parser.add_argument("--part", default="owner,v1stop")
    parser.add_argument("--stop-wait", type=float, default=15.0,
                        help="how long the v1 /stop is waited for, in seconds")
    args = parser.parse_args()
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
