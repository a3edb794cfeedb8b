#!/usr/bin/env python3
"""Soak run of the service: kiv_modem_sim and kiv_host as processes, clients (kiv_soak_client)
that come and go, some killed outright, while the simulator's faults change at random.

Passes when every client that lived got exactly one final answer to each request it sent (the
clients judge that themselves), the registry ends empty (the host log's AddClient and
DeleteClient lines balance), and the host stops cleanly on SIGTERM without a sanitizer report.
The seed is printed; $KIV_SOAK_SEED or --seed repeats the same random choices (the timing of the
processes still varies)."""

import argparse
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

QUERY_KEYS = ["0x0000010100000001", "0x0000010100000002", "0x0000010100000003", "0x0000010300000040",
              "0x000001ff00000007"]
INDICATION_KEYS = ["0x0000010100010010", "0x0000010200010030"]
FAULT_KINDS = ["drop", "delay", "fail", "garbage", "noConfirm"]
SANITIZER_MARKS = ["LeakSanitizer", "AddressSanitizer", "runtime error:", "ThreadSanitizer"]
REGISTRY_LINE = re.compile(r"(AddClient|DeleteClient) success, clientId: (\d+)")


def log(text):
    print("soak: " + text, flush=True)


def wait_for(predicate, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


def stop_process(proc, timeout):
    """SIGTERM, then SIGKILL after timeout; the exit status (None when it had to be killed)."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
    try:
        return proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        return None


class Control:
    """The simulator's control socket: one JSON line each way."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(5)
        self.sock.connect(path)
        self.reader = self.sock.makefile("r")

    def call(self, command):
        self.sock.sendall((json.dumps(command) + "\n").encode())
        answer = json.loads(self.reader.readline())
        if not answer.get("ok"):
            raise RuntimeError("simulator refused %s: %s" % (command, answer.get("error")))
        return answer

    def close(self):
        self.reader.close()
        self.sock.close()


class Soak:
    def __init__(self, args, work):
        self.args = args
        self.work = work
        self.rng = random.Random(args.seed)
        self.bin = os.path.abspath(args.bin)
        self.root = os.path.join(work, "root")
        self.socket = os.path.join(work, "kiv.sock")
        self.host_log = os.path.join(work, "host.log")
        self.sim = None
        self.host = None
        self.control = None
        self.clients = []  # running: dicts with proc, index, killAt
        self.next_index = 1
        self.summaries = []
        self.kills = 0
        self.faults = {}
        self.indications = 0
        self.started = time.monotonic()
        self.problems = []  # the run's own findings (not a client's)

    # --- processes -------------------------------------------------------------------------
    def start_simulator(self):
        sim = os.path.join(self.bin, "kiv_modem_sim")
        subprocess.run([sim, "--make-sysroot", self.root], check=True, stdout=subprocess.DEVNULL)
        self.sim_err = open(os.path.join(self.work, "sim.log"), "w")
        self.sim = subprocess.Popen([sim, "--sysroot", self.root, "--example-scenario", "-q"],
                                    stdout=subprocess.PIPE, stderr=self.sim_err, text=True)
        paths = {}
        while len(paths) < 2:
            line = self.sim.stdout.readline()
            if not line:
                raise RuntimeError("kiv_modem_sim ended before it was ready; see sim.log")
            key, _, value = line.strip().partition("=")
            paths[key] = value
        self.emulator = paths["KIV_GENL_EMULATOR"]
        self.control = Control(paths["KIV_MODEM_SIM_CONTROL"])
        self.control.call({"cmd": "ping"})

    def start_host(self):
        env = dict(os.environ, KIV_SYSROOT=self.root, KIV_GENL_EMULATOR=self.emulator, KIV_LOG_LEVEL="info")
        self.host_err = open(self.host_log, "w")
        self.host = subprocess.Popen([os.path.join(self.bin, "kiv_host"), "--socket", self.socket], env=env,
                                     stdout=subprocess.DEVNULL, stderr=self.host_err)
        if not wait_for(lambda: "serving on" in self.read_host_log() or self.host.poll() is not None, 30):
            raise RuntimeError("kiv_host did not start serving; see host.log")
        if self.host.poll() is not None:
            raise RuntimeError("kiv_host ended at start (status %s); see host.log" % self.host.returncode)

    def read_host_log(self):
        with open(self.host_log, errors="replace") as f:
            return f.read()

    # --- clients -----------------------------------------------------------------------------
    def spawn_client(self, remaining):
        index = self.next_index
        self.next_index += 1
        send_ms = self.rng.randint(300, max(300, min(5000, int(remaining * 1000))))
        cmd = [os.path.join(self.bin, "kiv_soak_client"), "--socket", self.socket, "--index", str(index),
               "--seed", str(self.rng.getrandbits(63)), "--send-ms", str(send_ms),
               "--max-flags", str(self.args.max_flags)]
        kill_at = None
        if self.rng.random() < self.args.kill_share:
            # A third of the kills land in the first 50 ms, around the registration.
            early = self.rng.random() < 0.33
            kill_at = time.monotonic() + (self.rng.uniform(0, 0.05) if early else
                                          self.rng.uniform(0, send_ms / 1000 + 3))
        err = open(os.path.join(self.work, "client%d.err" % index), "w")
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=err, text=True)
        err.close()
        self.clients.append({"proc": proc, "index": index, "killAt": kill_at})

    def tend_clients(self):
        now = time.monotonic()
        for client in list(self.clients):
            proc = client["proc"]
            if proc.poll() is None and client["killAt"] is not None and now >= client["killAt"]:
                proc.kill()
                proc.wait()
                self.kills += 1
                client["killed"] = True
            if proc.poll() is None:
                continue
            self.clients.remove(client)
            out = proc.stdout.read()
            proc.stdout.close()
            if client.get("killed"):
                continue
            self.collect(client["index"], proc.returncode, out)

    def collect(self, index, status, out):
        summary = None
        for line in out.splitlines():
            if line.startswith("{"):
                summary = json.loads(line)
        if summary is None:
            self.problems.append("client %d ended with status %d and no summary; see client%d.err" %
                                 (index, status, index))
            return
        self.summaries.append(summary)
        if status not in (0, 4) or summary["error"]:
            self.problems.append("client %d (id %d) ended with status %d: %s" %
                                 (index, summary["clientId"], status, summary["error"] or "see client%d.err" % index))

    # --- faults and indications ------------------------------------------------------------------------------
    def random_fault(self):
        pick = self.rng.random()
        if pick < 0.1:
            # Broadcasts to the subscribers run beside the answers.
            if self.rng.random() < 0.5:
                self.control.call({"cmd": "indicate", "key": self.rng.choice(INDICATION_KEYS), "type": 9})
            else:
                self.control.call({"cmd": "notify", "result": self.rng.randint(0, 7), "moduleId": 0x101,
                                   "modemId": 0, "almId": 0x10})
            self.indications += 1
            return
        if pick < 0.15:
            self.control.call({"cmd": "clearFaults"})
            self.faults["clearFaults"] = self.faults.get("clearFaults", 0) + 1
            return
        kind = self.rng.choice(FAULT_KINDS)
        fault = {"cmd": "fault", "kind": kind, "times": self.rng.randint(1, 4)}
        pick = self.rng.random()
        if pick < 0.6:
            fault["match"] = "query"
            if self.rng.random() < 0.7:
                fault["key"] = self.rng.choice(QUERY_KEYS)
        elif pick < 0.95:
            fault["match"] = "setting"
            if self.rng.random() < 0.5:
                fault["msgType"] = self.rng.choice([20, 21, 22])
        else:
            fault["match"] = "any"
        if kind == "delay":
            fault["ms"] = self.rng.choice([self.rng.randint(10, 500), self.rng.randint(500, 7000)])
        self.control.call(fault)
        self.faults[kind] = self.faults.get(kind, 0) + 1

    # --- the run -----------------------------------------------------------------------------
    def run(self):
        self.start_simulator()
        self.start_host()
        log("host and simulator up in %s" % self.work)
        end = time.monotonic() + self.args.seconds
        next_fault = time.monotonic()
        while time.monotonic() < end:
            if len(self.clients) < self.args.clients:
                self.spawn_client(end - time.monotonic())
            if time.monotonic() >= next_fault:
                self.random_fault()
                next_fault = time.monotonic() + self.rng.uniform(0.1, 0.5)
            self.tend_clients()
            time.sleep(0.02)
        log("sending phase over; waiting for %d clients" % len(self.clients))
        if not wait_for(lambda: (self.tend_clients(), not self.clients)[1], 40):
            for client in self.clients:
                self.problems.append("client %d did not end within 40 s" % client["index"])
                client["proc"].kill()
            self.tend_clients()
        self.control.call({"cmd": "clearFaults"})
        self.check_registry()
        self.stop_host()

    def registered(self):
        live = set()
        for kind, client_id in REGISTRY_LINE.findall(self.read_host_log()):
            (live.add if kind == "AddClient" else live.discard)(int(client_id))
        return live

    def check_registry(self):
        # Killed clients are removed when the host sees their connection close.
        if not wait_for(lambda: not self.registered(), 10):
            self.problems.append("registry not empty at the end: client ids %s still registered" %
                                 sorted(self.registered()))

    def stop_host(self):
        status = stop_process(self.host, 60)
        text = self.read_host_log()
        if status != 0:
            self.problems.append("kiv_host stopped with status %s (0 expected); see host.log" % status)
        marks = [m for m in SANITIZER_MARKS if m in text]
        if marks:
            self.problems.append("host log holds sanitizer reports (%s); see host.log" % ", ".join(marks))
        if "kiv_host: stopped" not in text:
            self.problems.append("host log lacks its stop line")

    def close(self):
        if self.control is not None:
            self.control.close()
        for proc in [self.host, self.sim]:
            if proc is not None:
                stop_process(proc, 10)
        for client in self.clients:
            client["proc"].kill()
            client["proc"].wait()

    def report(self):
        total = {k: sum(s[k] for s in self.summaries)
                 for k in ["requests", "malformed", "refused", "answers", "finals", "intermediates", "unsolicited",
                          "reentries"]}
        violations = sum(s["violationCount"] for s in self.summaries)
        for s in self.summaries:
            for v in s["violations"]:
                log("VIOLATION client %d (id %d, mask 0x%x): %s" % (s["index"], s["clientId"], s["mask"], v))
        for p in self.problems:
            log("FAILURE " + p)
        faults = sum(v for k, v in self.faults.items() if k != "clearFaults")
        log("seed %d: %d clients, %d lived to the end, %d killed; %.0f s in all" %
            (self.args.seed, self.next_index - 1, len(self.summaries), self.kills, time.monotonic() - self.started))
        log("requests %d (malformed %d, refused %d, sent from inside a callback %d); answers %d (final %d, "
            "intermediate %d), unsolicited %d" %
            (total["requests"], total["malformed"], total["refused"], total["reentries"], total["answers"],
             total["finals"], total["intermediates"], total["unsolicited"]))
        log("faults %d (%s); indications and notifications sent %d" %
            (faults, ", ".join("%s %d" % kv for kv in sorted(self.faults.items())), self.indications))
        log("violations %d, failures %d" % (violations, len(self.problems)))
        return violations == 0 and not self.problems


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin", required=True, help="folder of kiv_host, kiv_modem_sim and kiv_soak_client")
    parser.add_argument("--seconds", type=float, default=30, help="sending phase (default 30)")
    parser.add_argument("--seed", type=int, default=None, help="random seed (default $KIV_SOAK_SEED, else random)")
    parser.add_argument("--clients", type=int, default=6, help="clients running at once (default 6)")
    parser.add_argument("--kill-share", type=float, default=0.35, help="share of clients killed (default 0.35)")
    parser.add_argument("--max-flags", type=int, default=6, help="most flags in one query (default 6)")
    parser.add_argument("--keep", action="store_true", help="keep the work folder also when the run passes")
    args = parser.parse_args()
    if args.seed is None:
        env = os.environ.get("KIV_SOAK_SEED")
        args.seed = int(env) if env else random.SystemRandom().getrandbits(32)
    log("seed %d (repeat with KIV_SOAK_SEED=%d)" % (args.seed, args.seed))
    work = tempfile.mkdtemp(prefix="kiv_soak.")
    soak = Soak(args, work)
    ok = False
    try:
        soak.run()
        ok = soak.report()
    except Exception as e:  # the run itself broke: keep what it left
        log("FAILURE the run broke: %s" % e)
    finally:
        soak.close()
    if ok and not args.keep:
        shutil.rmtree(work, ignore_errors=True)
    else:
        log("logs kept in %s" % work)
    log("PASSED" if ok else "FAILED")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
