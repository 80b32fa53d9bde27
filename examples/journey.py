"""Walks a new user's journey for real against the local development platform.

1. starts tools/devplatform on a free loopback port;
2. `init` in a fresh project directory, answering its prompt through standard
   input, with a session token from the platform in ZELTO_SESSION_TOKEN;
3. `enroll` of the sample service: the credentials land in the credential
   store (the fallback file, with --no-keychain);
4. the reference adapter starts `run` with the credentials from the store
   (no credential environment variables) and a few calls go through the
   platform's invoke endpoint;
5. a second `enroll` of the same service, which creates nothing;
6. shuts everything down.

Everything happens under a temporary HOME and project directory, which are
removed at the end.

Usage: journey.py [BUILD_DIR]
With BUILD_DIR, the programs of that build tree; without, the installed
zelto-service-agent and zelto-devplatform found on PATH.
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))

USER = "developer"  # owns the platform's default namespace
SERVICE = "greeter"


def step(n, text):
    print("\n== %d. %s" % (n, text))


def http(method, url, body=None, headers=None):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(url, data=data, method=method, headers=headers or {})
    if data is not None:
        req.add_header("Content-Type", "application/json")
    try:
        with urllib.request.urlopen(req, timeout=90) as resp:
            return resp.status, resp.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


def run_command(argv, cwd, env, stdin_text=""):
    """Runs one agent command, shows its output, returns (exit code, stdout)."""
    shown = [os.path.basename(argv[0])] + [a for a in argv[1:]]
    print("$ " + " ".join(shown) + ("   (stdin: %r)" % stdin_text if stdin_text else ""))
    proc = subprocess.run(argv, cwd=cwd, env=env, input=stdin_text, text=True,
                          capture_output=True, timeout=120)
    for line in (proc.stdout + proc.stderr).splitlines():
        print("  | " + line)
    print("  exit %d" % proc.returncode)
    return proc.returncode, proc.stdout


def programs(argv):
    """The agent and the local platform: of a build tree, or on PATH."""
    if len(argv) > 1:
        build = os.path.abspath(argv[1])
        return (os.path.join(build, "src", "cmd", "zelto-service-agent"),
                os.path.join(build, "tools", "devplatform", "devplatform"))
    found = [shutil.which(p) for p in ("zelto-service-agent", "zelto-devplatform")]
    if None in found:
        raise SystemExit("journey: zelto-service-agent and zelto-devplatform must be on PATH "
                         "(install the package), or pass a build directory")
    return found[0], found[1]


def expected(text):
    print("  (expected: %s)" % text)


def main():
    sys.stdout.reconfigure(line_buffering=True)
    agent, platform = programs(sys.argv)
    print("programs: %s, %s" % (agent, platform))
    home = tempfile.mkdtemp(prefix="zelto-home-")
    project = tempfile.mkdtemp(prefix="zelto-project-")
    procs = []
    failures = []

    def expect(ok, what):
        if not ok:
            failures.append(what)
            print("  !! unexpected: " + what)

    try:
        step(1, "start the local platform")
        dp = subprocess.Popen([platform, "--port", "0"], stdout=subprocess.PIPE, text=True)
        procs.append(dp)
        first = dp.stdout.readline().strip()  # "listening on 127.0.0.1:PORT"
        if not first.startswith("listening on "):
            raise SystemExit("devplatform did not start: %r" % first)
        base = "http://" + first[len("listening on "):]
        print(first)
        for _ in range(7):  # how to point the agent at it and call a service
            print("  " + dp.stdout.readline().rstrip())
        # Keep reading so the platform never blocks on a full pipe.
        threading.Thread(target=lambda: [None for _ in dp.stdout], daemon=True).start()

        url_flags = ["--zelto-url", base,
                     "--control-plane-url", base + "/service/zelto/service-manager",
                     "--gateway-url", base]
        status, text = http("POST", base + "/_dev/session", {"user": USER})
        expect(status == 200, "session token minted")
        token = json.loads(text)["token"]
        print("session token for %r minted by the platform (not shown)" % USER)
        env = {k: v for k, v in os.environ.items()
               if not k.startswith("ZELTO_")}
        env.update(HOME=home, ZELTO_SESSION_TOKEN=token)

        step(2, "init in the project directory (choosing the default namespace)")
        code, _ = run_command([agent, "init", "--no-browser", "--no-keychain"] + url_flags,
                              project, env, stdin_text="1\n")
        expect(code == 0, "init exit 0")
        config_path = os.path.join(project, "zelto.service.json")
        with open(config_path) as f:
            config = json.load(f)
        print("zelto.service.json: " + json.dumps(config))
        namespace = config.get("namespace", "")

        step(3, "enroll the sample service")
        expected("the service does not exist yet, so the two lookups before its creation "
                 "log 'warn: http resource not found ... service not found'")
        enroll = [agent, "enroll", "--namespace", namespace, "--name", SERVICE,
                  "--invoker", "pyzelto", "--no-browser", "--no-keychain"] + url_flags
        code, first_summary = run_command(enroll, project, env)
        expect(code == 0, "first enroll exit 0")
        with open(config_path) as f:
            config = json.load(f)
        service_id = config.get("service_id", "")
        expect(bool(service_id), "service_id written to zelto.service.json")
        creds = os.path.join(home, ".zelto", "zelto-service-agent", "credentials.json")
        with open(creds) as f:
            entries = sorted(k.replace("\0", "/") for k in json.load(f))
        print("credential store (fallback file %s, mode %o): entries %s (values not shown)"
              % (creds.replace(home, "~"), os.stat(creds).st_mode & 0o777, entries))

        step(4, "the adapter starts `run` with the credentials from the store")
        run_env = {k: v for k, v in env.items() if k != "ZELTO_SESSION_TOKEN"}
        run_env["ZELTO_SERVICE_AGENT"] = agent
        adapter = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "sample_service.py"), "--id", service_id,
             "--namespace", namespace, "--name", SERVICE, "--gateway-url", base,
             "--no-keychain"],
            cwd=project, env=run_env)
        procs.append(adapter)
        call_base = "%s/call/%s/%s" % (base, namespace, SERVICE)
        calls = [("GET", "/hello?name=developer", None, 200),
                 ("POST", "/sum", {"numbers": [1, 2, 3.5]}, 200),
                 ("POST", "/sum", {"numbers": "not a list"}, 502),
                 ("GET", "/openapi.json", None, 200)]
        expected("the third call posts a body the service rejects on purpose: the platform "
                 "answers 502 with the service's message, and the agent logs "
                 "'error: execution failed' for it and goes on")
        for method, path, body, want in calls:
            status, text = http(method, call_base + path, body)
            shown = text if len(text) <= 160 else text[:160] + "... (%d bytes)" % len(text)
            # One write, so the agent's log lines on the shared terminal stay apart.
            sys.stdout.write("%s %s%s -> %d\n  %s\n" % (
                method, path, "" if body is None else " " + json.dumps(body), status, shown))
            expect(status == want, "%s %s answered %d" % (method, path, want))
        adapter.send_signal(signal.SIGTERM)
        code = adapter.wait(timeout=30)
        print("agent and adapter stopped (exit %d)" % code)
        expect(code == 0, "adapter exit 0")

        step(5, "enroll again: everything is found, nothing is created twice")
        code, second_summary = run_command(enroll, project, env)
        expect(code == 0, "second enroll exit 0")
        expect(second_summary.endswith(first_summary.split("\nEnrolled service:\n")[-1]),
               "same summary")
        expect("skipping runner enrollment" in second_summary
               and "skipping service creation" in second_summary
               and "skipping token creation" in second_summary,
               "second enroll reused runner, service and token")

        step(6, "shut down")
        return 1 if failures else 0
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
        shutil.rmtree(project, ignore_errors=True)
        if failures:
            print("journey failed: " + "; ".join(failures), file=sys.stderr)
        else:
            print("journey complete; no process left behind")


if __name__ == "__main__":
    sys.exit(main())
