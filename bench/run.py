#!/usr/bin/env python3
"""Benchmarks of the agent's hot path; prints one table.

End to end: N executions drained through the real binary (`run --exit-when-idle`
against bench_gateway, served by the echo adapter of bench_pipeline), and in
the same run two floors (bench_pipeline floor: the same HTTP requests over one
kept-alive connection and the same pipe round trip through a child, nothing
else; and the validating floor, which also checks every JSON document it
receives with simdjson). Small and 1 MiB payloads, agent and floors
alternating, repeated; medians. Per small execution, the time from its claim
answer to its mark (p50, p99, p99.9), for the agent and the floors. Also:
throughput with 1 in 20 executions answered by an error reply against
error-free runs, the debug log's cost (agent with and without it,
alternating), memory of `run` (RSS, PSS, private dirty from smaps_rollup) idle
and at its peak under 1 MiB load, start-up time of `version`, SIGTERM to exit
during a long poll, and the micro-benchmarks of bench_micro (execution codecs,
long IPC lines, JoinURL, debug log record, validation against simdjson).

With --compare DIR, the agent of another build (DIR/src/cmd/zelto-service-agent,
e.g. an older commit) takes part in every agent measurement, alternating with
this build's, and the table gains its column and the ratio of the two. With
--compare-env VAR=VALUE (repeatable) the compared agent is this build's own,
run with those variables set (ZELTO_STATUS_ADDR=127.0.0.1:0: the status
address on against off).

Usage: bench/run.py [--build DIR] [--compare DIR] [--compare-env VAR=VALUE] [--smoke] [--reps R]
"""

import argparse
import json
import math
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SMALL, LARGE = 100, 1 << 20
ERROR_EVERY = 20
MiB = 1024  # smaps and rusage count KiB
AGENT_REL = os.path.join("src", "cmd", "zelto-service-agent")


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", default=os.path.join(os.path.dirname(HERE), "build-bench"),
                   help="build directory (default: build-bench next to bench/)")
    p.add_argument("--compare", metavar="DIR",
                   help="build directory of another agent to measure alternately with this one")
    p.add_argument("--compare-env", metavar="VAR=VALUE", action="append", default=[],
                   help="compare with this build's agent run with these variables set")
    p.add_argument("--smoke", action="store_true", help="tiny N, one repetition: checks that it all runs")
    p.add_argument("--reps", type=int, default=7, help="repetitions of each end-to-end measurement")
    p.add_argument("--n-small", type=int, default=3000, help="executions per small-payload run")
    p.add_argument("--n-large", type=int, default=100, help="executions per 1 MiB run")
    a = p.parse_args()
    if a.smoke:
        a.reps, a.n_small, a.n_large = 1, 20, 3
    return a


def rotated(seq, k):
    k %= len(seq)
    return list(seq[k:]) + list(seq[:k])


def percentile(xs, q):
    """Nearest-rank percentile of xs (0 < q <= 1)."""
    xs = sorted(xs)
    return xs[max(0, math.ceil(q * len(xs)) - 1)]


def smaps_rollup(pid):
    """RSS, PSS and private dirty memory of pid in KiB."""
    with open(f"/proc/{pid}/smaps_rollup") as f:
        fields = {}
        for line in f:
            parts = line.split()
            if len(parts) == 3 and parts[2] == "kB":
                fields[parts[0].rstrip(":")] = int(parts[1])
    return {"rss": fields["Rss"], "pss": fields["Pss"], "dirty": fields["Private_Dirty"]}


def context_switches(pid):
    """Voluntary and involuntary context switches of all of pid's threads."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{tid}/status") as f:
            for line in f:
                if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                    total += int(line.split()[1])
    return total


def agent_pid(p):
    """The pid of the drain process's child (the agent); None once it is gone."""
    try:
        pid = []
        while not pid:
            with open(f"/proc/{p.pid}/task/{p.pid}/children") as f:
                pid = f.read().split()
        return int(pid[0])
    except (FileNotFoundError, ProcessLookupError):
        return None


class SchedWatch:
    """Samples the agent's threads' /proc schedstat while a drain runs: CPU
    time and time spent runnable but waiting for a CPU, in ns, summed over
    the last sample of each thread."""

    def __init__(self):
        self.last = {}
        self.thread = None

    def __call__(self, p):
        self.thread = threading.Thread(target=self.sample, args=(p,))
        self.thread.start()

    def sample(self, p):
        pid = agent_pid(p)
        while pid and os.path.exists(f"/proc/{pid}"):
            try:
                for tid in os.listdir(f"/proc/{pid}/task"):
                    with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                        cpu, wait = f.read().split()[:2]
                    self.last[tid] = (int(cpu), int(wait))
            except (FileNotFoundError, ProcessLookupError, ValueError):
                pass  # a thread (or the agent) is exiting
            time.sleep(0.01)

    def totals(self):
        self.thread.join()
        return (sum(c for c, _ in self.last.values()), sum(w for _, w in self.last.values()))


class Bench:
    def __init__(self, a):
        self.a = a
        b = a.build
        self.agents = {"agent": os.path.join(b, AGENT_REL)}
        if a.compare:
            self.agents["base"] = os.path.join(a.compare, AGENT_REL)
        elif a.compare_env:
            self.agents["base"] = self.agents["agent"]
        self.gateway_bin = os.path.join(b, "bench", "bench_gateway")
        self.pipeline = os.path.join(b, "bench", "bench_pipeline")
        self.micro = os.path.join(b, "bench", "bench_micro")
        for f in list(self.agents.values()) + [self.gateway_bin, self.pipeline, self.micro]:
            if not os.access(f, os.X_OK):
                sys.exit(f"missing {f}: build the targets zelto-service-agent bench_gateway "
                         f"bench_pipeline bench_micro first")
        self.tmp = tempfile.mkdtemp(prefix="zelto-bench-")
        self.gw = subprocess.Popen([self.gateway_bin, "--poll-ms", "20000"], stdout=subprocess.PIPE, text=True)
        line = self.gw.stdout.readline()
        self.port = int(line.rsplit(":", 1)[1])
        self.base = f"http://127.0.0.1:{self.port}"
        self.env = dict(os.environ, ZELTO_SERVICE_API_TOKEN="bench-token", ZELTO_SERVICE_RUNNER_ID="r1",
                        HOME=self.tmp)
        self.envs = {"base": dict(self.env, **dict(v.split("=", 1) for v in a.compare_env))}
        self.log_dir = os.path.join(self.tmp, ".zelto", "zelto-service-agent", "logs")

    def close(self):
        self.gw.terminate()
        self.gw.wait()

    def env_of(self, who):
        return self.envs.get(who, self.env)

    def http(self, method, path):
        req = urllib.request.Request(self.base + path, method=method, data=b"" if method == "POST" else None)
        with urllib.request.urlopen(req) as r:
            return json.loads(r.read())

    def agent_cmd(self, who="agent", idle_exit=True, debug_log=False):
        cmd = [self.agents[who], "run", "--id", "svc-1", "--namespace", "acme", "--name", "greeter",
               "--invoker", "pyzelto", "--gateway-url", self.base, "--no-keychain", "--log-stderr"]
        if not debug_log:
            cmd.append("--no-debug-logf")
        return cmd + (["--exit-when-idle"] if idle_exit else [])

    def drain_cmd(self, who, error_every=0, debug_log=False):
        if who == "floor":
            return [self.pipeline, "floor", str(self.port)]
        if who == "vfloor":
            return [self.pipeline, "floor", "--validate", str(self.port)]
        errors = ["--error-every", str(error_every)] if error_every else []
        return [self.pipeline, "adapter"] + errors + ["--"] + self.agent_cmd(who, debug_log=debug_log)

    # One drain of n executions; returns (executions/s, details, latencies in
    # ns per execution). With error_every K, the adapter answers every K-th
    # execution with an error reply, which the agent marks failed. watch, when
    # given, is called with the drain's process while it runs.
    def drain(self, who, n, size, error_every=0, debug_log=False, watch=None):
        self.http("POST", f"/_control/load?n={n}&size={size}")
        cmd = self.drain_cmd(who, error_every, debug_log)
        with open(os.path.join(self.tmp, "agent.stderr"), "w") as err:
            p = subprocess.Popen(cmd, env=self.env_of(who), stdout=subprocess.PIPE, stderr=err, text=True)
            if watch:
                watch(p)
            out, _ = p.communicate()
        if p.returncode != 0:
            sys.exit(f"{' '.join(cmd)} exited with {p.returncode}; see {self.tmp}/agent.stderr")
        st = self.http("GET", "/_control/stats")
        failed = n // error_every if error_every else 0
        if st["marks"] != n or st["failed"] != failed or st["elapsed_ns"] <= 0:
            sys.exit(f"{who} did not drain {n} executions: {st}; see {self.tmp}/agent.stderr")
        details = json.loads(out) if who in self.agents else {}
        if details.get("exit_code", 0) != 0:
            sys.exit(f"agent exited with {details}")
        lat = self.http("GET", "/_control/latency")["ns"]
        if len(lat) != n:
            sys.exit(f"{who}: {len(lat)} latencies for {n} executions")
        return n / (st["elapsed_ns"] / 1e9), details, lat

    # Agents and both floors in turn, the order rotating from one repetition
    # to the next. Per participant and size: executions/s, and for small
    # payloads the latency percentiles of each run.
    def end_to_end(self):
        who_all = list(self.agents) + ["floor", "vfloor"]
        res = {s: {w: {"rate": [], "p50": [], "p99": [], "p999": [], "max": [], "cpu": [], "wait": []}
                   for w in who_all}
               for s in (SMALL, LARGE)}
        for rep in range(self.a.reps):
            for size in (SMALL, LARGE):
                n = self.a.n_small if size == SMALL else self.a.n_large
                for who in rotated(who_all, rep):
                    watch = SchedWatch() if who in self.agents else None
                    rate, _, lat = self.drain(who, n, size, watch=watch)
                    r = res[size][who]
                    r["rate"].append(rate)
                    if watch:
                        cpu, wait = watch.totals()
                        r["cpu"].append(cpu / n)
                        r["wait"].append(wait / n)
                    for key, q in (("p50", 0.5), ("p99", 0.99), ("p999", 0.999)):
                        r[key].append(percentile(lat, q))
                    r["max"].append(max(lat))
        return res

    # Small payloads with 1 in ERROR_EVERY executions answered by an error
    # reply, against error-free runs alternating with them: a service's error
    # reply is its answer and must not slow the drain down.
    def error_replies(self):
        res = {"clean": [], "errors": [], "ratio": []}
        for rep in range(self.a.reps):
            order = (0, ERROR_EVERY) if rep % 2 == 0 else (ERROR_EVERY, 0)
            got = {}
            for k in order:
                got[k], _, _ = self.drain("agent", self.a.n_small, SMALL, error_every=k)
            res["clean"].append(got[0])
            res["errors"].append(got[ERROR_EVERY])
            res["ratio"].append(got[0] / got[ERROR_EVERY])
        return res

    # Small payloads with the debug log file on and off, alternating: the
    # added time and CPU time per execution and the bytes it writes per
    # execution. On a busy machine the CPU time is the steadier figure.
    def debug_log(self):
        res = {w: {"us": [], "cpu_us": [], "bytes": []} for w in self.agents}
        n = self.a.n_small
        for rep in range(self.a.reps):
            for who in rotated(list(self.agents), rep):
                got, cpu = {}, {}
                for on in ((False, True) if rep % 2 == 0 else (True, False)):
                    shutil.rmtree(self.log_dir, ignore_errors=True)
                    watch = SchedWatch()
                    got[on], _, _ = self.drain(who, n, SMALL, debug_log=on, watch=watch)
                    cpu[on] = watch.totals()[0]
                    if on:
                        written = sum(os.path.getsize(os.path.join(self.log_dir, f))
                                      for f in os.listdir(self.log_dir))
                        res[who]["bytes"].append(written / n)
                res[who]["us"].append((1 / got[True] - 1 / got[False]) * 1e6)
                res[who]["cpu_us"].append((cpu[True] - cpu[False]) / n / 1e3)
        shutil.rmtree(self.log_dir, ignore_errors=True)
        return res

    # Memory of `run` draining 1 MiB executions, sampled from smaps_rollup
    # every couple of milliseconds: the largest of each figure.
    def memory_under_load(self):
        res = {w: {"rss": [], "pss": [], "dirty": []} for w in self.agents}
        for rep in range(max(3, self.a.reps) if not self.a.smoke else 1):
            for who in rotated(list(self.agents), rep):
                peak = {"rss": 0, "pss": 0, "dirty": 0}

                def watch(p):
                    def sample():
                        pid = agent_pid(p)
                        try:
                            while pid:
                                m = smaps_rollup(pid)
                                for k in peak:
                                    peak[k] = max(peak[k], m[k])
                                time.sleep(0.002)
                        except (FileNotFoundError, ProcessLookupError, KeyError):
                            pass  # the agent has exited (or is exiting)
                    t = threading.Thread(target=sample)
                    t.start()
                    watch.thread = t

                # A short drain on a busy machine can end before the first
                # sample: run it again rather than report nothing.
                for _ in range(3):
                    self.drain(who, self.a.n_large, LARGE, watch=watch)
                    watch.thread.join()
                    if peak["dirty"] > 0:
                        break
                else:
                    sys.exit(f"{who}: no memory sample was taken under load in three drains")
                for k in peak:
                    res[who][k].append(peak[k])
        return res

    # Memory while idle in a long poll, then SIGTERM to exit.
    def idle_and_sigterm(self):
        self.http("POST", "/_control/load?n=0&size=0")
        res = {w: {"rss": [], "pss": [], "dirty": [], "stop": [], "wakeups": []} for w in self.agents}
        for rep in range(max(3, self.a.reps)):
            for who in rotated(list(self.agents), rep):
                waits = self.http("GET", "/_control/stats")["waits"]
                p = subprocess.Popen(self.agent_cmd(who, idle_exit=False), env=self.env_of(who), stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
                p.stdout.readline()
                p.stdin.write(b'{"type":"hello_ack","protocol_version":1}\n')
                p.stdin.flush()
                deadline = time.monotonic() + 10
                while self.http("GET", "/_control/stats")["waits"] <= waits:
                    if time.monotonic() > deadline:
                        sys.exit("the agent never started its long poll")
                    time.sleep(0.01)
                time.sleep(0.2)
                for k, v in smaps_rollup(p.pid).items():
                    res[who][k].append(v)
                # Context switches of all its threads over a second of the
                # long poll: an idle agent should hardly wake.
                before = context_switches(p.pid)
                time.sleep(1.0)
                res[who]["wakeups"].append(context_switches(p.pid) - before)
                t0 = time.perf_counter()
                p.send_signal(signal.SIGTERM)
                p.wait()
                res[who]["stop"].append(time.perf_counter() - t0)
        return res

    def startup(self):
        k = 5 if self.a.smoke else 40
        res = {w: [] for w in list(self.agents) + ["true"]}
        for rep in range(2):
            for who in rotated(list(res), rep):
                cmd = ["/bin/true"] if who == "true" else [self.agents[who], "version"]
                for _ in range(k):
                    t0 = time.perf_counter()
                    subprocess.run(cmd, stdout=subprocess.DEVNULL, check=True)
                    res[who].append(time.perf_counter() - t0)
        return res

    def micro_benchmarks(self):
        args = [self.micro, "--benchmark_format=json"]
        if self.a.smoke:
            args.append("--benchmark_min_time=0.01")
        else:
            args += ["--benchmark_repetitions=5", "--benchmark_report_aggregates_only=true"]
        out = subprocess.run(args, stdout=subprocess.PIPE, text=True, check=True, env=self.env).stdout
        res = {}
        for b in json.loads(out)["benchmarks"]:
            if b.get("aggregate_name", "median") != "median":
                continue
            if b.get("error_occurred"):
                sys.exit(f"{b['name']}: {b.get('error_message')}")
            name = b.get("run_name", b["name"]).replace("/real_time", "")
            scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b["time_unit"]]
            res[name] = (b["real_time"] * scale, b.get("bytes_per_second"), b.get("label", ""))
        return res


def fmt_ns(ns):
    for unit, d in (("s", 1e9), ("ms", 1e6), ("µs", 1e3)):
        if ns >= d:
            return f"{ns / d:.3g} {unit}"
    return f"{ns:.3g} ns"


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def main():
    a = parse_args()
    b = Bench(a)
    load_before = loadavg()
    try:
        e2e = b.end_to_end()
        errs = b.error_replies()
        dlog = b.debug_log()
        peak = b.memory_under_load()
        idle = b.idle_and_sigterm()
        starts = b.startup()
        micro = b.micro_benchmarks()
    finally:
        b.close()
    load_after = loadavg()
    med = statistics.median
    cmp = "base" in b.agents

    # Rows of (measure, value of this build, value of the compared build or
    # None, target text or ""); cur/base is added when comparing.
    rows = []

    def row(name, fmt, cur, base=None, target=""):
        rows.append((name, fmt(cur), fmt(base) if base is not None else None,
                     f"{cur / base:.2f}" if base else "", target))

    def judged(ok, limit):
        return f"{limit} {'ok' if ok else 'MISSED'}"

    f0 = lambda x: f"{x:.0f}"
    f2 = lambda x: f"{x:.2f}"
    fmib = lambda kib: f"{kib / MiB:.1f} MiB"
    fus = lambda ns: f"{ns / 1e3:.0f} µs"
    for size, label, target in ((SMALL, "~100 B", 1.5), (LARGE, "1 MiB", 1.2)):
        r = e2e[size]
        base = r.get("base")
        for who, title in (("floor", "floor"), ("vfloor", "validating floor")):
            row(f"e2e {label}: {title} executions/s", f0, med(r[who]["rate"]))
        row(f"e2e {label}: agent executions/s", f0, med(r["agent"]["rate"]),
            med(base["rate"]) if base else None)
        for who, title, limit in (("floor", "floor", target if size == SMALL else None),
                                  ("vfloor", "validating floor", target if size == LARGE else None)):
            # Time ratios per repetition (runs of one repetition are neighbours), then the median.
            ratio = lambda w: med(f / x for f, x in zip(r[who]["rate"], r[w]["rate"]))
            cur = ratio("agent")
            row(f"e2e {label}: agent/{title} (time)", f2, cur, ratio("base") if base else None,
                judged(cur <= limit, f"<= {limit}") if limit else "")
    small = e2e[SMALL]
    for key, q in (("p50", "p50"), ("p99", "p99"), ("p999", "p99.9"), ("max", "max")):
        for who, title in (("floor", "floor"), ("vfloor", "validating floor")):
            row(f"e2e ~100 B claim-to-mark {q}: {title}", fus, med(small[who][key]))
        cur = med(small["agent"][key])
        base = med(small["base"][key]) if cmp else None
        row(f"e2e ~100 B claim-to-mark {q}: agent", fus, cur, base,
            judged(cur < 1e6, "< 1 ms") if key == "p999" else "")
        row(f"e2e ~100 B claim-to-mark {q}: agent - floor", fus, cur - med(small["floor"][key]),
            base - med(small["floor"][key]) if cmp else None)
    for size, label in ((SMALL, "~100 B"), (LARGE, "1 MiB")):
        r = e2e[size]
        row(f"e2e {label}: agent CPU per execution", fus, med(r["agent"]["cpu"]),
            med(r["base"]["cpu"]) if cmp else None)
        row(f"e2e {label}: agent waiting for a CPU per execution", fus, med(r["agent"]["wait"]),
            med(r["base"]["wait"]) if cmp else None)
    ratio = med(errs["ratio"])
    row(f"e2e ~100 B, 1 in {ERROR_EVERY} error replies: executions/s", f0, med(errs["errors"]))
    row(f"e2e ~100 B, 1 in {ERROR_EVERY} error replies / none (time)", f2, ratio,
        target=judged(ratio <= 1.1, "<= 1.1"))
    bv = lambda d, k: med(d["base"][k]) if cmp else None
    row("e2e ~100 B: debug log cost per execution", lambda x: f"{x:.1f} µs", med(dlog["agent"]["us"]),
        bv(dlog, "us"))
    row("e2e ~100 B: debug log CPU per execution", lambda x: f"{x:.1f} µs", med(dlog["agent"]["cpu_us"]),
        bv(dlog, "cpu_us"))
    row("e2e ~100 B: debug log bytes per execution", f0, med(dlog["agent"]["bytes"]), bv(dlog, "bytes"))
    for k, title in (("rss", "RSS"), ("pss", "PSS"), ("dirty", "private dirty")):
        cur = med(idle["agent"][k])
        row(f"run idle {title} (long poll)", fmib, cur, bv(idle, k),
            judged(cur < 2 * MiB, "< 2 MiB") if k == "dirty" else "")
    for k, title in (("rss", "RSS"), ("pss", "PSS"), ("dirty", "private dirty")):
        row(f"run 1 MiB load: peak {title}", fmib, med(peak["agent"][k]), bv(peak, k))
    above = med(peak["agent"]["dirty"]) - med(idle["agent"]["dirty"])
    row("run 1 MiB load: peak private dirty - idle", fmib, above,
        med(peak["base"]["dirty"]) - med(idle["base"]["dirty"]) if cmp else None,
        judged(above <= 8 * MiB, "<= 8 MiB"))
    row("run idle wake-ups per second (long poll)", f0, med(idle["agent"]["wakeups"]), bv(idle, "wakeups"))
    stop = idle["agent"]["stop"]
    row("SIGTERM to exit in a long poll (max)", lambda x: f"{x * 1e3:.1f} ms", max(stop),
        max(idle["base"]["stop"]) if cmp else None, judged(max(stop) < 0.1, "< 100 ms"))
    row("version start-up", lambda x: f"{x * 1e3:.2f} ms", med(starts["agent"]),
        med(starts["base"]) if cmp else None)
    row("/bin/true start-up", lambda x: f"{x * 1e3:.2f} ms", med(starts["true"]))
    for name in sorted(micro):
        ns, bps, label = micro[name]
        if name.startswith("BM_Validate"):
            row(f"{name.split('/')[0]} {label}", lambda x: f"{x / 1e9:.2f} GB/s", bps)
        else:
            row(name, fmt_ns, ns)

    def lin(kind):
        big, small = micro.get(f"{kind}/10485760"), micro.get(f"{kind}/1048576")
        return big[0] / small[0] if big and small else float("nan")
    for kind in ("BM_IPCLongReply", "BM_DecodeExecution", "BM_EncodeExecutionRequest",
                 "BM_EncodeExecutionRequestLine"):
        x = lin(kind)
        row(f"{kind} 10 MiB / 1 MiB", lambda v: f"{v:.1f}", x, target=judged(x <= 11, "<= 11"))

    print(f"reps={a.reps} n_small={a.n_small} n_large={a.n_large} (medians); "
          f"load average {load_before} before, {load_after} after")
    if cmp:
        print(f"base: {b.agents['base']} (micro-benchmarks: this build only)")
        header = ("measure", "value", "base", "cur/base", "target")
        table = [header] + [(r[0], r[1], r[2] or "", r[3], r[4]) for r in rows]
    else:
        header = ("measure", "value", "target")
        table = [header] + [(r[0], r[1], r[4]) for r in rows]
    widths = [max(len(t[i]) for t in table) for i in range(len(header) - 1)]
    for i, t in enumerate(table):
        cells = [t[0].ljust(widths[0])] + [c.rjust(w) for c, w in zip(t[1:-1], widths[1:])] + [t[-1]]
        print("  ".join(cells).rstrip())
        if i == 0:
            print("  ".join("-" * w for w in widths) + "  ------")


if __name__ == "__main__":
    main()
