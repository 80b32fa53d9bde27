"""Runs the agent for real against the local development platform.

Starts tools/devplatform on a free loopback port, starts the sample service
through the reference adapter (which spawns `zelto-service-agent run` against
the platform's gateway, with the credentials in the environment and a
temporary HOME), sends a few HTTP calls through the platform's invoke
endpoint, prints what came back, and shuts everything down.

Usage: demo.py BUILD_DIR
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))

SERVICE_ID = "svc-demo"
NAMESPACE = "demo"
NAME = "greeter"
RUNNER_ID = "runner-demo"
API_TOKEN = "demo-api-token"


def call(base, method, path, body=None):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(base + "/invoke" + path, data=data, method=method)
    if data is not None:
        req.add_header("Content-Type", "application/json")
    try:
        with urllib.request.urlopen(req, timeout=90) as resp:
            return resp.status, resp.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


def show(base, method, path, body=None, limit=None):
    status, text = call(base, method, path, body)
    shown = text if limit is None or len(text) <= limit else text[:limit] + "... (%d bytes)" % len(text)
    print("%s %s%s -> %d" % (method, path, "" if body is None else " " + json.dumps(body), status))
    print("  " + shown)
    return status


def main():
    sys.stdout.reconfigure(line_buffering=True)  # keep our lines in order with the agent's log
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
    agent = os.path.join(build, "src", "cmd", "zelto-service-agent")
    platform = os.path.join(build, "tools", "devplatform", "devplatform")
    home = tempfile.mkdtemp(prefix="zelto-demo-")
    procs = []
    try:
        dp = subprocess.Popen(
            [platform, "--port", "0", "--service-id", SERVICE_ID, "--namespace", NAMESPACE,
             "--service-name", NAME, "--runner-id", RUNNER_ID, "--api-token", API_TOKEN],
            stdout=subprocess.PIPE, text=True)
        procs.append(dp)
        first = dp.stdout.readline().strip()  # "listening on 127.0.0.1:PORT"
        if not first.startswith("listening on "):
            raise SystemExit("devplatform did not start: %r" % first)
        base = "http://" + first[len("listening on "):]
        print("development platform at " + base)

        env = dict(os.environ, HOME=home, ZELTO_SERVICE_AGENT=agent,
                   ZELTO_SERVICE_API_TOKEN=API_TOKEN, ZELTO_SERVICE_RUNNER_ID=RUNNER_ID)
        adapter = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "sample_service.py"), "--id", SERVICE_ID,
             "--namespace", NAMESPACE, "--name", NAME, "--gateway-url", base, "--no-keychain"],
            env=env)
        procs.append(adapter)

        results = [
            show(base, "GET", "/hello?name=developer"),
            show(base, "POST", "/sum", {"numbers": [1, 2, 3.5]}),
            show(base, "POST", "/sum", {"numbers": "not a list"}),
            show(base, "GET", "/openapi.json"),
            show(base, "GET", "/docs", limit=160),
        ]
        adapter.send_signal(signal.SIGTERM)
        code = adapter.wait(timeout=30)
        print("agent and adapter stopped (exit %d)" % code)
        # The failing call is expected to fail; everything else must succeed.
        expected = [200, 200, 502, 200, 200]
        if results != expected or code != 0:
            print("unexpected outcome: %s, exit %d" % (results, code), file=sys.stderr)
            return 1
        return 0
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
