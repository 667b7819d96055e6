#!/usr/bin/env python3
"""Installs a built tree into a scratch root (DESTDIR, prefix /usr), checks
that the programs, the libraries and the VM-process stand-in are where the
host's default "libdir" (/usr/lib/norvane) finds them and that nothing went
under /etc, then powers a copy of the bundled sample on and off with the
installed tolvik, the scratch root as the host root.

usage: checkInstall.py SOURCE_DIR BUILD_DIR
"""
import glob
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

EXPECTED = ["usr/bin/tolvik", "usr/bin/brennet", "usr/lib/norvane/bin/norvane-tqx",
            "usr/lib/norvane/bin/norvane-tqx-debug", "usr/lib/norvane/bin/norvane-tqx-stats"]


def pid_of(vm_dir):
    try:
        with open(os.path.join(vm_dir, "norvane-tqx.record")) as f:
            return int(json.load(f)["pid"])
    except (OSError, ValueError, KeyError):
        return None


def alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False


def main():
    source, build = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    failures = []
    with tempfile.TemporaryDirectory() as scratch:
        root = os.path.join(scratch, "root")
        env = dict(os.environ, DESTDIR=root)
        done = subprocess.run(["cmake", "--install", build, "--prefix", "/usr"], env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if done.returncode != 0:
            print(done.stdout.decode(errors="replace"))
            print("checkInstall: cmake --install failed", file=sys.stderr)
            return 1
        for path in EXPECTED:
            if not os.access(os.path.join(root, path), os.X_OK):
                failures.append(f"{path} is not installed")
        libs = glob.glob(os.path.join(root, "usr", "lib*", "**", "libnorvane.so.1"),
                         recursive=True)
        if not libs:
            failures.append("libnorvane.so.1 is not installed under usr/lib")
        if os.path.exists(os.path.join(root, "etc")):
            failures.append("the install wrote under /etc unasked")

        # The host root: the installed tree and the run directory, nothing else.
        for sub in ("var/run/norvane", "home", "tmp", "vm"):
            os.makedirs(os.path.join(scratch if sub in ("home", "tmp", "vm") else root, sub))
        vm_dir = os.path.join(scratch, "vm")
        for name in os.listdir(os.path.join(source, "samples", "basic")):
            shutil.copy(os.path.join(source, "samples", "basic", name), vm_dir)
        vm = os.path.join(vm_dir, "basic.tqx")
        run_env = dict(os.environ, NORVANE_HOST_ROOT=root, HOME=os.path.join(scratch, "home"),
                       TMPDIR=os.path.join(scratch, "tmp"))
        run_env.pop("DESTDIR", None)
        tolvik = os.path.join(root, "usr", "bin", "tolvik")

        def run(*args):
            r = subprocess.run([tolvik, vm, *args], env=run_env, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, timeout=60)
            return r.returncode, r.stdout.decode(errors="replace")

        try:
            status, out = run("Power", "Start")
            if status != 0:
                failures.append("Power Start of the installed tolvik failed:\n" + out)
            else:
                pid = pid_of(vm_dir)
                with open(os.path.join(vm_dir, "norvane-tqx.record")) as f:
                    argv0 = json.load(f)["argv"][0]
                if argv0 != os.path.join(root, "usr/lib/norvane/bin/norvane-tqx"):
                    failures.append(f"the VM process ran from {argv0}")
                status, out = run("Power", "query")
                if "PowerState: 'on'" not in out:
                    failures.append("the running VM does not answer 'on':\n" + out)
                status, out = run("Power", "Stop", "-o", "hard")
                if status != 0:
                    failures.append("Power Stop failed:\n" + out)
                deadline = time.monotonic() + 10
                while pid is not None and alive(pid) and time.monotonic() < deadline:
                    time.sleep(0.05)
        finally:
            pid = pid_of(vm_dir)
            if pid is not None and alive(pid):
                os.kill(pid, signal.SIGTERM)
    if failures:
        for f in failures:
            print("checkInstall: " + f, file=sys.stderr)
        return 1
    print("checkInstall: installed, and Power Start found the installed VM process")
    return 0


if __name__ == "__main__":
    sys.exit(main())
