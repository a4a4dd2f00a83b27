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


def owning_package(path):
    """The package that installed a shared library, found by its path as the loader resolved
    it (with /lib and /usr/lib taken as one: merged /usr)."""
    candidates = [path, os.path.realpath(path)]
    for p in list(candidates):
        if p.startswith("/usr/lib/"):
            candidates.append(p[len("/usr"):])
        elif p.startswith("/lib/"):
            candidates.append("/usr" + p)
    for p in candidates:
        result = run("dpkg-query", "--search", p)
        if result.returncode == 0:
            return result.stdout.split(":")[0].strip()
    return None


def named_through(names, package):
    """Whether a package is in names or is one of the choices of a package named there (a
    library's own package may be one of several builds a metapackage chooses among, as
    libopenblas0 chooses libopenblas0-pthread)."""
    if package in names:
        return True
    for name in names:
        depends = run("dpkg-query", "--show", "--showformat=${Depends}", name).stdout
        for d in depends.split(","):
            if package in [alternative.split()[0] for alternative in d.split("|") if alternative.strip()]:
                return True
    return False


def linked_library_packages(binary):
    """The packages of the shared libraries a program links itself (its NEEDED entries),
    named as this release names them (libcurl4 on Debian 12, libcurl4t64 on 13)."""
    needed = [line.split()[1] for line in run("objdump", "-p", binary).stdout.splitlines()
              if line.split()[:1] == ["NEEDED"]]
    resolved = {}
    for line in run("ldd", binary).stdout.splitlines():
        parts = line.split()
        if len(parts) >= 3 and parts[1] == "=>":
            resolved[parts[0]] = parts[2]
    packages = {}
    for library in needed:
        path = resolved.get(library)
        if path:
            packages[library] = owning_package(path)
    return packages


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
        names = [alternative.split()[0] for d in depends for alternative in d.split("|")]
        # The package of every library the program links, as this release names it (so a
        # package built on Debian 12 or 13 installs there); the plug-in it loads by name and
        # the trusted CAs are named by hand.
        linked = linked_library_packages(os.path.join(BUILD_DIR, "bin", "murmurly"))
        for library in ("libQt6Widgets.so.6", "libcurl.so.4", "libatspi.so.0", "libpulse.so.0", "libc.so.6"):
            self.assertIn(library, linked)
        for library, package in sorted(linked.items()):
            self.assertIsNotNone(package, "no package installed " + library)
            self.assertTrue(named_through(names, package), "%s (%s): %s" % (library, package, depends))
        self.assertIn("libcanberra-pulse", names, depends)
        self.assertIn("ca-certificates", names, depends)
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
