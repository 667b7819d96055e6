#!/usr/bin/env python3
"""Checks what the loader does for a short command of the built programs:
`tolvik --version` and `brennet -T halbr list` start without the libraries
libnorvane and libtarn load on first use (the crypto and TLS libraries,
libxml2, ICU, zlib, liblzma, protobuf-c), and the build tree's run paths
have no empty entry, which the loader would take for the current directory
and search for every system library.

usage: checkStartLibraries.py SOURCE_DIR BUILD_DIR
"""
import os
import re
import subprocess
import sys
import tempfile

# Sonames that must not be loaded before main, by their stems.
LAZY = ("libcrypto.so", "libssl.so", "libxml2.so", "libicuuc.so", "libicudata.so",
        "libicui18n.so", "libz.so", "liblzma.so", "libprotobuf-c.so")


def runpath(path):
    out = subprocess.run(["readelf", "-dW", path], stdout=subprocess.PIPE, text=True,
                         check=True).stdout
    match = re.search(r"\((?:RUNPATH|RPATH)\)\s+Library (?:runpath|rpath): \[([^\]]*)\]", out)
    return match.group(1) if match else None


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    build = os.path.abspath(sys.argv[2])
    failures = []
    for rel in ("bin/tolvik", "bin/brennet", "bin/norvane-tqx", "lib/libtarn.so"):
        path = os.path.join(build, rel)
        value = runpath(path)
        if value is None:
            failures.append("%s has no run path" % rel)
        elif "" in value.split(":"):
            failures.append("%s's run path %r has an empty entry" % (rel, value))

    with tempfile.TemporaryDirectory() as scratch:
        root = os.path.join(scratch, "root")
        for sub in ("root/var/run/norvane", "home", "tmp"):
            os.makedirs(os.path.join(scratch, sub))
        env = dict(os.environ, NORVANE_HOST_ROOT=root, HOME=os.path.join(scratch, "home"),
                   TMPDIR=os.path.join(scratch, "tmp"), LD_DEBUG="files")
        env.pop("LD_LIBRARY_PATH", None)
        for command in (["bin/tolvik", "--version"], ["bin/brennet", "-T", "halbr", "list"]):
            name = " ".join([os.path.basename(command[0])] + command[1:])
            r = subprocess.run([os.path.join(build, command[0])] + command[1:], env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               timeout=60, cwd=scratch)
            if r.returncode != 0:
                failures.append("%s failed (%d):\n%s" % (name, r.returncode, r.stdout + r.stderr))
                continue
            # "file=libX.so.N [0];  needed by ...": what the loader maps before main.
            needed = re.findall(r"file=(\S+) \[0\];  needed by", r.stderr)
            if not any(n.startswith("libnorvane.so") for n in needed):
                failures.append("%s: no loader trace (LD_DEBUG=files)" % name)
            for soname in needed:
                if soname.startswith(LAZY):
                    failures.append("%s loads %s at start" % (name, soname))
    for failure in failures:
        print("start libraries: " + failure)
    if failures:
        return 1
    print("start libraries: tolvik and brennet start without the libraries loaded on first use")
    return 0


if __name__ == "__main__":
    sys.exit(main())
