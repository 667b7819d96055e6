#!/usr/bin/env python3
"""Runs scripts/main-job.sh as a newcomer does after the README's set-up, on a
tree already built (the one the test command built: NORVANE_MAIN_JOB_BUILT=1,
nothing is installed or rebuilt), and checks that it walked the online road
(Power Start under the VM-process stand-in, an online query, a guest copy
both ways, the guest's address as tolvik and brennet read it, a snapshot of
the running VM, Power Stop) and left the sample as
it was.

usage: checkMainJob.py SOURCE_DIR BUILD_DIR
"""
import hashlib
import os
import subprocess
import sys
import tempfile

# The lines the job prints on the online road, in order.
EXPECTED = [
    "Host root ",
    "$ tolvik basic.tqx Power Start",
    "$ tolvik basic.tqx Power query",
    "PowerState: 'on'",
    "$ tolvik basic.tqx Guest copyTo ",
    "from-host.txt",
    "$ tolvik basic.tqx Guest copyFrom ",
    "The file came back from the guest as it went in.",
    "$ tolvik basic.tqx Guest query",
    "ip: '192.0.2.20'",
    "$ brennet getGuestIPAddress basic.tqx",
    "192.0.2.20",
    "$ tolvik basic.tqx Snapshot Take running",
    "  - displayName: running",
    "$ tolvik basic.tqx Power Stop -o trySoft",
    "PowerState: 'off'",
]


def digest(folder):
    h = hashlib.sha256()
    for name in sorted(os.listdir(folder)):
        h.update(name.encode() + b"\0")
        with open(os.path.join(folder, name), "rb") as f:
            h.update(f.read())
    return h.hexdigest()


def main():
    source, build = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    sample = os.path.join(source, "samples", "basic")
    before = digest(sample)
    with tempfile.TemporaryDirectory() as scratch:
        env = dict(os.environ)
        env.update({"NORVANE_BUILD_DIR": build, "NORVANE_MAIN_JOB_BUILT": "1",
                    "HOME": os.path.join(scratch, "home"),
                    "TMPDIR": os.path.join(scratch, "tmp")})
        env.pop("NORVANE_HOST_ROOT", None)
        os.makedirs(env["HOME"])
        os.makedirs(env["TMPDIR"])
        job = subprocess.run(["bash", os.path.join(source, "scripts", "main-job.sh")],
                             env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             timeout=120)
    out = job.stdout.decode(errors="replace")
    failures = []
    if job.returncode != 0:
        failures.append(f"main-job.sh exited with {job.returncode}")
    lines = out.splitlines()
    at = 0
    for want in EXPECTED:
        found = next((i for i in range(at, len(lines)) if lines[i].startswith(want)
                      or (not want.startswith("$") and want in lines[i])), None)
        if found is None:
            failures.append(f"no line {want!r} after line {at + 1}")
            break
        at = found + 1
    host_lines = [l for l in lines if l.startswith("Host root ")]
    if len(host_lines) != 1 or build not in host_lines[0]:
        failures.append("the host root is not said in one line naming the build tree")
    if digest(sample) != before:
        failures.append("the bundled sample changed")
    if failures:
        print(out)
        for f in failures:
            print("checkMainJob: " + f, file=sys.stderr)
        return 1
    print("checkMainJob: the main job walked the online road")
    return 0


if __name__ == "__main__":
    sys.exit(main())
