#!/usr/bin/env python3
"""Wake-ups and memory of an idle `run`: the agent in its long poll against the
local platform (tools/devplatform), nothing queued, for a fixed time.

A wake-up is a voluntary context switch: a thread of the agent slept and was
woken. They are summed over all of the agent's threads from
/proc/<pid>/task/*/status, before and after the idle period, and shown with
the number of long polls the platform answered in that time (each answer must
wake the agent: one wait ends, the next begins).

    bench/idle_wakeups.py BUILD_DIR [--seconds 60] [--agent PATH]
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
import urllib.request


def switches(pid):
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches:"):
                        total += int(line.split()[1])
        except FileNotFoundError:
            pass
    return total


def private_dirty_kib(pid):
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Private_Dirty:"):
                return int(line.split()[1])
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--agent", help="the agent binary (default: BUILD/src/cmd/zelto-service-agent)")
    ap.add_argument("--poll-seconds", type=int, default=20)
    a = ap.parse_args()
    agent = a.agent or os.path.join(a.build, "src", "cmd", "zelto-service-agent")
    platform = os.path.join(a.build, "tools", "devplatform", "devplatform")
    home = tempfile.mkdtemp(prefix="zelto-idle-")
    dev = subprocess.Popen([platform, "--port", "0", "--poll-seconds", str(a.poll_seconds)],
                           stdout=subprocess.PIPE, text=True)
    port = int(dev.stdout.readline().rsplit(":", 1)[1])
    base = f"http://127.0.0.1:{port}"

    def stats():
        with urllib.request.urlopen(base + "/_control/stats") as r:
            return json.loads(r.read())

    env = dict(os.environ, HOME=home, ZELTO_SERVICE_API_TOKEN="dev-api-token",
               ZELTO_SERVICE_RUNNER_ID="runner_dev")
    p = subprocess.Popen([agent, "run", "--id", "svc_dev", "--namespace", "dev", "--name", "service",
                          "--invoker", "pyzelto", "--gateway-url", base, "--no-keychain", "--log-stderr",
                          "--no-debug-logf"], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL)
    try:
        p.stdout.readline()  # the hello
        p.stdin.write(b'{"type":"hello_ack","protocol_version":1}\n')
        p.stdin.flush()
        deadline = time.monotonic() + 10
        while stats().get("waits", 0) < 1:
            if time.monotonic() > deadline:
                sys.exit("the agent never started its long poll")
            time.sleep(0.05)
        time.sleep(1)
        waits0, sw0 = stats().get("waits", 0), switches(p.pid)
        time.sleep(a.seconds)
        waits1, sw1 = stats().get("waits", 0), switches(p.pid)
        print(json.dumps({"seconds": a.seconds, "wakeups": sw1 - sw0,
                          "long_polls_answered": waits1 - waits0,
                          "private_dirty_kib": private_dirty_kib(p.pid),
                          "threads": len(os.listdir(f"/proc/{p.pid}/task"))}))
    finally:
        p.terminate()
        p.wait()
        dev.terminate()
        dev.wait()


if __name__ == "__main__":
    main()
