#!/usr/bin/env python3
"""Writes lib/exports.txt from a built tree (every target built).

    genExports.py <source root> <build dir>

lib/exports.txt names what libnorvane must export beyond the names its
headers declare (scripts/exportMap.py): every symbol of the library that
another file of the tree (a program, a stand-in, a plugin, libtarn, a test,
a fuzz target, a benchmark) refers to or defines again (a copy of data, a
weak definition the loader must unify).  lib/interface.txt's names are kept
too, and the functions the generated headers declare.  Run it after a change that makes a program or a test reach a name no
header declares; the exports check (scripts/checkExports.py) names what is
missing.
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import exportMap  # noqa: E402


def library_globals(build):
    """The global definitions of libnorvane's objects, before the version
    script makes most of them local: name -> whether it is a function."""
    objects = []
    for folder, dirs, files in os.walk(build):
        leaf = os.path.basename(folder)
        if leaf.startswith("norvane_") and leaf.endswith(".dir") and \
                leaf != "norvane_testsupport.dir":
            for sub, _, names in os.walk(folder):
                objects += [os.path.join(sub, n) for n in names if n.endswith(".o")]
            dirs[:] = []
    found = {}
    for at in range(0, len(objects), 200):
        out = subprocess.run(["nm", "--format=posix", "--defined-only"] + objects[at:at + 200],
                             capture_output=True, text=True)
        for line in out.stdout.splitlines():
            parts = line.split()
            if len(parts) >= 2 and len(parts[1]) == 1 and parts[1] in "TWDBRVui":
                found[parts[0]] = found.get(parts[0], False) or parts[1] in "TWi"
    return found


def dynamic_symbols(path, defined_only=False):
    args = ["nm", "-D", "--format=posix"]
    if defined_only:
        args.append("--defined-only")
    out = subprocess.run(args + [path], capture_output=True, text=True)
    if out.returncode != 0:
        return set()
    names = set()
    for line in out.stdout.splitlines():
        parts = line.split()
        if parts:
            names.add(parts[0].split("@", 1)[0])
    return names


def is_elf(path):
    try:
        with open(path, "rb") as f:
            return f.read(4) == b"\x7fELF"
    except OSError:
        return False


def library_path(build):
    lib = os.path.join(build, "lib", "libnorvane.so")
    if not os.path.exists(lib):
        sys.exit("genExports.py: %s is not built" % lib)
    return os.path.realpath(lib)


def other_files(build, library):
    for folder, dirs, files in os.walk(build):
        dirs[:] = [d for d in dirs if d not in ("CMakeFiles", "Testing")]
        for name in files:
            path = os.path.join(folder, name)
            if name.endswith((".o", ".a")) or os.path.islink(path):
                continue
            if os.path.realpath(path) == library or not os.access(path, os.X_OK) and \
                    ".so" not in name:
                continue
            if is_elf(path):
                yield path


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: genExports.py <source root> <build dir>")
    root, build = sys.argv[1], sys.argv[2]
    library = library_path(build)
    globals_ = library_globals(build)
    defined = set(globals_)
    functions = {n for n, f in globals_.items() if f}
    reached = set()
    for path in other_files(build, library):
        reached |= dynamic_symbols(path)
    lib = os.path.join(root, "lib")
    declared = exportMap.header_names(lib)
    kept = exportMap.listed_names(os.path.join(lib, "interface.txt"))
    # The functions the generated headers declare (the entry points of the
    # remote calls and their name tables, which look them up by name); their
    # data stays local unless something outside reaches it.
    generated = exportMap.header_names(os.path.join(build, "lib")) & functions
    names = sorted(((reached & defined) | (kept & defined) | generated) - declared)
    with open(os.path.join(lib, "exports.txt"), "w", encoding="utf-8") as f:
        f.write("# Exported by libnorvane beyond what its headers declare: written by\n"
                "# scripts/genExports.py from a built tree (see scripts/exportMap.py).\n")
        for name in names:
            f.write(name + "\n")
    print("lib/exports.txt: %d names" % len(names))


if __name__ == "__main__":
    main()
