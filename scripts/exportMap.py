#!/usr/bin/env python3
"""Writes the linker version script of libnorvane: the names it exports.

    exportMap.py <source root> <output map>

libnorvane exports its interface and nothing else; every other symbol is
local to it, so that its own references to them bind when it is linked (no
symbol look-up at load, no interposition) and the loader's symbol table
stays small.  The interface is

  - every name a header of lib/ declares (the headers are read for their
    identifiers, so that a new function is exported by declaring it), and
  - lib/exports.txt: what the headers do not show by name but a caller
    outside the library reaches, such as functions declared through a macro,
    the C++ names the programs, tests, fuzz targets and benchmarks call, and
    the data they copy into themselves (scripts/genExports.py writes it from a
    built tree).

A name the library does not define (a keyword, a member, a macro) is ignored
by the linker.
"""
import os
import re
import sys

IDENT = re.compile(r"\b[A-Za-z_][A-Za-z0-9_]*\b")
COMMENT = re.compile(r"/\*.*?\*/|//[^\n]*", re.S)
STRING = re.compile(r'"(?:\\.|[^"\\\n])*"')


def header_names(lib):
    names = set()
    for folder, dirs, files in os.walk(lib):
        dirs[:] = sorted(d for d in dirs if d != "tests")
        for name in files:
            if not name.endswith(".h"):
                continue
            with open(os.path.join(folder, name), encoding="utf-8", errors="replace") as f:
                text = STRING.sub(" ", COMMENT.sub(" ", f.read()))
            names.update(IDENT.findall(text))
    return names


def listed_names(path):
    names = set()
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                names.add(line)
    return names


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: exportMap.py <source root> <output map>")
    root, out = sys.argv[1], sys.argv[2]
    lib = os.path.join(root, "lib")
    names = header_names(lib) | listed_names(os.path.join(lib, "exports.txt"))
    names = sorted(names)
    text = "{\n  global:\n" + "".join("    %s;\n" % n for n in names) + "  local:\n    *;\n};\n"
    tmp = out + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    if os.path.exists(out):
        with open(out, encoding="utf-8") as f:
            if f.read() == text:
                os.remove(tmp)
                return
    os.replace(tmp, out)


if __name__ == "__main__":
    main()
