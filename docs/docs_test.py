"""Keeps the documents in docs/ true.

- Every `console` block is run: each `$ ` line is a shell command, the lines
  after it are what it must print (standard output and standard error
  together). A block runs in one shell, in a fresh empty home and working
  directory, with the built program first on PATH and no ZELTO_ variables. A
  line `...` in the expected text matches any number of lines, and `...`
  inside a line matches any text.
- Every `json` block must be one JSON value; every `sh` block must parse.
- The transcript in adapter-protocol.md must be what a real session between
  the reference adapter and the agent, against the local platform, says.
- Relative links point at files and headings that exist, and the README links
  both documents.

Usage: docs_test.py --source SOURCE_DIR --binary AGENT --devplatform DEVPLATFORM
"""

import argparse
import http.client
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

ARGS = None
DOCS = ["user-guide.md", "adapter-protocol.md"]


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def blocks(text):
    """(info string, body, line number) of every fenced block."""
    out = []
    for m in re.finditer(r"^```([^\n`]*)\n(.*?)^```$", text, re.M | re.S):
        out.append((m.group(1).strip(), m.group(2), text.count("\n", 0, m.start()) + 1))
    return out


def doc_blocks(kind):
    for name in DOCS:
        for info, body, line in blocks(read(os.path.join(ARGS.source, "docs", name))):
            if info == kind:
                yield "%s:%d" % (name, line), body


def clean_env(home):
    env = {k: v for k, v in os.environ.items() if not k.startswith("ZELTO_")}
    env["HOME"] = home
    env["PATH"] = os.path.dirname(os.path.abspath(ARGS.binary)) + os.pathsep + env["PATH"]
    env["LC_ALL"] = "C.UTF-8"
    # No desktop session: the keyring is unreachable, as on a server.
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    return env


def parse_console(body):
    """[(command, expected lines)]"""
    steps = []
    for line in body.rstrip("\n").split("\n"):
        if line.startswith("$ "):
            steps.append((line[2:], []))
        else:
            if not steps:
                raise AssertionError("output before the first command: %r" % line)
            steps[-1][1].append(line)
    return steps


def line_matches(want, got):
    if "..." not in want:
        return want == got
    pattern = ".*".join(re.escape(p) for p in want.split("..."))
    return re.fullmatch(pattern, got) is not None


def lines_match(want, got):
    if not want:
        return not got
    if want[0] == "...":
        return any(lines_match(want[1:], got[i:]) for i in range(len(got) + 1))
    return bool(got) and line_matches(want[0], got[0]) and lines_match(want[1:], got[1:])


class Examples(unittest.TestCase):
    def test_console_blocks_print_what_they_show(self):
        count = 0
        for where, body in doc_blocks("console"):
            steps = parse_console(body)
            marker = "@@zelto-docs-step@@"
            script = "".join("echo %s\n%s\n" % (marker, cmd) for cmd, _ in steps)
            with tempfile.TemporaryDirectory(prefix="zelto-docs-") as home:
                r = subprocess.run(["bash", "-c", script], cwd=home, env=clean_env(home),
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                   timeout=60)
            outputs = r.stdout.split(marker + "\n")[1:]
            self.assertEqual(len(outputs), len(steps), where)
            for (cmd, want), got in zip(steps, outputs):
                got_lines = [l.rstrip() for l in got.rstrip("\n").split("\n")] if got else []
                want = [l.rstrip() for l in want]
                while want and want[-1] == "":
                    want.pop()
                while got_lines and got_lines[-1] == "":
                    got_lines.pop()
                self.assertTrue(lines_match(want, got_lines),
                                "%s: $ %s\n--- documented\n%s\n--- printed\n%s" %
                                (where, cmd, "\n".join(want), "\n".join(got_lines)))
                count += 1
        self.assertGreater(count, 20)

    def test_json_blocks_are_json(self):
        count = 0
        for where, body in doc_blocks("json"):
            try:
                json.loads(body)
            except ValueError as e:
                self.fail("%s: %s" % (where, e))
            count += 1
        self.assertGreater(count, 5)

    def test_shell_blocks_parse(self):
        count = 0
        for where, body in doc_blocks("sh"):
            r = subprocess.run(["bash", "-n"], input=body, capture_output=True, text=True)
            self.assertEqual((r.returncode, r.stderr), (0, ""), where)
            count += 1
        self.assertGreater(count, 3)

    def test_relative_links_resolve(self):
        def anchors(text):
            out = set()
            for h in re.findall(r"^#+ (.*)$", text, re.M):
                out.add(re.sub(r"[^a-z0-9 -]", "", h.lower()).replace(" ", "-"))
            return out

        readme = read(os.path.join(ARGS.source, "README.md"))
        self.assertIn("(docs/user-guide.md)", readme)
        self.assertIn("(docs/adapter-protocol.md)", readme)
        for name in DOCS:
            text = read(os.path.join(ARGS.source, "docs", name))
            for target in re.findall(r"\]\(([^)]+)\)", text):
                if re.match(r"[a-z]+:", target):
                    continue
                path, _, anchor = target.partition("#")
                linked = os.path.join(ARGS.source, "docs", path) if path else None
                if linked:
                    self.assertTrue(os.path.exists(linked), "%s links %s" % (name, target))
                if anchor:
                    self.assertIn(anchor, anchors(read(linked) if linked else text),
                                  "%s links %s" % (name, target))


class Transcript(unittest.TestCase):
    """The session of the protocol document, held again for real."""

    PORT_IN_DOC = "8080"

    def documented(self):
        text = read(os.path.join(ARGS.source, "docs", "adapter-protocol.md"))
        found = [body for info, body, _ in blocks(text) if info == "text"
                 and body.startswith("agent> ")]
        self.assertEqual(len(found), 1)
        return found[0].rstrip("\n").split("\n")

    def test_transcript_is_a_real_session(self):
        got = record_session()
        want = self.documented()
        self.assertEqual(want, got, "\n--- documented\n%s\n--- recorded\n%s" %
                         ("\n".join(want), "\n".join(got)))


def record_session():
    """Runs the sample service through the reference adapter's answers and the
    agent against the local platform; returns the lines both sides wrote."""
    sys.path.insert(0, os.path.join(ARGS.source, "examples"))
    import pyzelto_adapter as pz  # noqa: E402
    import sample_service  # noqa: E402

    home = tempfile.mkdtemp(prefix="zelto-transcript-")
    procs = []
    try:
        dp = subprocess.Popen(
            [ARGS.devplatform, "--port", "0", "--service-id", "svc_1", "--namespace", "acme",
             "--service-name", "billing", "--runner-id", "runner_1", "--api-token", "tok_1"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        procs.append(dp)
        first = dp.stdout.readline().strip()
        assert first.startswith("listening on "), first
        hostport = first[len("listening on "):]
        # The rest of what it prints is not read: let it flow away.
        threading.Thread(target=dp.stdout.read, daemon=True).start()

        env = dict(clean_env(home), ZELTO_SERVICE_API_TOKEN="tok_1",
                   ZELTO_SERVICE_RUNNER_ID="runner_1")
        agent = subprocess.Popen(
            [ARGS.binary, "run", "--log-stderr", "--invoker", "pyzelto", "--id", "svc_1",
             "--namespace", "acme", "--name", "billing", "--gateway-url", "http://" + hostport,
             "--no-keychain", "--no-debug-logf", "--quiet"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
        procs.append(agent)

        lines = []
        replied = threading.Semaphore(0)

        def adapter():
            for raw in agent.stdout:
                line = raw.decode().rstrip("\n")
                lines.append("agent> " + line)
                reply = json.dumps(pz._answer(sample_service.svc, json.loads(line)),
                                   separators=(",", ":"))
                lines.append("adapter> " + reply)
                agent.stdin.write(reply.encode() + b"\n")
                agent.stdin.flush()
                replied.release()

        t = threading.Thread(target=adapter, daemon=True)
        t.start()
        assert replied.acquire(timeout=30), "no hello"

        def call(method, path, body=None):
            conn = http.client.HTTPConnection(hostport, timeout=60)
            conn.putrequest(method, path, skip_accept_encoding=True)
            if body is not None:
                data = json.dumps(body, separators=(",", ":")).encode()
                conn.putheader("Content-Type", "application/json")
                conn.putheader("Content-Length", str(len(data)))
                conn.endheaders(data)
            else:
                conn.endheaders()
            status = conn.getresponse().status
            conn.close()
            return status

        statuses = [
            call("GET", "/invoke/hello?name=ada"),
            call("POST", "/invoke/sum", {"numbers": [1, 2, 3.5]}),
            call("POST", "/invoke/sum", {"numbers": "many"}),
            call("GET", "/invoke/openapi.json"),
        ]
        assert statuses == [200, 200, 502, 200], statuses
        agent.stdin.close()
        assert agent.wait(timeout=30) == 0
        t.join(timeout=30)
        return [l.replace(hostport, "127.0.0.1:" + Transcript.PORT_IN_DOC) for l in lines]
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                p.terminate()
                p.wait(timeout=30)
            for stream in (p.stdin, p.stdout):
                if stream is not None and not stream.closed:
                    try:
                        stream.close()
                    except OSError:
                        pass
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--binary", required=True)
    parser.add_argument("--devplatform", required=True)
    parser.add_argument("--print-transcript", action="store_true")
    ARGS, rest = parser.parse_known_args()
    if ARGS.print_transcript:
        print("\n".join(record_session()))
        sys.exit(0)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
