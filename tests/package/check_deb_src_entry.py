#!/usr/bin/env python3
"""The deb-src entry is made from the machine's own Debian entry, in its
format, and is not made again when one exists; fetch-boost-thread.sh takes
an intact tarball from its cache without asking apt, and a damaged one is
never used."""
import glob
import importlib.util
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts")
ENTRY = os.path.join(SCRIPTS, "deb-src-entry.py")
FETCH = os.path.join(SCRIPTS, "fetch-boost-thread.sh")
TARBALL = "boost1.81_1.81.0.orig.tar.xz"


def load_entry_module():
    spec = importlib.util.spec_from_file_location("deb_src_entry", ENTRY)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def machine_uri():
    """The archive this machine's apt is configured with, read by the script's
    own parsers, so that no host is written here; a local file: archive when
    none is configured."""
    parse = load_entry_module()
    lists = ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*.list"))
    for path in lists + sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
        try:
            with open(path, encoding="utf-8") as f:
                text = f.read()
        except OSError:
            continue
        if path.endswith(".sources"):
            uris = [parse.field(stanza, "URIs").split() for stanza in parse.deb822_stanzas(text)]
            uris = [u[0] for u in uris if u]
        else:
            uris = [uri for _, _, uri, _, _ in parse.one_line_entries(text)]
        if uris:
            return uris[0].rstrip("/")
    return "file:" + os.path.join(tempfile.gettempdir(), "archive")


URI = machine_uri()
# Other archives of the cases: distinct strings, whatever URI is.
OLD, SECURITY, OFF = URI + "-old", URI + "-security", URI + "-off"

DEB822 = """Types: deb
# a comment
URIs: {uri}
Suites: bookworm bookworm-updates
Components: main contrib
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
""".format(uri=URI)

DEB822_SRC = ("Types: deb-src\nURIs: {uri}\nSuites: bookworm\nComponents: main\n"
              "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg\n").format(uri=URI)

# (name, {file: content}, expected output: None for "nothing to add", or
#  (file name, content); "error" when no entry fits)
CASES = [
    ("one-line", {"sources.list": "deb %s bookworm main\n" % URI},
     ("korvel-deb-src.list", "deb-src %s bookworm main\n" % URI)),
    ("one-line with options and other suites first",
     {"sources.list": "# deb %s bookworm main\n" % OLD
                      + "deb %s bookworm-security main\n" % SECURITY
                      + "deb [arch=amd64 signed-by=/k.gpg] %s bookworm main non-free\n" % URI},
     ("korvel-deb-src.list", "deb-src [arch=amd64 signed-by=/k.gpg] %s bookworm main\n" % URI)),
    ("one-line in sources.list.d", {"sources.list.d/mirror.list": "deb %s bookworm main\n" % URI},
     ("korvel-deb-src.list", "deb-src %s bookworm main\n" % URI)),
    ("deb822", {"sources.list.d/debian.sources": DEB822}, ("korvel-deb-src.sources", DEB822_SRC)),
    ("deb822, disabled stanza skipped",
     {"sources.list.d/debian.sources": "Types: deb\nURIs: %s\nSuites: bookworm\n" % OFF
                                       + "Components: main\nEnabled: no\n\n" + DEB822},
     ("korvel-deb-src.sources", DEB822_SRC)),
    ("one-line deb-src exists", {"sources.list": "deb %s bookworm main\ndeb-src %s bookworm main\n" % (URI, URI)},
     None),
    ("deb822 deb-src exists", {"sources.list.d/debian.sources": DEB822.replace("Types: deb", "Types: deb deb-src")},
     None),
    ("only another release", {"sources.list": "deb %s bullseye main\n" % URI}, "error"),
    ("nothing configured", {}, "error"),
]


def run_entry(files):
    root = tempfile.mkdtemp()
    try:
        os.makedirs(os.path.join(root, "etc/apt/sources.list.d"))
        with open(os.path.join(root, "etc/os-release"), "w") as f:
            f.write('PRETTY_NAME="Debian GNU/Linux 12 (bookworm)"\nVERSION_CODENAME=bookworm\n')
        for name, text in files.items():
            with open(os.path.join(root, "etc/apt", name), "w") as f:
                f.write(text)
        return subprocess.run([sys.executable, ENTRY, "--root", root], capture_output=True, text=True)
    finally:
        shutil.rmtree(root)


class DebSrcEntry(unittest.TestCase):
    def test_cases(self):
        for name, files, expected in CASES:
            with self.subTest(name):
                result = run_entry(files)
                if expected == "error":
                    self.assertEqual(1, result.returncode)
                    self.assertEqual("", result.stdout)
                elif expected is None:
                    self.assertEqual(0, result.returncode, result.stderr)
                    self.assertEqual("", result.stdout)
                else:
                    self.assertEqual(0, result.returncode, result.stderr)
                    self.assertEqual(expected[0] + "\n" + expected[1], result.stdout)


class FetchCache(unittest.TestCase):
    """apt-get, sudo and tee are replaced on PATH by scripts that record their
    calls; only the download fails, so the outcome does not depend on whether
    this machine's apt has a source entry yet."""

    def setUp(self):
        self.work = tempfile.mkdtemp()
        self.bin = os.path.join(self.work, "bin")
        os.makedirs(self.bin)
        self.calls = os.path.join(self.work, "apt-calls")
        bodies = {
            "apt-get": '[ "$1" = source ] && exit 100\nexit 0\n',
            "sudo": 'exec "$@"\n',
            "tee": "cat >/dev/null\n",
        }
        for tool, body in bodies.items():
            with open(os.path.join(self.bin, tool), "w") as f:
                f.write("#!/bin/sh\necho %s \"$@\" >> '%s'\n%s" % (tool, self.calls, body))
            os.chmod(os.path.join(self.bin, tool), 0o755)
        self.cache = os.path.join(self.work, "cache")
        os.makedirs(self.cache)

    def tearDown(self):
        shutil.rmtree(self.work)

    def fetch(self):
        env = dict(os.environ, PATH=self.bin + ":" + os.environ["PATH"], KORVEL_CACHE_DIR=self.cache)
        return subprocess.run(["sh", FETCH], env=env, capture_output=True, text=True)

    def apt_calls(self):
        if not os.path.exists(self.calls):
            return ""
        with open(self.calls) as f:
            return f.read()

    def test_damaged_tarball_is_not_used(self):
        with open(os.path.join(self.cache, TARBALL), "wb") as f:
            f.write(b"not the tarball")
        result = self.fetch()
        self.assertNotEqual(0, result.returncode)
        self.assertIn("apt-get source --download-only boost1.81", self.apt_calls())
        self.assertFalse(os.path.exists(os.path.join(self.cache, TARBALL)))

    def test_intact_tarball_is_taken_from_the_cache(self):
        user_cache = os.environ.get("KORVEL_CACHE_DIR") or os.path.join(
            os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "korvel")
        cached = os.path.join(user_cache, TARBALL)
        # The set-up has put it there before any build: its absence is a fault.
        self.assertTrue(os.path.exists(cached), "no cached tarball at " + cached)
        os.symlink(cached, os.path.join(self.cache, TARBALL))
        result = self.fetch()
        self.assertEqual(0, result.returncode, result.stderr)
        self.assertEqual("", self.apt_calls())
        self.assertTrue(os.path.samefile(cached, os.path.join(self.cache, TARBALL)), "the cached tarball is kept")


if __name__ == "__main__":
    unittest.main()
