"""The installable forms of the program: `cmake --install` and the Debian package.

Builds the package from the configured build tree with cpack, inspects it with
dpkg-deb, checks it with lintian, unpacks it into a temporary root and runs the
installed program, its man pages and its bash completion.

Usage: package_test.py --build BUILD_DIR --binary PATH_OF_THE_BUILT_PROGRAM
"""

import argparse
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

ARGS = None
COMMANDS = ["enroll", "export", "init", "logout", "run", "version"]
PAGES = ["zelto-service-agent"] + ["zelto-service-agent-" + c for c in COMMANDS]
DOC = "usr/share/doc/zelto-service-agent/"


def run(argv, **kw):
    return subprocess.run(argv, capture_output=True, text=True, **kw)


def must(argv, **kw):
    r = run(argv, **kw)
    if r.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s%s" % (argv, r.returncode, r.stdout, r.stderr))
    return r.stdout


def expected_files(prefix):
    """Every file the install puts under prefix (no leading slash)."""
    files = [prefix + "bin/zelto-service-agent"]
    files += [prefix + "share/man/man1/%s.1.gz" % p for p in PAGES]
    files += [
        prefix + "share/bash-completion/completions/zelto-service-agent",
        prefix + "share/zsh/vendor-completions/_zelto-service-agent",
        prefix + "share/fish/vendor_completions.d/zelto-service-agent.fish",
    ]
    files += [prefix + "share/doc/zelto-service-agent/" + f
              for f in ("user-guide.md", "adapter-protocol.md", "copyright", "changelog.gz")]
    return sorted(files)


def files_under(root):
    out = []
    for dirpath, _, names in os.walk(root):
        for n in names:
            out.append(os.path.relpath(os.path.join(dirpath, n), root))
    return sorted(out)


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="zelto-package-")
        config = os.path.join(ARGS.build, "CPackConfig.cmake")
        with open(config) as f:
            found = re.search(r'^set\(CPACK_PACKAGE_VERSION "([^"]*)"\)$', f.read(), re.M)
        cls.version = found.group(1)
        cls.arch = must(["dpkg", "--print-architecture"]).strip()
        cls.program_version = json.loads(must([ARGS.binary, "version", "--output", "json"]))["version"]
        # cpack brings the build tree up to date first (its preinstall step):
        # after a full build that costs a few seconds.
        must(["cpack", "-G", "DEB", "--config", config, "-B", cls.tmp])
        cls.deb = os.path.join(cls.tmp, "zelto-service-agent_%s_%s.deb" % (cls.version, cls.arch))
        cls.root = os.path.join(cls.tmp, "root")
        if os.path.exists(cls.deb):
            must(["dpkg", "-x", cls.deb, cls.root])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_file_name_carries_version_and_architecture(self):
        debs = [os.path.basename(p) for p in glob.glob(os.path.join(self.tmp, "*.deb"))]
        self.assertEqual(debs, ["zelto-service-agent_%s_%s.deb" % (self.version, self.arch)])

    def test_control_fields(self):
        def field(name):
            return must(["dpkg-deb", "--field", self.deb, name]).strip()

        self.assertEqual(field("Package"), "zelto-service-agent")
        self.assertEqual(field("Version"), self.version)
        self.assertEqual(field("Architecture"), self.arch)
        self.assertEqual(field("Section"), "utils")
        self.assertEqual(field("Priority"), "optional")
        self.assertEqual(field("Recommends"), "libsecret-1-0")
        depends = [d.strip() for d in field("Depends").split(",")]
        # libcurl is loaded at run time, libc is what the binary links.
        self.assertIn("libcurl4", depends)
        self.assertTrue(any(d.startswith("libc6 (>= ") for d in depends), depends)
        self.assertFalse(any("libsecret" in d for d in depends), depends)
        # The C++ runtime is linked in: no libstdc++ dependency.
        self.assertFalse(any("libstdc++" in d for d in depends), depends)
        self.assertIn("<", field("Maintainer"))
        info = must(["dpkg-deb", "--info", self.deb])
        self.assertIn(" Description: runs Zelto services on this machine\n", info)

    def test_contents_are_exactly_the_program_its_pages_completions_and_documents(self):
        listing = must(["dpkg-deb", "--contents", self.deb]).splitlines()
        files = {}
        for line in listing:
            parts = line.split()
            if parts[0].startswith("-"):
                files[parts[-1].lstrip("./")] = (parts[0], parts[1])
        self.assertEqual(sorted(files), expected_files("usr/"))
        self.assertEqual(files["usr/bin/zelto-service-agent"], ("-rwxr-xr-x", "root/root"))
        for path, (mode, owner) in files.items():
            if path != "usr/bin/zelto-service-agent":
                self.assertEqual((mode, owner), ("-rw-r--r--", "root/root"), path)

    def test_lintian_reports_no_errors(self):
        r = run(["lintian", "--tag-display-limit", "0", self.deb])
        sys.stderr.write(r.stdout + r.stderr)
        errors = [l for l in r.stdout.splitlines() if l.startswith("E: ")]
        self.assertEqual(errors, [])
        self.assertNotIn("lintian: ", r.stderr)  # lintian itself did not fail

    def test_installed_binary_runs(self):
        installed = os.path.join(self.root, "usr/bin/zelto-service-agent")
        self.assertEqual(must([installed, "version"]), "%s (linux/amd64)\n" % self.program_version)
        if not self.version.startswith("0~"):  # a release: the package carries its version
            self.assertEqual(self.version, self.program_version)
        self.assertEqual(must([installed, "--help"]), must([ARGS.binary, "--help"]))

    def test_completion_files_are_what_the_program_prints(self):
        for shell, path in [
            ("bash", "usr/share/bash-completion/completions/zelto-service-agent"),
            ("zsh", "usr/share/zsh/vendor-completions/_zelto-service-agent"),
            ("fish", "usr/share/fish/vendor_completions.d/zelto-service-agent.fish"),
        ]:
            with open(os.path.join(self.root, path)) as f:
                self.assertEqual(f.read(), must([ARGS.binary, "completion", shell]), shell)

    def test_bash_completion_completes_commands_and_flags(self):
        script = os.path.join(self.root, "usr/share/bash-completion/completions/zelto-service-agent")
        cases = [
            (["zelto-service-agent", "e"], "enroll export"),
            (["zelto-service-agent", "run", "--no-"], "--no-debug-logf --no-auth --no-keychain"),
            (["zelto-service-agent", "version", "--o"], "--output"),
        ]
        for words, want in cases:
            words_text = " ".join("'%s'" % w for w in words)
            program = ('source "$1"; COMP_WORDS=(%s); COMP_CWORD=%d; '
                       '_zelto_service_agent; echo "${COMPREPLY[*]}"' % (words_text, len(words) - 1))
            out = must(["bash", "-c", program, "bash", script])
            self.assertEqual(out.strip(), want, words)

    def test_man_pages_render_without_warnings_and_document_every_flag(self):
        env = dict(os.environ, LC_ALL="C.UTF-8", MANROFFSEQ="", MANWIDTH="200")
        for page in PAGES:
            path = os.path.join(self.root, "usr/share/man/man1/%s.1.gz" % page)
            r = run(["man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", path], env=env)
            self.assertEqual((r.returncode, r.stderr), (0, ""), page)
            text = must(["man", "-l", path], env=env)
            self.assertIn("%s - " % page, text)  # the NAME line
            self.assertIn("SEE ALSO", text)
            self.assertIn("user-guide.md", text)
            self.assertIn("adapter-protocol.md", text)
            command = page[len("zelto-service-agent-"):] if page != PAGES[0] else None
            help_text = must([ARGS.binary] + ([command] if command else []) + ["--help"])
            for word in help_text.split():
                if word.startswith("--"):
                    self.assertIn(word.split("=")[0], text, page)


class Install(unittest.TestCase):
    def test_cmake_install_layout(self):
        with tempfile.TemporaryDirectory(prefix="zelto-install-") as prefix:
            must(["cmake", "--install", ARGS.build, "--prefix", prefix])
            self.assertEqual(files_under(prefix), expected_files(""))
            installed = os.path.join(prefix, "bin/zelto-service-agent")
            self.assertTrue(os.access(installed, os.X_OK))
            self.assertEqual(must([installed, "version"]), must([ARGS.binary, "version"]))


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--binary", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
