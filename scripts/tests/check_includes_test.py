#!/usr/bin/env python3
"""scripts/check-includes: the tree passes, and each kind of violation planted
in a copy of a small tree is reported with its file and line."""
import importlib.machinery
import importlib.util
import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CHECK = os.path.join(ROOT, "scripts", "check-includes")


def run(root):
    return subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)


def load_check():
    loader = importlib.machinery.SourceFileLoader("check_includes", CHECK)
    spec = importlib.util.spec_from_loader("check_includes", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def plant(d, files):
    for path, text in files.items():
        full = os.path.join(d, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(text)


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


    def test_app_components_follow_the_table(self):
        cases = [
            # A new arrow from a component's code.
            ({"src/app/keychain/x.cc": '#include "app/login/restore.h"\n'},
             "src/app/keychain/x.cc:1: app/keychain may not include app/login/restore.h "
             "(it may include: osutils; APP_ARROWS in scripts/check-includes)"),
            # Product code never reaches the test utilities.
            ({"src/app/config/x.h": '#include "app/osutils/os.h"\n#include "app/testutil/tempdir.h"\n',
              "src/app/config/x.cc": '#include "app/config/x.h"\n'},
             "src/app/config/x.h:2: app/config may not include app/testutil/tempdir.h"),
            # A test reaches what its component reaches, not what sits above it.
            ({"src/app/logutils/x_test.cc": '#include "app/enroll/enroll.h"\n'},
             "src/app/logutils/x_test.cc:1: app/logutils may not include app/enroll/enroll.h "
             "(its tests may include: osutils, testutil;"),
            # A folder the table does not know.
            ({"src/app/newthing/x.cc": '#include "base/error.h"\n'},
             "src/app/newthing: a component APP_ARROWS does not list"),
        ]
        for files, want in cases:
            with self.subTest(want=want), tempfile.TemporaryDirectory() as d:
                plant(d, files)
                r = run(d)
                self.assertEqual(r.returncode, 1, r.stdout)
                self.assertIn(want, r.stdout)

    def test_app_arrows_the_table_allows(self):
        with tempfile.TemporaryDirectory() as d:
            plant(d, {
                "src/app/doctor/x.cc": '#include "app/cli/a.h"\n#include "app/keychain/b.h"\n',
                # Tests: what the component reaches (login -> keychain -> osutils),
                # testutil, and the table's test arrows.
                "src/app/login/x_test.cc": '#include "app/osutils/os.h"\n#include "app/testutil/t.h"\n'
                                           '#include "app/login/fixture.h"\n',
                "src/app/login/fixture.h": '#include "app/testutil/tempdir.h"\n',
                "src/app/osutils/y_test.cc": '#include "app/keychain/keychain.h"\n',
            })
            r = run(d)
            self.assertEqual(r.returncode, 0, r.stdout)

    def test_the_table_has_no_cycle_and_one_is_found(self):
        check = load_check()
        self.assertIsNone(check.cycle(check.APP_ARROWS))
        planted = dict(check.APP_ARROWS, osutils={"logutils"})
        self.assertEqual(check.cycle(planted), ["osutils", "logutils", "osutils"])
        check.APP_ARROWS = planted
        with tempfile.TemporaryDirectory() as d:
            self.assertEqual(check.check(d), [
                "scripts/check-includes: APP_ARROWS has a cycle: osutils -> logutils -> osutils"])


if __name__ == "__main__":
    unittest.main()
