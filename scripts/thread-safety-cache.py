#!/usr/bin/env python3
"""Which thread-safety checks can be skipped: those already passed with the
same inputs.

Reads the checks, one shell command a line with the source last, on standard
input; writes, for each, "<stamp>\t<command>", where <stamp> is the file to
create once the command has passed (and "-" when no key could be made). A
check whose stamp exists passed before with the same inputs and is left out
(its stamp is touched, so that the pruning keeps it).

A check's inputs are the command (with the checkout's path taken out, so a
clone elsewhere hits too), the clang version, scripts/clang-compat, and
every file the build's compiler read for that source (ninja's dependency
log), and every file the check's precompiled header was made from.

  thread-safety-cache.py BUILD_DIR CLANGXX < commands > jobs
"""

import hashlib
import json
import os
import subprocess
import sys
import time

# Stamps not used for this long are removed.
KEEP_DAYS = 30


def cache_dir():
    explicit = os.environ.get("VANTORA_THREAD_SAFETY_CACHE")
    if explicit:
        return explicit
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "vantora", "thread-safety")


def read_deps(build_dir):
    """Output file -> the files read to make it, as ninja recorded them."""
    out = subprocess.run(["ninja", "-C", build_dir, "-t", "deps"], check=True,
                         capture_output=True, text=True).stdout
    deps, current = {}, None
    for line in out.splitlines():
        if not line.strip():
            current = None
        elif not line.startswith(" "):
            target, _, state = line.partition(":")
            current = [] if "(VALID)" in state else None
            if current is not None:
                deps[target] = current
        elif current is not None:
            current.append(line.strip())
    return deps


class Hasher:
    def __init__(self, root, build_dir):
        self.root = root
        self.build_dir = build_dir
        self.files = {}

    def path_key(self, path):
        # The checkout's own files by their path in it; the system's as they are.
        return os.path.relpath(path, self.root) if path.startswith(self.root + "/") else path

    def file(self, path):
        path = os.path.normpath(os.path.join(self.build_dir, path))
        digest = self.files.get(path)
        if digest is None:
            try:
                with open(path, "rb") as f:
                    digest = hashlib.sha256(f.read()).hexdigest()
            except OSError:
                digest = "missing"
            self.files[path] = digest
        return self.path_key(path), digest


def make_deps(path):
    """The files of a make-style dependency file (clang -MD)."""
    with open(path) as f:
        text = f.read().replace("\\\n", " ")
    return text.partition(":")[2].split()


def precompiled(pch, hasher, keys):
    if pch not in keys:
        key = hashlib.sha256()
        try:
            for dep in make_deps(pch + ".d"):
                key.update(repr(hasher.file(dep)).encode())
        except OSError:
            key.update(os.urandom(16))  # no record of its inputs: never a hit
        keys[pch] = key.hexdigest()
    return keys[pch]


def main():
    build_dir, clangxx = os.path.realpath(sys.argv[1]), sys.argv[2]
    root = os.getcwd()
    commands = [line for line in sys.stdin.read().splitlines() if line.strip()]
    cache = cache_dir()
    os.makedirs(cache, exist_ok=True)

    with open(os.path.join(build_dir, "compile_commands.json")) as f:
        entries = json.load(f)
    objects = {}
    for entry in entries:
        args = entry["command"].split()
        if "-o" in args:
            objects[entry["file"]] = os.path.normpath(
                os.path.join(entry["directory"], args[args.index("-o") + 1]))
    deps = read_deps(build_dir)
    deps = {os.path.normpath(os.path.join(build_dir, k)): v for k, v in deps.items()}
    hasher = Hasher(root, build_dir)
    pch_keys = {}

    common = hashlib.sha256()
    common.update(subprocess.run([clangxx, "--version"], check=True, capture_output=True).stdout)
    compat = os.path.join(root, "scripts", "clang-compat")
    for name in sorted(os.listdir(compat)):
        common.update(repr(hasher.file(os.path.join(compat, name))).encode())

    now = time.time()
    skipped = 0
    for command in commands:
        source = command.rsplit(" ", 1)[1]
        obj = objects.get(source)
        read = deps.get(obj) if obj else None
        if read is None:
            print(f"-\t{command}")
            continue
        key = common.copy()
        key.update(command.replace(root, ".").encode())
        for dep in read:
            key.update(repr(hasher.file(dep)).encode())
        # The build's compiler does not list what it took from its own
        # precompiled header; the check's header lists all it was made from.
        args = command.split()
        if "-include-pch" in args:
            key.update(precompiled(args[args.index("-include-pch") + 1], hasher, pch_keys).encode())
        stamp = os.path.join(cache, key.hexdigest())
        if os.path.exists(stamp):
            os.utime(stamp)
            skipped += 1
            continue
        print(f"{stamp}\t{command}")

    for name in os.listdir(cache):
        path = os.path.join(cache, name)
        try:
            if now - os.path.getmtime(path) > KEEP_DAYS * 86400:
                os.remove(path)
        except OSError:
            pass
    print(f"thread-safety-check: {skipped} of {len(commands)} sources passed before with the "
          f"same inputs", file=sys.stderr)


if __name__ == "__main__":
    main()
