"""A service's documentation page, opened in a real browser (headless chromium).

Each platform here is tools/devplatform with one service, served by the agent
through the reference adapter. The browser loads the invoke URL of the
service's /docs; the page's ReDoc script is answered from the redoc@2.5.4
package installed beside this file (docs_page.js), so the browser's own
Subresource Integrity check judges that exact bundle.

Usage: docs_page_test.py --source SOURCE_DIR --binary AGENT --devplatform DEVPLATFORM
"""

import argparse
import base64
import hashlib
import http.client
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import unittest

ARGS = None
HERE = os.path.dirname(os.path.abspath(__file__))
PINNED = "https://cdn.jsdelivr.net/npm/redoc@2.5.4/bundles/redoc.standalone.js"
BUNDLE = os.path.join(HERE, "node_modules", "redoc", "bundles", "redoc.standalone.js")
HOSTILE_NAME = "</title><script>alert(1)</script>"
HOSTILE_TEXT = "</script><script>alert(2)</script>"
# The image in hostile_service.py's description: off the page's origin, so the
# browser is refused it and its error event fires.
IMAGE = "https://images.invalid/x.png"
# What the page says when its viewer script did not load.
NOTICE = ("The API viewer (ReDoc, loaded from cdn.jsdelivr.net) could not be loaded: this "
          "computer may be offline, or the script was blocked.\n\n"
          "The service's OpenAPI document: openapi.json")


class Platform:
    """The local platform with one service served by an adapter script."""

    def __init__(self, service_script, name):
        self.home = tempfile.mkdtemp(prefix="zelto-docs-page-")
        self.procs = []
        dp = subprocess.Popen(
            [ARGS.devplatform, "--port", "0", "--service-id", "svc_1", "--namespace", "acme",
             "--service-name", name, "--runner-id", "runner_1", "--api-token", "tok_1"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.procs.append(dp)
        first = dp.stdout.readline().strip()
        if not first.startswith("listening on "):
            self.stop()
            raise AssertionError("devplatform did not start: %r" % first)
        self.hostport = first[len("listening on "):]
        threading.Thread(target=dp.stdout.read, daemon=True).start()
        env = {k: v for k, v in os.environ.items() if not k.startswith("ZELTO_")}
        env.update(HOME=self.home, ZELTO_SERVICE_AGENT=ARGS.binary,
                   ZELTO_SERVICE_API_TOKEN="tok_1", ZELTO_SERVICE_RUNNER_ID="runner_1")
        self.procs.append(subprocess.Popen(
            [sys.executable, service_script, "--id", "svc_1", "--namespace", "acme", "--name", name,
             "--gateway-url", "http://" + self.hostport, "--no-keychain", "--no-debug-logf",
             "--quiet"],
            env=env))

    @property
    def docs_url(self):
        return "http://%s/invoke/docs" % self.hostport

    def get(self, path):
        conn = http.client.HTTPConnection(self.hostport, timeout=60)
        conn.request("GET", path, headers={"Accept": "application/json"})
        resp = conn.getresponse()
        body = resp.read().decode()
        conn.close()
        return resp.status, body

    def stop(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
            if p.stdout is not None:
                p.stdout.close()
        shutil.rmtree(self.home, ignore_errors=True)


def browse(url, mode):
    r = subprocess.run(["node", os.path.join(HERE, "docs_page.js"), url, mode], cwd=HERE,
                       capture_output=True, text=True, timeout=180)
    if r.returncode != 0:
        raise AssertionError("docs_page.js %s failed (%d):\n%s" % (mode, r.returncode, r.stderr))
    return json.loads(r.stdout)


def bundle_integrity():
    with open(BUNDLE, "rb") as f:
        return "sha384-" + base64.b64encode(hashlib.sha384(f.read()).digest()).decode()


def pinned_script(report):
    found = [s for s in report["scripts"] if s["src"] == PINNED]
    if len(found) != 1:
        raise AssertionError("the page does not load %s once: %s" % (PINNED, report["scripts"]))
    return found[0]


class DocsPage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sample = Platform(os.path.join(ARGS.source, "examples", "sample_service.py"), "billing")
        cls.hostile = Platform(os.path.join(HERE, "hostile_service.py"), HOSTILE_NAME)

    @classmethod
    def tearDownClass(cls):
        cls.sample.stop()
        cls.hostile.stop()

    def test_pinned_bundle_passes_the_integrity_check_and_renders_the_operations(self):
        report = browse(self.sample.docs_url, "genuine")
        self.assertEqual(report["status"], 200)
        self.assertEqual(report["contentType"], "text/html; charset=utf-8")
        script = pinned_script(report)
        # The hash in the page is the hash of redoc@2.5.4's bundle.
        self.assertEqual(script["integrity"], bundle_integrity())
        self.assertEqual(script["crossorigin"], "anonymous")
        self.assertIn(PINNED, report["requests"])
        self.assertNotIn(PINNED, report["refused"])
        self.assertEqual([m for m in report["console"] if "integrity" in m], [])
        self.assertEqual(report["pageErrors"], [])
        self.assertTrue(report["redocDefined"])
        self.assertEqual(report["title"], "acme-billing \u2014 API Docs")
        text = report["text"]
        self.assertIn("Greeter (1.0.0)", text)
        for summary, method, path in [
            ("Greets the caller named in the query.", "GET", "/hello"),
            ('Adds up the numbers posted in {"numbers": [...]}.', "POST", "/sum"),
            ("Returns the posted body unchanged.", "POST", "/echo"),
        ]:
            self.assertIn(summary, text)
            self.assertIn("%s\n%s" % (method, path), text)
        self.assertEqual(report["dialogs"], [])
        self.assertFalse(report["noticeShown"])

    def test_modified_bundle_is_refused_and_the_page_links_the_document(self):
        report = browse(self.sample.docs_url, "tampered")
        self.assertIn(
            "error: Failed to find a valid digest in the 'integrity' attribute for resource '%s' "
            "with computed SHA-384 integrity" % PINNED,
            "\n".join(report["console"]))
        self.assertTrue(any(m.endswith("The resource has been blocked.") for m in report["console"]))
        self.assertEqual(report["pageErrors"], [])
        self.assertFalse(report["tamperedRan"])
        self.assertFalse(report["redocDefined"])
        self.assertEqual(report["containerChildren"], 0)
        self.assertEqual(report["text"], NOTICE)
        self.assertEqual(report["openapiLink"], "http://%s/invoke/openapi.json" % self.sample.hostport)

    def test_offline_the_page_says_why_and_links_the_raw_document(self):
        # The service's URL in each form the page is served at, and where the
        # document is beside or below it.
        cases = [
            ("/invoke/docs", "/invoke/openapi.json"),
            ("/call/acme/billing/", "/call/acme/billing/openapi.json"),
            ("/call/acme/billing", "/call/acme/billing/openapi.json"),
        ]
        for path, document in cases:
            with self.subTest(path=path):
                report = browse("http://%s%s" % (self.sample.hostport, path), "offline")
                self.assertEqual(report["status"], 200)
                self.assertEqual(report["refused"], [PINNED])
                self.assertTrue(report["noticeShown"])
                self.assertEqual(report["text"], NOTICE)
                self.assertEqual(report["pageErrors"], [])
                self.assertFalse(report["redocDefined"])
                self.assertEqual(report["openapiLink"],
                                 "http://%s%s" % (self.sample.hostport, document))
                status, body = self.sample.get(document)
                self.assertEqual(status, 200)
                self.assertEqual(json.loads(body)["info"], {"title": "Greeter", "version": "1.0.0"})

    def test_markup_in_the_name_and_the_document_stays_text(self):
        report = browse(self.hostile.docs_url, "genuine")
        self.assertEqual(report["dialogs"], [])
        self.assertEqual(report["pageErrors"], [])
        self.assertEqual(report["title"], "acme-%s \u2014 API Docs" % HOSTILE_NAME)
        # The document's title and the operation's summary, shown as written.
        self.assertEqual(report["text"].count(HOSTILE_TEXT), 2, report["text"])
        self.assertIn("GET\n/ping", report["text"])

    def test_raw_html_in_a_description_does_not_run_and_markdown_still_renders(self):
        report = browse(self.hostile.docs_url, "genuine")
        seen = {k: report[k] for k in ("injected", "title", "inlineHandlers", "containerScripts",
                                       "images", "markdown")}
        # Had the image's error handler or the script element run, each would
        # have set window.__injected and the title.
        self.assertIsNone(report["injected"], seen)
        self.assertEqual(report["title"], "acme-%s \u2014 API Docs" % HOSTILE_NAME, seen)
        self.assertEqual(report["inlineHandlers"], [], seen)
        self.assertEqual(report["containerScripts"], 0, seen)
        # The image is kept without its handler and has already failed to
        # load, so its error event has had its turn before the page was read.
        self.assertEqual(report["images"], [{"src": IMAGE, "complete": True}], seen)
        self.assertIn(IMAGE, report["refused"])
        # The markdown around the markup is still rendered as elements.
        self.assertIn("h2: Handbook", report["markdown"], seen)
        self.assertIn("strong: free", report["markdown"], seen)
        self.assertIn("Calls are free on weekdays.", report["text"])
        self.assertEqual(report["dialogs"], [])
        self.assertEqual(report["pageErrors"], [])

    def test_api_clients_still_get_the_page_as_a_json_string(self):
        conn = http.client.HTTPConnection(self.sample.hostport, timeout=60)
        conn.request("GET", "/invoke/docs", headers={"Accept": "application/json"})
        resp = conn.getresponse()
        body = resp.read().decode()
        conn.close()
        self.assertEqual(resp.status, 200)
        self.assertTrue(resp.getheader("Content-Type").startswith("application/json"))
        page = json.loads(body)
        self.assertTrue(page.startswith("<!DOCTYPE html>\n"), page[:40])
        self.assertIn("<title>acme-billing \u2014 API Docs</title>", page)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--binary", required=True)
    parser.add_argument("--devplatform", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
