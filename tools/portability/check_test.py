#!/usr/bin/env python3
"""The portability check catches what it is there for, and nothing else.

check_test.py CXX: each case writes one small source into a fresh tree
below a temporary folder, compiles it with CXX into an object file named as
the build names them (Name.cpp.o), runs check.py over the tree and the
object, and expects it to pass or fail; a failure must name the call or
identifier. One line per case; exits 1 when any case went wrong.
"""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))

PIPE2 = "#include <fcntl.h>\n#include <unistd.h>\nint makePipe(int* ends) { return pipe2(ends, O_CLOEXEC); }\n"
PIPE = "#include <unistd.h>\nint makePipe(int* ends) { return pipe(ends); }\n"
PROC = 'const char* self() { return "/proc/self/exe"; }\n'
LINUX_TEST = "#if defined(__linux__)\nint onLinux() { return 1; }\n#endif\n"
MTIM = "#include <sys/stat.h>\nlong seconds(const struct stat& s) { return s.st_mtim.tv_sec; }\n"
MTIME = "#include <sys/stat.h>\nlong seconds(const struct stat& s) { return s.st_mtime; }\n"

# (case, file in the tree, its text, whether the check must fail, what the failure names)
CASES = [
    ("a Linux-only call in a core file", "core/zip/Leak.cpp", PIPE2, True, "pipe2"),
    ("the same call in the port layer", "core/base/Platform_linux.cpp", PIPE2, False, None),
    ("a POSIX call in a core file", "core/zip/Leak.cpp", PIPE, False, None),
    ("/proc/ in a core source", "core/install/Leak.cpp", PROC, True, "/proc/"),
    ("/proc/ in the port layer", "core/base/Platform_linux.cpp", PROC, False, None),
    ("/proc/ in a test", "core/install/LeakTest.cpp", PROC, False, None),
    ("an OS test in LaunchLib", "LaunchLib/Leak.cpp", LINUX_TEST, True, "__linux__"),
    ("an OS test in the application", "MorvLauncher/Leak.cpp", LINUX_TEST, True, "__linux__"),
    ("st_mtim in a core source", "core/base/FileTimes.cpp", MTIM, True, "st_mtim"),
    ("st_mtime (POSIX) in a core source", "core/base/FileTimes.cpp", MTIME, False, None),
]


def run_case(compiler, path, text):
    with tempfile.TemporaryDirectory() as tree:
        source = os.path.join(tree, path)
        os.makedirs(os.path.dirname(source))
        with open(source, "w") as out:
            out.write(text)
        obj = os.path.join(tree, os.path.basename(path) + ".o")
        subprocess.run([compiler, "-std=c++17", "-c", source, "-o", obj], check=True)
        return subprocess.run(
            [sys.executable, os.path.join(HERE, "check.py"), "--list", os.path.join(HERE, "linux-only-calls.txt"),
             "--sources", tree, "--folders", "core", "LaunchLib", "MorvLauncher", "--objects", obj],
            capture_output=True, text=True)


def main():
    compiler = sys.argv[1]
    wrong = 0
    for case, path, text, fails, named in CASES:
        result = run_case(compiler, path, text)
        failed = result.returncode != 0
        ok = failed == fails and (not fails or (named in result.stdout and result.returncode == 1))
        print(f"{'ok  ' if ok else 'FAIL'} {case} ({path}): the check {'failed' if failed else 'passed'}")
        if not ok:
            print(result.stdout + result.stderr)
            wrong += 1
    print(f"{len(CASES) - wrong} passed, {wrong} failed")
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
