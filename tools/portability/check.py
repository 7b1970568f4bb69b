#!/usr/bin/env python3
"""Fails when something only Linux has appears outside the port layer.

Two looks, both driven by linux-only-calls.txt beside this script:
  - the object files given (the launcher's core, LaunchLib, MorvLauncher):
    their undefined symbols (nm -u) must name no Linux-only C library call,
    but in Platform_linux.cpp's object;
  - the sources below the folders given: no Linux-only identifier or text
    (/proc/, st_mtim, __linux__, ...) outside core/base/Platform_*.cpp,
    tests (*Test.cpp) aside.

check.py --list FILE --sources ROOT --folders core LaunchLib ... --objects OBJ...
Prints one line per finding with the alternative the list names, and exits 1
when there is any.
"""
import argparse
import os
import platform
import re
import subprocess
import sys

SOURCE_SUFFIXES = (".cpp", ".h", ".c", ".cc", ".in")


def read_list(path):
    calls, identifiers = {}, {}
    with open(path) as listing:
        for line in listing:
            words = line.split(None, 2)
            if not words or words[0].startswith("#"):
                continue
            kind, name = words[0], words[1]
            where = words[2].strip() if len(words) > 2 else ""
            {"call": calls, "identifier": identifiers}[kind][name] = where
    return calls, identifiers


def in_port_layer(path):
    name = os.path.basename(path)
    return name.startswith("Platform_") and os.path.basename(os.path.dirname(path)) == "base"


def is_test(path):
    return os.path.basename(path).endswith("Test.cpp")


def undefined_symbols(objects):
    """{object file: the names it leaves undefined}, from one run of nm."""
    symbols = {obj: set() for obj in objects}
    if not objects:
        return symbols
    # -A: each line starts with "<object>: "; -P: then "<name> U".
    output = subprocess.run(["nm", "-A", "-u", "-P"] + objects, check=True, capture_output=True, text=True).stdout
    darwin = platform.system() == "Darwin"
    for line in output.splitlines():
        obj, _, rest = line.rpartition(": ")
        if obj in symbols and rest.split():
            name = rest.split()[0]
            # Mach-O gives C names a leading underscore.
            symbols[obj].add(name[1:] if darwin and name.startswith("_") else name)
    return symbols


def object_findings(objects, calls):
    checked = [obj for obj in objects
               if not os.path.basename(obj).startswith("Platform_linux.") and not obj.endswith("Test.cpp.o")]
    for obj, names in undefined_symbols(checked).items():
        for name in sorted(names & calls.keys()):
            yield f"{obj}: calls {name}, which macOS's libSystem lacks or means otherwise; instead: {calls[name]}"


def pattern_of(text):
    if re.fullmatch(r"\w+", text):
        return re.compile(r"\b" + re.escape(text) + r"\b")
    return re.compile(re.escape(text))


def source_findings(root, folders, identifiers):
    patterns = {name: pattern_of(name) for name in identifiers}
    for folder in folders:
        for directory, _, files in os.walk(os.path.join(root, folder)):
            for file in sorted(files):
                path = os.path.join(directory, file)
                if not file.endswith(SOURCE_SUFFIXES) or in_port_layer(path) or is_test(path):
                    continue
                with open(path, errors="replace") as source:
                    for number, line in enumerate(source, 1):
                        for name, pattern in patterns.items():
                            if pattern.search(line):
                                shown = os.path.relpath(path, root)
                                yield f"{shown}:{number}: {name} belongs to Linux; instead: {identifiers[name]}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--list", required=True)
    parser.add_argument("--sources", required=True)
    parser.add_argument("--folders", nargs="+", default=[])
    parser.add_argument("--objects", nargs="*", default=[])
    arguments = parser.parse_args()
    calls, identifiers = read_list(arguments.list)
    findings = list(object_findings(arguments.objects, calls))
    findings += source_findings(arguments.sources, arguments.folders, identifiers)
    for finding in findings:
        print(finding)
    print(f"{len(arguments.objects)} object files and the sources of {', '.join(arguments.folders)} checked: "
          f"{len(findings)} Linux-only uses outside the port layer")
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
