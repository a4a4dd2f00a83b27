#!/usr/bin/env python3
"""The Debian package: built with CPack, its files and dependencies, installed into this
system with dpkg, run from /usr/bin, and removed again.

Environment (set by CTest): MURMURLY_BUILD_DIR, MURMURLY_CPACK (the cpack program).
"""
import glob
import os
import subprocess
import unittest

BUILD_DIR = os.environ.get("MURMURLY_BUILD_DIR", "build")
CPACK = os.environ.get("MURMURLY_CPACK", "cpack")


def run(*args, **kwargs):
    return subprocess.run(list(args), capture_output=True, text=True, **kwargs)


def privileged(*args):
    return run(*args) if os.geteuid() == 0 else run("sudo", "-n", *args)


def version():
    with open(os.path.join(BUILD_DIR, "CPackConfig.cmake")) as f:
        for line in f:
            if line.startswith('set(CPACK_PACKAGE_VERSION "'):
                return line.split('"')[1]
    raise AssertionError("no version in CPackConfig.cmake")


class DebianPackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for old in glob.glob(os.path.join(BUILD_DIR, "murmurly_*.deb")):
            os.remove(old)
        result = run(CPACK, "-G", "DEB", cwd=BUILD_DIR, timeout=600)
        if result.returncode != 0:
            raise AssertionError("cpack failed:\n" + result.stdout + result.stderr)
        packages = glob.glob(os.path.join(BUILD_DIR, "murmurly_*.deb"))
        if len(packages) != 1:
            raise AssertionError("expected one package, found %r" % packages)
        cls.deb = packages[0]

    def field(self, name):
        return run("dpkg-deb", "--field", self.deb, name).stdout.strip()

    def test_control_fields(self):
        self.assertEqual(self.field("Package"), "murmurly")
        self.assertEqual(self.field("Version"), version())
        depends = [d.strip() for d in self.field("Depends").split(",")]
        names = [d.split()[0] for d in depends]
        # dpkg-shlibdeps found the libraries it links; the plug-in it loads is named by hand.
        for library in ("libc6", "libqt6widgets6", "libqt6dbus6", "libpulse0", "libcurl4", "libsecret-1-0",
                        "libatspi2.0-0", "libcanberra0", "libavcodec59", "libfftw3-single3", "libevdev2",
                        "libxtst6", "libcanberra-pulse"):
            self.assertIn(library, names, depends)
        self.assertEqual(self.field("Recommends"),
                         "gnome-keyring, at-spi2-core, pulseaudio | pipewire-pulse, wl-clipboard")

    def test_files_live_under_usr(self):
        listing = run("dpkg-deb", "--contents", self.deb).stdout
        paths = [line.split()[-1].lstrip(".") for line in listing.splitlines() if not line.startswith("d")]
        for path in ("/usr/bin/murmurly", "/usr/share/applications/app.murmurly.Murmurly.desktop",
                     "/usr/share/icons/hicolor/scalable/apps/murmurly.svg", "/usr/share/doc/murmurly/README.md"):
            self.assertIn(path, paths)
        self.assertTrue(any(p.startswith("/usr/share/murmurly/sounds/") for p in paths), paths)
        self.assertEqual([p for p in paths if not p.startswith("/usr/")], [])

    def test_installs_runs_and_removes(self):
        if os.geteuid() != 0 and run("sudo", "-n", "true").returncode != 0:
            self.skipTest("installing needs root or password-less sudo")
        if run("dpkg-query", "--show", "--showformat=${Status}", "murmurly").stdout.startswith("install ok"):
            self.skipTest("murmurly is already installed on this system; not replacing it")
        try:
            installed = privileged("dpkg", "-i", self.deb)
            if installed.returncode != 0:
                fixed = privileged("apt-get", "-f", "install", "-y", "--no-install-recommends")
                self.assertEqual(fixed.returncode, 0, installed.stderr + fixed.stdout + fixed.stderr)
            self.assertTrue(os.access("/usr/bin/murmurly", os.X_OK))
            result = run("/usr/bin/murmurly", "--version", timeout=30)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(result.stdout, "murmurly %s\n" % version())
            result = run("/usr/bin/murmurly", "--help", timeout=30)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertIn("check", result.stdout)
            self.assertTrue(os.path.isfile("/usr/share/applications/app.murmurly.Murmurly.desktop"))
            self.assertTrue(os.path.isfile("/usr/share/doc/murmurly/README.md"))
        finally:
            removed = privileged("dpkg", "-r", "murmurly")
        self.assertEqual(removed.returncode, 0, removed.stderr)
        self.assertFalse(os.path.exists("/usr/bin/murmurly"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
