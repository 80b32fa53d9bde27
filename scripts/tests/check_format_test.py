#!/usr/bin/env python3
"""scripts/check-format: a file that differs from .clang-format is listed and
fails the check, the npm trees are left out, and --fix makes the tree pass."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CHECK = os.path.join(ROOT, "scripts", "check-format")

FORMATTED = "int Add(int a, int b) { return a + b; }\n"
UNFORMATTED = "int  Add( int a,int b ){return a+b;}\n"


def run(root, *extra):
    return subprocess.run([sys.executable, CHECK, "--root", root] + list(extra),
                          capture_output=True, text=True)


class CheckFormatTest(unittest.TestCase):
    def tree(self, files):
        d = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, d)
        shutil.copy(os.path.join(ROOT, ".clang-format"), d)
        for path, text in files.items():
            full = os.path.join(d, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as f:
                f.write(text)
        return d

    def test_a_file_that_differs_is_listed_and_fails(self):
        d = self.tree({"src/base/good.cc": FORMATTED, "src/base/bad.cc": UNFORMATTED,
                       "tests/e2e/bad.h": UNFORMATTED,
                       "tests/browser/node_modules/x/bad.cc": UNFORMATTED,
                       "build/bad.cc": UNFORMATTED})
        r = run(d)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(r.stdout.splitlines(), ["src/base/bad.cc", "tests/e2e/bad.h"])
        self.assertIn("check-format: 2 of 3 files differ from .clang-format", r.stderr)

    def test_fix_reformats_in_place(self):
        d = self.tree({"src/base/bad.cc": UNFORMATTED, "fuzz/good.cc": FORMATTED})
        self.assertEqual(run(d, "--fix").returncode, 0)
        with open(os.path.join(d, "src/base/bad.cc")) as f:
            self.assertEqual(f.read(), FORMATTED)
        r = run(d)
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertEqual(r.stdout, "")


if __name__ == "__main__":
    unittest.main()
