#!/usr/bin/env python3
"""scripts/check-includes: the tree passes, and each kind of violation planted
in a copy of a small tree is reported with its file and line."""
import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CHECK = os.path.join(ROOT, "scripts", "check-includes")


def run(root):
    return subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)


class CheckIncludesTest(unittest.TestCase):
    def test_tree_is_clean(self):
        r = run(ROOT)
        self.assertEqual(r.returncode, 0, r.stdout)

    def test_planted_violations(self):
        cases = [
            ("src/sdk/models/x.cc", '#include "../../app/osutils/osutils.h"',
             "src/sdk/models/x.cc:2: relative include climbs out of its folder"),
            ("src/app/agent/x.cc", '#include "cmd/commands.h"',
             "src/app/agent/x.cc:2: app may not include cmd/commands.h"),
            ("src/base/x.h", '#include "sdk/models/runner.h"',
             "src/base/x.h:2: base may not include sdk/models/runner.h"),
            ("tools/devplatform/x.cc", '#include "app/config/config.h"',
             "tools/devplatform/x.cc:2: tools/devplatform may not include app/config/config.h"),
        ]
        for path, line, want in cases:
            with self.subTest(path=path), tempfile.TemporaryDirectory() as d:
                full = os.path.join(d, path)
                os.makedirs(os.path.dirname(full))
                with open(full, "w") as f:
                    f.write('#include "base/error.h"\n' + line + "\n")
                r = run(d)
                self.assertEqual(r.returncode, 1)
                self.assertIn(want, r.stdout)

    def test_allowed_includes(self):
        with tempfile.TemporaryDirectory() as d:
            full = os.path.join(d, "src/cmd/x.cc")
            os.makedirs(os.path.dirname(full))
            with open(full, "w") as f:
                f.write('#include "app/a.h"\n#include "sdk/b.h"\n#include "base/c.h"\n'
                        '#include "cmd/commands.h"\n#include "local.h"\n')
            self.assertEqual(run(d).returncode, 0)


if __name__ == "__main__":
    unittest.main()
