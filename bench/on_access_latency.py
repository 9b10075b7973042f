#!/usr/bin/python3
"""On-access latency: from the close of an EICAR test file in a watched folder until the daemon's engine has
quarantined it (the file is gone from the folder), with the whole daemon running enrolled against the simulated
management service. bench/on_access_latency.sh builds and calls this; it can also be run on its own:

  on_access_latency.py run --daemon BIN --standin LIB --label NAME [--files N] [--burst B] [--out FILE]
      sets up a scratch root (test PKI, simulated service, stored enrolment and scan configuration, the stand-in
      engine staged), starts the daemon, waits until on-access scanning is on, then
        sequential: N files one after another, each waited for before the next is written
        burst:      B files written at once, the time until the last one is gone
      and appends one JSON line with the figures to FILE (or prints it). Needs root, like the daemon.
  on_access_latency.py summary FILE
      prints the figures of every label in FILE, runs of one label pooled.
"""

import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.dirname(HERE)
PY = "/usr/bin/python3"
HELPER = os.path.join(SRC, "tools", "demo", "demo_helper.py")
PKI = os.path.join(SRC, "tools", "pki", "make_pki.py")
SIM = os.path.join(SRC, "tools", "mgmt_sim", "mgmt_sim.py")
DATA_DIR = "var/lib/ZelkNetworks/EndpointProtection"
EICAR = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR" + "-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
WAIT = 120          # seconds the set-up may take
FILE_LIMIT = 10.0   # seconds one file may take before it counts as missed


def wait_for(check, seconds, what):
    deadline = time.monotonic() + seconds
    while not check():
        if time.monotonic() > deadline:
            raise RuntimeError("no %s within %d s" % (what, seconds))
        time.sleep(0.1)


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def gone_after(path, start, limit=FILE_LIMIT):
    """Seconds from start until path no longer exists, or None past the limit."""
    while os.path.lexists(path):
        if time.perf_counter() - start > limit:
            return None
        time.sleep(0.0002)
    return time.perf_counter() - start


def write_eicar(path):
    with open(path, "w") as f:
        f.write(EICAR)
    return time.perf_counter()  # after the close


def measure(args, top):
    root = os.path.join(top, "root")
    work = os.path.join(top, "work")
    watch = os.path.join(root, "home", "user", "Downloads")
    os.makedirs(watch)
    os.makedirs(work)
    ca = os.path.join(work, "ca")
    subprocess.run([PY, PKI, "ca", "--out", ca, "--cn", "Bench CA"], check=True, stdout=subprocess.DEVNULL)
    server = os.path.join(work, "server")
    subprocess.run([PY, PKI, "cert", "--ca", ca, "--out", server, "--kind", "server", "--cn", "127.0.0.1",
                    "--host", "127.0.0.1"], check=True, stdout=subprocess.DEVNULL)
    ready = os.path.join(work, "sim.ready")
    sim_log = open(os.path.join(work, "sim.log"), "w")
    sim = subprocess.Popen([PY, SIM, "--ca", ca, "--server", server, "--ready-file", ready],
                           stdin=subprocess.DEVNULL, stdout=sim_log, stderr=sim_log)
    daemon = None
    try:
        wait_for(lambda: os.path.exists(ready), 30, "simulated service")
        with open(ready) as f:
            url = "https://127.0.0.1:%d" % json.load(f)["port"]
        subprocess.run([PY, HELPER, "provision", "--root", root, "--sim-ca", ca, "--vendor-ca", ca, "--sim-url",
                        url, "--watch", watch], check=True, stdout=subprocess.DEVNULL)
        subprocess.run([PY, HELPER, "stage-engine", "--standin", args.standin, "--watch", watch, "--quarantine",
                        os.path.join(root, "quarantine"), "--out",
                        os.path.join(root, "var/lib/ZelkEndpointProtection")], check=True)
        # Enrolled at the simulated service: its addresses stored, the status certified, as enrolment leaves them.
        subprocess.run([PY, "-c", ENROL, os.path.join(root, DATA_DIR, "prod", "db-non-service.dat"), url],
                       check=True)
        log = os.path.join(root, DATA_DIR, "logs", "epp.log")
        env = dict(os.environ, EPP_ROOT=root)
        daemon = subprocess.Popen([args.daemon], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=open(os.path.join(work, "daemon.err"), "w"))
        wait_for(lambda: "Successfully set configuration profile" in read(log), WAIT, "on-access scanning")
        # One file first: the first scan pays for warming caches.
        gone_after(os.path.join(watch, "warm-up.com"), write_eicar(os.path.join(watch, "warm-up.com")))

        load_before = os.getloadavg()
        sequential, missed = [], 0
        for i in range(args.files):
            path = os.path.join(watch, "seq-%d.com" % i)
            took = gone_after(path, write_eicar(path))
            if took is None:
                missed += 1
            else:
                sequential.append(took * 1000)
        burst_ms = None
        if args.burst > 0:
            paths = [os.path.join(watch, "burst-%d.com" % i) for i in range(args.burst)]
            start = time.perf_counter()
            for path in paths:
                write_eicar(path)
            ends = [gone_after(path, start, FILE_LIMIT * 3) for path in paths]
            if all(e is not None for e in ends):
                burst_ms = max(ends) * 1000
            else:
                missed += sum(1 for e in ends if e is None)
        load_after = os.getloadavg()
        if daemon.poll() is not None:
            raise RuntimeError("the daemon ended during the measurement")
        return {"label": args.label, "files": args.files, "missed": missed, "sequential_ms": sequential,
                "burst": args.burst, "burst_ms": burst_ms, "load_before": load_before[0],
                "load_after": load_after[0], "cores": os.cpu_count()}
    finally:
        for process in (daemon, sim):
            if process is not None and process.poll() is None:
                process.send_signal(signal.SIGTERM)
                try:
                    process.wait(20)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        sim_log.close()


# Stores the enrolled state and the service addresses, as the tests' enrolled root does: through SQLite's own
# module, the rows that the daemon reads at start ("world_storage" table, JSON units).
ENROL = r"""
import json, os, sqlite3, sys
db, url = sys.argv[1], sys.argv[2]
os.makedirs(os.path.dirname(db), mode=0o700, exist_ok=True)
c = sqlite3.connect(db)
c.execute("CREATE TABLE IF NOT EXISTS world_storage(id TEXT PRIMARY KEY, data TEXT)")
status = {"connected": False, "lastCommunicationTime": 0, "onboarding_state": {"status": 4, "reason": ""},
          "agentId": "bench-agent", "identity": None, "deleted": False, "cert_expired": False}
urls = {k: url for k in ("registrationServiceUrl", "certifiedRegistrationServiceUrl", "configServiceUrl",
                         "onlineServiceUrl", "clientUpgradeServiceUrl", "logUploadServiceUrl")}
urls["telemetryServiceUrl"] = ""  # no telemetry task
for key, value in (("server_communication_status", status), ("service_urls", urls)):
    c.execute("INSERT OR REPLACE INTO world_storage(id, data) VALUES(?, ?)", (key, json.dumps(value)))
c.commit()
os.chmod(db, 0o600)
"""


def run(args):
    if os.geteuid() != 0:
        print("run as root: the daemon loads only an engine library that root owns", file=sys.stderr)
        return 1
    top = tempfile.mkdtemp(prefix="zelk-lat-", dir="/tmp")
    try:
        result = measure(args, top)
    except Exception as error:  # the scratch root stays for a look
        print("measurement failed: %s (files in %s)" % (error, top), file=sys.stderr)
        return 1
    shutil.rmtree(top, ignore_errors=True)
    line = json.dumps(result)
    if args.out:
        with open(args.out, "a") as f:
            f.write(line + "\n")
    else:
        print(line)
    seq = result["sequential_ms"]
    print("  %-8s close->quarantined median %.2f ms, p90 %.2f ms over %d files; burst of %d: %s; load %.1f"
          % (args.label, statistics.median(seq) if seq else float("nan"),
             percentile(seq, 90), len(seq), args.burst,
             "%.0f ms" % result["burst_ms"] if result["burst_ms"] is not None else "-", result["load_before"]),
          file=sys.stderr)
    return 0


def percentile(values, p):
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100.0 * (len(ordered) - 1))))]


def summary(args):
    runs = {}
    with open(args.file) as f:
        for line in f:
            if line.strip():
                r = json.loads(line)
                runs.setdefault(r["label"], []).append(r)
    for label, rs in runs.items():
        seq = [v for r in rs for v in r["sequential_ms"]]
        bursts = [r["burst_ms"] for r in rs if r["burst_ms"] is not None]
        loads = [r["load_before"] for r in rs] + [r["load_after"] for r in rs]
        print("%-8s %d run(s): close->quarantined median %.2f ms, mean %.2f ms, p90 %.2f ms, p99 %.2f ms "
              "(%d files, %d missed); burst of %d: median %s; load average %.1f-%.1f on %d cores"
              % (label, len(rs), statistics.median(seq), statistics.mean(seq), percentile(seq, 90),
                 percentile(seq, 99), len(seq), sum(r["missed"] for r in rs), rs[0]["burst"],
                 "%.0f ms" % statistics.median(bursts) if bursts else "-", min(loads), max(loads),
                 rs[0]["cores"]))
    return 0


def main(argv):
    parser = argparse.ArgumentParser(description="On-access latency of the daemon")
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("run")
    p.add_argument("--daemon", required=True)
    p.add_argument("--standin", required=True)
    p.add_argument("--label", default="daemon")
    p.add_argument("--files", type=int, default=200)
    p.add_argument("--burst", type=int, default=50)
    p.add_argument("--out")
    p = sub.add_parser("summary")
    p.add_argument("file")
    args = parser.parse_args(argv)
    return run(args) if args.command == "run" else summary(args)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
