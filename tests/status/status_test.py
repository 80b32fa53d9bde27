"""Watching running agents with real parts: the local platform, the sample
service through the reference adapter (which starts the built agent), a real
Prometheus server, promtool, and headless chromium.

One platform serves the whole run. Agent "billing" is healthy and serves a
status address; agent "reports" points at a gateway port nobody listens on,
so it backs off. The tests run in the order of their names: status with both
agents; status after "reports" was killed with SIGKILL; the metrics through
promtool and through a Prometheus server that scrapes "billing"; the page in
a browser; and last /readyz while the platform stops and comes back.

Usage: status_test.py --source SOURCE_DIR --binary AGENT --devplatform DEVPLATFORM
"""

import argparse
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

ARGS = None
HERE = os.path.dirname(os.path.abspath(__file__))
IDENTITY = ["--service-id", "svc_1", "--namespace", "acme", "--service-name", "billing",
            "--runner-id", "runner_1", "--api-token", "tok_1"]
# How long a condition the test waits for may take to come true on a loaded
# machine; a wait that runs out fails the test.
PATIENCE = 60


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def until(what, check, patience=PATIENCE):
    """Polls check() until it returns a true value, which is returned."""
    deadline = time.monotonic() + patience
    while True:
        got = check()
        if got:
            return got
        if time.monotonic() > deadline:
            raise AssertionError("gave up waiting for " + what)
        time.sleep(0.05)


def http_get(url, headers=None):
    req = urllib.request.Request(url, headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=30) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()
    except (urllib.error.URLError, ConnectionError):
        return None, ""


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    for stream in (proc.stdout, proc.stderr):
        if stream is not None:
            stream.close()


class Platform:
    def __init__(self, home, port=0):
        self.proc = subprocess.Popen(
            [ARGS.devplatform, "--port", str(port), "--poll-seconds", "1",
             "--state", os.path.join(home, "platform.json")] + IDENTITY,
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        first = self.proc.stdout.readline().strip()
        if not first.startswith("listening on "):
            stop(self.proc)
            raise AssertionError("devplatform did not start: %r" % first)
        self.hostport = first[len("listening on "):]
        threading.Thread(target=self.proc.stdout.read, daemon=True).start()

    def call(self, path, body=None):
        req = urllib.request.Request("http://%s/call/acme/billing%s" % (self.hostport, path),
                                     data=body.encode() if body is not None else None,
                                     method="POST" if body is not None else "GET")
        try:
            with urllib.request.urlopen(req, timeout=60) as r:
                return r.status, r.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode()


class Agent:
    """The sample service through the reference adapter, which starts run."""

    def __init__(self, env, name, gateway, extra_env=None):
        env = dict(env)
        env.update(extra_env or {})
        self.lines = []
        self.url = None
        self.proc = subprocess.Popen(
            [sys.executable, os.path.join(ARGS.source, "examples", "sample_service.py"),
             "--id", "svc_1", "--namespace", "acme", "--name", name, "--gateway-url", gateway,
             "--no-keychain", "--no-debug-logf"],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.listening = threading.Event()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stderr:
            self.lines.append(line)
            m = re.search(r"status server listening .*url=(\S+)", line)
            if m:
                self.url = m.group(1)
                self.listening.set()


class StatusTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.started = time.monotonic()
        cls.home = tempfile.mkdtemp(prefix="zelto-status-")
        cls.runtime = os.path.join(cls.home, "run")
        os.mkdir(cls.runtime, 0o700)
        cls.platform = Platform(cls.home)
        cls.env = {k: v for k, v in os.environ.items()
                   if not k.startswith("ZELTO_") and k != "XDG_RUNTIME_DIR"}
        cls.env.update(HOME=cls.home, XDG_RUNTIME_DIR=cls.runtime,
                       ZELTO_SERVICE_AGENT=ARGS.binary, ZELTO_SERVICE_API_TOKEN="tok_1",
                       ZELTO_SERVICE_RUNNER_ID="runner_1")
        cls.billing = Agent(cls.env, "billing", "http://" + cls.platform.hostport,
                            {"ZELTO_STATUS_ADDR": "127.0.0.1:0", "ZELTO_STATUS_BODIES": "1"})
        cls.reports = Agent(cls.env, "reports", "http://127.0.0.1:%d" % free_port())
        if not cls.billing.listening.wait(PATIENCE):
            raise AssertionError("billing's status address: %s" % "".join(cls.billing.lines))
        cls.prometheus = None

    @classmethod
    def tearDownClass(cls):
        for p in [cls.billing.proc, cls.reports.proc, cls.platform.proc] + (
                [cls.prometheus] if cls.prometheus else []):
            stop(p)
        shutil.rmtree(cls.home, ignore_errors=True)
        print("\nstatus tests: %.1f s" % (time.monotonic() - cls.started), file=sys.stderr)

    def status(self, *args):
        r = subprocess.run([ARGS.binary, "status"] + list(args), env=self.env,
                           capture_output=True, text=True, timeout=60)
        return r.returncode, r.stdout, r.stderr

    def agents(self):
        code, out, _ = self.status("--output", "json")
        return {a["service"]: a for a in json.loads(out)["agents"]}

    def test_1_a_healthy_agent_and_one_backing_off(self):
        # A call first, so that there is something served, and one that the
        # service refuses.
        self.assertEqual(self.platform.call("/hello?name=you"), (200, '{"message":"hello, you"}'))
        self.assertEqual(self.platform.call("/sum", '{"numbers":"x"}')[0], 502)
        until("reports to back off",
              lambda: self.agents().get("acme-reports", {}).get("state") == "backing_off")
        until("billing to be back to waiting",
              lambda: self.agents().get("acme-billing", {}).get("state") == "waiting")
        code, out, err = self.status()
        print("\n$ zelto-service-agent status\n" + out + "exit status %d" % code, file=sys.stderr)
        self.assertEqual(code, 1, out + err)
        self.assertEqual(err, "")
        blocks = out.split("\n\n")
        self.assertEqual(len(blocks), 2, out)
        billing = next(b for b in blocks if b.startswith("acme-billing"))
        reports = next(b for b in blocks if b.startswith("acme-reports"))
        lines = billing.splitlines()
        self.assertRegex(lines[0], r"^acme-billing  pid \d+  up \d+(ms|s|m\d+s)$")
        self.assertEqual(lines[1], "  state: connected, waiting for work")
        self.assertRegex(lines[2], r"^  executions: 2 served, 1 failed \(last failure \d{4}-\d\d-\d\dT[\d:.]+Z\)$")
        self.assertRegex(lines[3], r"^  last error: invoke: .*numbers.* \(\d{4}-.*Z\)$")
        lines = reports.splitlines()
        self.assertRegex(lines[1], r"^  state: backing off after error \d+, next try at \d{4}-\d\d-\d\dT[\d:.]+Z$")
        self.assertEqual(lines[2], "  executions: 0 served, 0 failed")
        self.assertRegex(lines[3], r'^  last error: wait for work: GET "http://127\.0\.0\.1:\d+/agent/connect/runner_1": .*')

        code, out, _ = self.status("--output", "json")
        self.assertEqual(code, 1)
        agents = {a["service"]: a for a in json.loads(out)["agents"]}
        self.assertEqual(agents["acme-billing"]["connected"], True)
        self.assertEqual(agents["acme-billing"]["executions"]["served"], 2)
        self.assertEqual(agents["acme-reports"]["connected"], False)
        self.assertTrue(agents["acme-reports"]["not_ready_reason"].startswith("backing off after error "))
        self.assertGreaterEqual(agents["acme-reports"]["backoff"]["failures"], 1)
        # Nothing secret: neither the API token nor a gateway token.
        self.assertNotIn("tok_1", out)
        self.assertNotIn("eyJ", out)

    def test_2_a_killed_agent_is_found_and_its_record_removed(self):
        pid = self.agents()["acme-reports"]["pid"]
        os.kill(pid, signal.SIGKILL)
        # The adapter sees its agent's output end and exits; the agent, its
        # child, is gone by then.
        self.reports.proc.wait(timeout=PATIENCE)
        self.assertTrue(os.path.exists(os.path.join(self.runtime, "zelto-service-agent", "%d.json" % pid)))
        code, out, err = self.status()
        print("\n$ zelto-service-agent status   # after SIGKILL\n" + err + out + "exit status %d" % code,
              file=sys.stderr)
        self.assertEqual(err, "removed the record of agent %d (acme-reports), which is no longer running\n" % pid)
        self.assertEqual(code, 0, out)
        self.assertTrue(out.startswith("acme-billing  pid "), out)
        self.assertNotIn("acme-reports", out)
        left = sorted(os.listdir(os.path.join(self.runtime, "zelto-service-agent")))
        self.assertEqual(len(left), 2, left)  # billing's record and socket
        code, out, err = self.status()
        self.assertEqual((code, err), (0, ""))

    def test_3_prometheus_scrapes_the_agent(self):
        status, text = http_get(self.billing.url + "metrics")
        self.assertEqual(status, 200)
        check = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True,
                               text=True, timeout=60)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        self.assertEqual(check.stdout + check.stderr, "")

        target = urllib.parse.urlparse(self.billing.url).netloc
        config = os.path.join(self.home, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: 1s\nscrape_configs:\n"
                    "  - job_name: zelto-service-agent\n    static_configs:\n"
                    "      - targets: [\"%s\"]\n" % target)
        port = free_port()
        type(self).prometheus = subprocess.Popen(
            ["prometheus", "--config.file", config, "--storage.tsdb.path",
             os.path.join(self.home, "tsdb"), "--web.listen-address", "127.0.0.1:%d" % port],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.assertEqual(self.platform.call("/hello?name=prometheus")[0], 200)

        def query(q):
            status, body = http_get("http://127.0.0.1:%d/api/v1/query?%s"
                                    % (port, urllib.parse.urlencode({"query": q})))
            if status != 200:
                return None
            return json.loads(body)["data"]["result"]

        # A scrape taken after the third call.
        got = until("prometheus to scrape three executions", lambda: (
            lambda r: r if r and float(r[0]["value"][1]) >= 3 else None)(
                query('sum(zelto_agent_executions_total{job="zelto-service-agent"})')))
        by_outcome = {r["metric"]["outcome"]: float(r["value"][1])
                      for r in query("zelto_agent_executions_total")}
        print("\nPrometheus, zelto_agent_executions_total: %s" % by_outcome, file=sys.stderr)
        self.assertEqual(by_outcome, {"succeeded": 2.0, "failed": 1.0, "unreported": 0.0})
        self.assertEqual(float(query("zelto_agent_ready")[0]["value"][1]), 1.0)
        self.assertEqual(float(query("zelto_agent_token_exchanges_total{result=\"ok\"}")[0]["value"][1]), 1.0)
        count = query("zelto_agent_claim_to_mark_seconds_count")
        self.assertEqual(float(count[0]["value"][1]), 3.0)
        self.assertGreater(float(query("process_resident_memory_bytes")[0]["value"][1]), 0)
        self.assertGreater(float(query("process_open_fds")[0]["value"][1]), 0)
        up = query('up{job="zelto-service-agent"}')
        self.assertEqual(up[0]["value"][1], "1")
        self.assertEqual(up[0]["metric"]["instance"], target)

    def test_4_the_page_shows_executions_as_they_happen_and_markup_as_text(self):
        hostile = json.dumps({"note": "<img src=x onerror=\"window.__pwned=1\"><b>bold</b>"
                                      "<script>window.__pwned=2</script>"})
        r = subprocess.run(
            ["node", os.path.join(HERE, "status_page.js"), self.billing.url,
             "http://%s/call/acme/billing/echo" % self.platform.hostport, hostile],
            cwd=HERE, capture_output=True, text=True, timeout=180)
        self.assertEqual(r.returncode, 0, r.stderr)
        report = json.loads(r.stdout)
        self.assertEqual(report["status"], 200)
        self.assertIn("default-src 'none'", report["csp"])
        self.assertEqual(report["dialogs"], [])
        self.assertEqual(report["pageErrors"], [])
        self.assertEqual(report["offOrigin"], [])
        self.assertEqual(report["seen"], [{"call": 200}, {"call": 200}])
        rows = report["rows"]
        # The newest first: the second call, then the hostile one, then the
        # earlier executions.
        self.assertEqual(len(rows), report["initialRows"] + 2)
        newest, hostile_row = rows[0], rows[1]
        self.assertEqual(newest["cells"][2:4], ["POST /echo", "succeeded"])
        self.assertEqual(newest["payload"], '{"n":2}')
        self.assertEqual(hostile_row["cells"][2:4], ["POST /echo", "succeeded"])
        # Shown as the very text sent, escaped as the agent's JSON escapes it.
        compact = json.dumps(json.loads(hostile), separators=(",", ":"))
        escaped = compact.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")
        self.assertIn(hostile_row["payload"], (compact, escaped))
        self.assertIn(hostile_row["response"], (compact, escaped))
        self.assertEqual(report["injected"], {"pwned": None, "images": 0, "scripts": 1, "bold": 0})
        print("\nthe page: %d rows; newest %s; summary %r" % (len(rows), newest["cells"],
                                                             report["summary"]), file=sys.stderr)

    def test_5_readiness_follows_the_platform(self):
        self.assertEqual(http_get(self.billing.url + "readyz"), (200, "ready\n"))
        self.assertEqual(http_get(self.billing.url + "healthz"), (200, "ok\n"))
        port = int(self.platform.hostport.rsplit(":", 1)[1])
        stop(self.platform.proc)
        status, body = until("readyz to turn 503", lambda: (
            lambda r: r if r[0] == 503 else None)(http_get(self.billing.url + "readyz")))
        self.assertTrue(body.startswith("not ready: "), body)
        self.assertIn("/agent/connect/runner_1", body)
        print("\n/readyz with the platform stopped: %d %s" % (status, body.strip()), file=sys.stderr)
        # Still running its loop, so healthy.
        self.assertEqual(http_get(self.billing.url + "healthz"), (200, "ok\n"))
        type(self).platform = Platform(self.home, port)
        until("readyz to turn 200 again",
              lambda: http_get(self.billing.url + "readyz") == (200, "ready\n"))
        self.assertEqual(self.platform.call("/hello?name=again"), (200, '{"message":"hello, again"}'))

    def test_6_an_agent_that_stops_removes_its_record(self):
        pid = self.agents()["acme-billing"]["pid"]
        stop(self.billing.proc)
        self.assertEqual(self.billing.proc.returncode, 0, "".join(self.billing.lines))
        self.assertEqual([l for l in self.billing.lines if "Sanitizer" in l], [])
        self.assertEqual(os.listdir(os.path.join(self.runtime, "zelto-service-agent")), [])
        code, out, err = self.status()
        self.assertEqual((code, out, err), (1, "No agent is running for this user on this machine.\n", ""))
        self.assertFalse(os.path.exists("/proc/%d" % pid))


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--binary", required=True)
    parser.add_argument("--devplatform", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
