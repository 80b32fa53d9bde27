"""The man pages made at build time (packaging/man_pages.cmake): one per page
the programs have, each rendering without a warning, with every section a
reader looks for, prose of its own in DESCRIPTION, and every flag of the
program's --help.

Usage: man_pages_test.py --source SOURCE_DIR --build BUILD_DIR --binary AGENT
                         --devplatform DEVPLATFORM
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

ARGS = None
SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "ENVIRONMENT", "FILES",
            "EXAMPLES", "SEE ALSO"]
ENV = dict(os.environ, LC_ALL="C.UTF-8", MANROFFSEQ="", MANWIDTH="200")


def must(argv, **kw):
    r = subprocess.run(argv, capture_output=True, text=True, **kw)
    if r.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s%s" % (argv, r.returncode, r.stdout, r.stderr))
    return r.stdout


def commands(agent):
    return [l.split("\t")[0] for l in must([agent, "completion", "commands"]).splitlines() if l]


def pages_and_help(agent, devplatform):
    """(page, argv of the help it documents) for every page the programs have."""
    out = [("zelto-service-agent", [agent, "--help"])]
    out += [("zelto-service-agent-" + c, [agent, c, "--help"]) for c in commands(agent)]
    out.append(("zelto-devplatform", [devplatform, "--help"]))
    return out


def faults(path, page, help_text, other_pages):
    """What is wrong with one generated page, as a list of texts."""
    found = []
    r = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", path],
                       capture_output=True, text=True, env=ENV)
    if r.returncode != 0 or r.stderr:
        found.append("man --warnings: %d %s" % (r.returncode, r.stderr.strip()))
    text = must(["man", "--nh", "--nj", "-l", path], env=ENV)
    headings = [l for l in text.splitlines() if re.fullmatch(r"[A-Z][A-Z ]+", l)]
    if headings != SECTIONS:
        found.append("sections %s, want %s" % (headings, SECTIONS))
    parts = re.split(r"^([A-Z][A-Z ]+)$", text, flags=re.M)
    section = {parts[i]: parts[i + 1] for i in range(1, len(parts) - 1, 2)}
    name = " ".join(section.get("NAME", "").split())
    if not name.startswith(page + " - "):
        found.append("NAME line %r" % name)
    description = " ".join(section.get("DESCRIPTION", "").split())
    if "No manual text has been written" in description:
        found.append("no text of its own: docs/man/%s.h2m is missing" % page)
    # Prose, not the summary again: more than the NAME line says, in sentences.
    summary = name.split(" - ", 1)[-1].rstrip(".").lower()
    if description.rstrip(".").lower() == summary or description.count(". ") < 1:
        found.append("DESCRIPTION says no more than the name: %r" % description[:120])
    options = section.get("OPTIONS", "")
    for word in help_text.split():
        flag = re.match(r"(--[a-z][a-z0-9-]*)", word)
        if flag and flag.group(1) not in options:
            found.append("OPTIONS lacks %s" % flag.group(1))
    # man may break a long page name after one of its hyphens.
    see_also = re.sub(r"-\s+", "-", " ".join(section.get("SEE ALSO", "").split()))
    for other in other_pages:
        if other + "(1)" not in see_also:
            found.append("SEE ALSO lacks %s(1)" % other)
    return found, " ".join(text.split())


class ManPages(unittest.TestCase):
    def test_every_page_is_complete(self):
        man_dir = os.path.join(ARGS.build, "packaging", "generated", "man")
        pages = pages_and_help(ARGS.binary, ARGS.devplatform)
        names = [p for p, _ in pages]
        self.assertEqual(sorted(f[:-2] for f in os.listdir(man_dir) if f.endswith(".1")),
                         sorted(names))
        for page, help_argv in pages:
            with self.subTest(page=page):
                found, _ = faults(os.path.join(man_dir, page + ".1"), page, must(help_argv),
                                  [n for n in names if n != page])
                self.assertEqual(found, [])

    def test_enroll_page_explains_the_login(self):
        path = os.path.join(ARGS.build, "packaging", "generated", "man",
                            "zelto-service-agent-enroll.1")
        text = " ".join(must(["man", "--nh", "--nj", "-l", path], env=ENV).split())
        for phrase in ["through your browser", "127.0.0.1:8421", "ZELTO_SESSION_TOKEN",
                       "--no-browser", "~/.zelto/zelto-service-agent/enroll.lock"]:
            self.assertIn(phrase, text)

    def test_a_command_without_its_text_gets_a_page_the_check_refuses(self):
        # A program with one command more than docs/man has text for.
        tmp = tempfile.mkdtemp(prefix="zelto-man-")
        try:
            fake = os.path.join(tmp, "agent")
            with open(fake, "w") as f:
                f.write('#!/bin/sh\n'
                        'if [ "$1 $2" = "completion commands" ]; then\n'
                        '  printf "version\\tPrint the version\\nfrobnicate\\tFrobnicate things\\n"\n'
                        'elif [ "$1" = frobnicate ]; then\n'
                        '  printf "Frobnicate things\\nUsage: agent frobnicate [OPTIONS]\\n"\n'
                        'else exec "%s" "$@"; fi\n' % ARGS.binary)
            os.chmod(fake, 0o755)
            out = os.path.join(tmp, "man")
            must(["cmake", "-DAGENT=" + fake, "-DDEVPLATFORM=" + ARGS.devplatform,
                  "-DTEXTS=" + os.path.join(ARGS.source, "docs", "man"), "-DOUT=" + out,
                  "-DVERSION=1", "-DDOCDIR=share/doc/zelto-service-agent",
                  "-DHELP2MAN=help2man", "-DGZIP=gzip",
                  "-P", os.path.join(ARGS.source, "packaging", "man_pages.cmake")])
            others = ["zelto-service-agent", "zelto-service-agent-version", "zelto-devplatform"]
            found, _ = faults(os.path.join(out, "zelto-service-agent-frobnicate.1"),
                              "zelto-service-agent-frobnicate", "", others)
            self.assertIn("no text of its own: docs/man/zelto-service-agent-frobnicate.h2m "
                          "is missing", found)
            # The pages that have their text pass the same check.
            found, _ = faults(os.path.join(out, "zelto-service-agent-version.1"),
                              "zelto-service-agent-version", "",
                              ["zelto-service-agent", "zelto-service-agent-frobnicate",
                               "zelto-devplatform"])
            self.assertEqual(found, [])
        finally:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    for a in ("--source", "--build", "--binary", "--devplatform"):
        parser.add_argument(a, required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
