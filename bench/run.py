#!/usr/bin/env python3
"""Benchmarks of the agent's hot path; prints one table.

End to end: N executions drained through the real binary (`run --exit-when-idle`
against bench_gateway, served by the echo adapter of bench_pipeline), and in
the same run the floor (bench_pipeline floor: the same HTTP requests over one
kept-alive connection and the same pipe round trip through a child, nothing
else). Small and 1 MiB payloads, agent and floor alternating, repeated;
medians. Also: throughput with 1 in 20 executions answered by an error reply
against error-free runs, resident memory of `run` idle and under load, start-up time of
`version`, SIGTERM to exit during a long poll, and the micro-benchmarks of
bench_micro (execution codecs, long IPC lines, JoinURL, debug log record).

Usage: bench/run.py [--build DIR] [--smoke] [--reps R]
"""

import argparse
import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SMALL, LARGE = 100, 1 << 20
ERROR_EVERY = 20


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", default=os.path.join(os.path.dirname(HERE), "build-bench"),
                   help="build directory (default: build-bench next to bench/)")
    p.add_argument("--smoke", action="store_true", help="tiny N, one repetition: checks that it all runs")
    p.add_argument("--reps", type=int, default=7, help="repetitions of each end-to-end measurement")
    p.add_argument("--n-small", type=int, default=3000, help="executions per small-payload run")
    p.add_argument("--n-large", type=int, default=100, help="executions per 1 MiB run")
    a = p.parse_args()
    if a.smoke:
        a.reps, a.n_small, a.n_large = 1, 20, 3
    return a


class Bench:
    def __init__(self, a):
        self.a = a
        b = a.build
        self.agent = os.path.join(b, "src", "cmd", "zelto-service-agent")
        self.gateway_bin = os.path.join(b, "bench", "bench_gateway")
        self.pipeline = os.path.join(b, "bench", "bench_pipeline")
        self.micro = os.path.join(b, "bench", "bench_micro")
        for f in (self.agent, self.gateway_bin, self.pipeline, self.micro):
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

    def close(self):
        self.gw.terminate()
        self.gw.wait()

    def http(self, method, path):
        req = urllib.request.Request(self.base + path, method=method, data=b"" if method == "POST" else None)
        with urllib.request.urlopen(req) as r:
            return json.loads(r.read())

    def agent_cmd(self, idle_exit=True):
        cmd = [self.agent, "run", "--id", "svc-1", "--namespace", "acme", "--name", "greeter",
               "--invoker", "pyzelto", "--gateway-url", self.base, "--no-keychain", "--log-stderr",
               "--no-debug-logf"]
        return cmd + (["--exit-when-idle"] if idle_exit else [])

    # One drain of n executions; returns (executions/s, details). With
    # error_every K, the adapter answers every K-th execution with an error
    # reply, which the agent marks failed.
    def drain(self, who, n, size, error_every=0):
        self.http("POST", f"/_control/load?n={n}&size={size}")
        if who == "agent":
            errors = ["--error-every", str(error_every)] if error_every else []
            cmd = [self.pipeline, "adapter"] + errors + ["--"] + self.agent_cmd()
        else:
            cmd = [self.pipeline, "floor", str(self.port)]
        with open(os.path.join(self.tmp, "agent.stderr"), "w") as err:
            out = subprocess.run(cmd, env=self.env, stdout=subprocess.PIPE, stderr=err, text=True, check=True)
        st = self.http("GET", "/_control/stats")
        failed = n // error_every if error_every else 0
        if st["marks"] != n or st["failed"] != failed or st["elapsed_ns"] <= 0:
            sys.exit(f"{who} did not drain {n} executions: {st}; see {self.tmp}/agent.stderr")
        details = json.loads(out.stdout) if who == "agent" else {}
        if details.get("exit_code", 0) != 0:
            sys.exit(f"agent exited with {details}")
        return n / (st["elapsed_ns"] / 1e9), details

    def end_to_end(self):
        res = {s: {"agent": [], "floor": [], "ratio": [], "rss": []} for s in (SMALL, LARGE)}
        for rep in range(self.a.reps):
            for size in (SMALL, LARGE):
                n = self.a.n_small if size == SMALL else self.a.n_large
                order = ("agent", "floor") if rep % 2 == 0 else ("floor", "agent")
                got = {}
                for who in order:
                    got[who], d = self.drain(who, n, size)
                    if who == "agent":
                        res[size]["rss"].append(d["maxrss_kb"])
                for who in got:
                    res[size][who].append(got[who])
                res[size]["ratio"].append(got["floor"] / got["agent"])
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
                got[k], _ = self.drain("agent", self.a.n_small, SMALL, error_every=k)
            res["clean"].append(got[0])
            res["errors"].append(got[ERROR_EVERY])
            res["ratio"].append(got[0] / got[ERROR_EVERY])
        return res

    # Resident memory while idle in a long poll, then SIGTERM to exit.
    def idle_and_sigterm(self):
        self.http("POST", "/_control/load?n=0&size=0")
        rss, hwm, stop = [], [], []
        for _ in range(max(3, self.a.reps)):
            waits = self.http("GET", "/_control/stats")["waits"]
            p = subprocess.Popen(self.agent_cmd(idle_exit=False), env=self.env, stdin=subprocess.PIPE,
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
            with open(f"/proc/{p.pid}/status") as f:
                status = dict(line.split(":", 1) for line in f)
            rss.append(int(status["VmRSS"].split()[0]))
            hwm.append(int(status["VmHWM"].split()[0]))
            t0 = time.perf_counter()
            p.send_signal(signal.SIGTERM)
            p.wait()
            stop.append(time.perf_counter() - t0)
        return rss, hwm, stop

    def startup(self):
        k = 5 if self.a.smoke else 40
        def timed(cmd):
            ts = []
            for _ in range(k):
                t0 = time.perf_counter()
                subprocess.run(cmd, stdout=subprocess.DEVNULL, check=True)
                ts.append(time.perf_counter() - t0)
            return ts
        out, ref = [], []
        for _ in range(2):
            out += timed([self.agent, "version"])
            ref += timed(["/bin/true"])
        return out, ref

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
            res[name] = b["real_time"] * scale
        return res


def fmt_ns(ns):
    for unit, d in (("s", 1e9), ("ms", 1e6), ("µs", 1e3)):
        if ns >= d:
            return f"{ns / d:.3g} {unit}"
    return f"{ns:.3g} ns"


def main():
    a = parse_args()
    b = Bench(a)
    try:
        e2e = b.end_to_end()
        errs = b.error_replies()
        rss, hwm, stop = b.idle_and_sigterm()
        version, true_ref = b.startup()
        micro = b.micro_benchmarks()
    finally:
        b.close()
    med = statistics.median
    rows = []
    for size, label, target in ((SMALL, "~100 B", 1.5), (LARGE, "1 MiB", 1.2)):
        r = e2e[size]
        ratio = med(r["ratio"])
        rows.append((f"e2e {label}: agent executions/s", f"{med(r['agent']):.0f}", ""))
        rows.append((f"e2e {label}: floor executions/s", f"{med(r['floor']):.0f}", ""))
        rows.append((f"e2e {label}: agent/floor (time)", f"{ratio:.2f}",
                     f"<= {target} {'ok' if ratio <= target else 'MISSED'}"))
        rows.append((f"e2e {label}: run peak RSS under load", f"{max(r['rss']) / 1024:.1f} MiB", ""))
    ratio = med(errs["ratio"])
    rows.append((f"e2e ~100 B, 1 in {ERROR_EVERY} error replies: executions/s",
                 f"{med(errs['errors']):.0f}", ""))
    rows.append((f"e2e ~100 B, 1 in {ERROR_EVERY} error replies / none (time)", f"{ratio:.2f}",
                 f"<= 1.1 {'ok' if ratio <= 1.1 else 'MISSED'}"))
    rows.append(("run idle RSS (long poll)", f"{med(rss) / 1024:.1f} MiB",
                 f"< 10 MiB {'ok' if med(rss) < 10 * 1024 else 'MISSED'}"))
    rows.append(("run idle peak RSS (VmHWM)", f"{med(hwm) / 1024:.1f} MiB", ""))
    s = med(stop) * 1e3
    rows.append(("SIGTERM to exit in a long poll", f"{s:.1f} ms (max {max(stop) * 1e3:.1f})",
                 f"< 100 ms {'ok' if max(stop) * 1e3 < 100 else 'MISSED'}"))
    rows.append(("version start-up (/bin/true)", f"{med(version) * 1e3:.2f} ms ({med(true_ref) * 1e3:.2f} ms)",
                 ""))
    for name in sorted(micro):
        rows.append((name, fmt_ns(micro[name]), ""))
    def lin(kind):
        big, small = micro.get(f"{kind}/10485760"), micro.get(f"{kind}/1048576")
        return big / small if big and small else float("nan")
    for kind in ("BM_IPCLongReply", "BM_DecodeExecution", "BM_EncodeExecutionRequest"):
        x = lin(kind)
        rows.append((f"{kind} 10 MiB / 1 MiB", f"{x:.1f}", f"~10 {'ok' if x < 13 else 'MISSED'}"))

    w0 = max(len(r[0]) for r in rows)
    w1 = max(len(r[1]) for r in rows)
    print(f"reps={a.reps} n_small={a.n_small} n_large={a.n_large} (medians)")
    print(f"{'measure':<{w0}}  {'value':>{w1}}  target")
    print(f"{'-' * w0}  {'-' * w1}  ------")
    for r in rows:
        print(f"{r[0]:<{w0}}  {r[1]:>{w1}}  {r[2]}".rstrip())


if __name__ == "__main__":
    main()
