#!/usr/bin/env python3
"""Writes a small sample build into a folder: "client.zip" holding an
executable "game" script (it records its working folder and arguments in
the file named by $KESTROW_GAME_MARKER) plus a data file, and the
"manifest.json" that publishes it for the platform "windows"."""
import argparse
import hashlib
import json
import pathlib
import random
import zipfile

GAME = """#!/bin/sh
marker="${KESTROW_GAME_MARKER:-$PWD/played.txt}"
{ printf 'cwd=%s\\n' "$PWD"; for a in "$@"; do printf 'arg=%s\\n' "$a"; done; } > "$marker.tmp"
mv "$marker.tmp" "$marker"
"""


def write_sample(folder, version="1.0.0", host="play.kestrow.test", port=7777, notes=None,
                 filler=0):
    """`filler` bytes of incompressible data make the archive that large."""
    folder = pathlib.Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    archive = folder / "client.zip"
    with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
        info = zipfile.ZipInfo("bin/game")
        info.create_system = 3
        info.external_attr = 0o100755 << 16
        info.compress_type = zipfile.ZIP_DEFLATED
        z.writestr(info, GAME)
        z.writestr("data/readme.txt", "Kestrow sample build " + version + "\n" + "x" * 200000)
        if filler:
            z.writestr("data/filler.bin", random.Random(7).randbytes(filler))
    blob = archive.read_bytes()
    manifest = {
        "client": {
            "version": version,
            "notes": notes if notes is not None else "Sample build " + version + " for local testing.",
            "builds": {
                "windows": {
                    "url": "client.zip",
                    "sha256": hashlib.sha256(blob).hexdigest(),
                    "size": len(blob),
                    "exe": "bin/game",
                }
            },
        },
        "server": {"host": host, "port": port},
    }
    text = json.dumps(manifest, indent=2)
    tmp = folder / "manifest.json.tmp"
    tmp.write_text(text, encoding="utf-8")
    tmp.replace(folder / "manifest.json")
    return manifest


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("folder")
    parser.add_argument("--version", default="1.0.0")
    args = parser.parse_args()
    write_sample(args.folder, args.version)
