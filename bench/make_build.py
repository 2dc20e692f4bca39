#!/usr/bin/env python3
"""Writes a game-build-like tree and zips it with `zip -r -q -X`.

About 1.4 GB uncompressed in 3,333 files (332 large or medium, 3,001 of
64 KiB or less): 60 % random bytes, 17 % text-like (deflates about 3x),
23 % executable-like (about 2x). Usage: make_build.py OUT_DIR [SCALE]
leaves OUT_DIR/build/ and OUT_DIR/build.zip; SCALE shrinks every size.
"""
import os
import random
import subprocess
import sys

out_dir = sys.argv[1]
scale = float(sys.argv[2]) if len(sys.argv) > 2 else 1.0
rng = random.Random(20261215)
tree = os.path.join(out_dir, "build")
archive = os.path.join(out_dir, "build.zip")

words = [
    "".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 10)))
    for _ in range(20000)
]
text_pool = (" ".join(rng.choice(words) for _ in range(1_200_000)) + "\n").encode()
exe_table = [os.urandom(16) for _ in range(512)]
exe_pool = b"".join(
    rng.choice(exe_table) if rng.random() < 0.62 else os.urandom(16) for _ in range(400_000)
)


def content(kind, size):
    if kind == "random":
        return os.urandom(size)
    pool = text_pool if kind == "text" else exe_pool
    parts = []
    left = size
    while left > 0:
        start = rng.randrange(0, len(pool) - 1)
        chunk = pool[start : start + min(left, len(pool) - start)]
        parts.append(chunk)
        left -= len(chunk)
    return b"".join(parts)[:size]


def kind_for(i):
    # Byte shares come out near 60/17/23 over the large files.
    r = (i * 0.6180339887) % 1.0
    return "random" if r < 0.60 else ("text" if r < 0.77 else "exe")


files = []
large_sizes = [int(rng.lognormvariate(14.6, 1.0)) for _ in range(332)]
factor = 1_330_000_000 / sum(large_sizes)
for i, s in enumerate(large_sizes):
    files.append((f"data/pack{i // 40:02d}/asset{i:04d}.bin", kind_for(i), int(s * factor * scale)))
for i in range(3001):
    kind = ("random", "text", "exe")[i % 3]
    files.append((f"content/dir{i // 100:02d}/file{i:05d}.dat", kind, int(rng.randint(1, 65536) * scale)))
files.append(("Kestrow.exe", "exe", int(40_000_000 * scale)))

for name, kind, size in files:
    path = os.path.join(tree, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(content(kind, size))

if os.path.exists(archive):
    os.remove(archive)
subprocess.run(["zip", "-r", "-q", "-X", os.path.abspath(archive), "."], cwd=tree, check=True)
total = sum(s for _, _, s in files)
print(f"{len(files)} files, {total / 1e6:.0f} MB in {tree}; {os.path.getsize(archive) / 1e6:.0f} MB zipped in {archive}")
