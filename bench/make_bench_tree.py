#!/usr/bin/env python3
"""Writes a game-like build tree for the install benchmark: 3,333 files,
about 1.4 GB, 60 % random bytes, 17 % text-like, 23 % executable-like."""
import os
import random
import sys

root = sys.argv[1]
rng = random.Random(7)
POOL = 16 << 20

def text_pool():
    words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9)))
             for _ in range(4000)]
    out = bytearray()
    while len(out) < POOL:
        out += b" ".join(rng.choice(words) for _ in range(12)) + b"\n"
    return bytes(out[:POOL])

def exe_pool():
    out = bytearray()
    noise = os.urandom(POOL)
    for i in range(0, POOL, 64):
        out += noise[i:i + 64] if rng.random() < 0.42 else bytes(64)
    return bytes(out)

pools = {"random": None, "text": text_pool(), "exe": exe_pool()}

def content(kind, size):
    if kind == "random":
        return os.urandom(size)
    pool = pools[kind]
    out = bytearray()
    while len(out) < size:
        start = rng.randrange(0, POOL - 1)
        out += pool[start:start + min(size - len(out), POOL - start)]
    return bytes(out)

def kind_for(i):
    r = rng.random()
    return "random" if r < 0.60 else "text" if r < 0.77 else "exe"

os.makedirs(os.path.join(root, "bin"), exist_ok=True)
with open(os.path.join(root, "bin", "game"), "wb") as f:
    f.write(b"#!/bin/sh\nexit 0\n")
os.chmod(os.path.join(root, "bin", "game"), 0o755)
large_total = 1310 << 20
for i in range(331):
    size = large_total // 331 + rng.randint(-(1 << 20), 1 << 20)
    folder = os.path.join(root, "data", f"pack{i % 12:02d}")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, f"asset{i:04d}.bin"), "wb") as f:
        f.write(content(kind_for(i), size))
for i in range(3001):
    folder = os.path.join(root, "res", f"group{i % 40:02d}")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, f"item{i:05d}.dat"), "wb") as f:
        f.write(content(kind_for(i), rng.randint(256, 64 << 10)))
