#!/usr/bin/env python3
"""Draws the launcher icon and writes icons/icon.png (256 x 256) and
icons/icon.ico (32-bit images of 16, 32, 48, 64, 128 and 256 pixels, each a
BITMAPINFOHEADER image with its AND mask). Needs only the standard library."""
import math
import pathlib
import struct
import zlib

HERE = pathlib.Path(__file__).resolve().parent
SIZES = (16, 32, 48, 64, 128, 256)
SAMPLES = 4  # supersampling per axis


def coverage_round_rect(x, y, r):
    # Unit square [0,1]^2 with corner radius r.
    cx = min(max(x, r), 1 - r)
    cy = min(max(y, r), 1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r and 0 <= x <= 1 and 0 <= y <= 1


def in_triangle(px, py, a, b, c):
    def side(p1, p2):
        return (px - p2[0]) * (p1[1] - p2[1]) - (p1[0] - p2[0]) * (py - p2[1])
    d1, d2, d3 = side(a, b), side(b, c), side(c, a)
    neg = d1 < 0 or d2 < 0 or d3 < 0
    pos = d1 > 0 or d2 > 0 or d3 > 0
    return not (neg and pos)


def shade(x, y):
    """Colour (r, g, b, a) at a point of the unit square, or None."""
    if not coverage_round_rect(x, y, 0.2):
        return None
    # Night-blue gradient, lighter at the top.
    t = y
    bg = (int(34 - 14 * t), int(62 - 28 * t), int(92 - 40 * t))
    # A wing: a swept triangle with a curved trailing edge, in amber.
    wing = in_triangle(x, y, (0.22, 0.74), (0.80, 0.26), (0.56, 0.74))
    cut = (x - 0.30) ** 2 + (y - 0.92) ** 2 < 0.07
    if wing and not cut:
        k = (x - 0.22) / 0.58
        return (int(250 - 20 * k), int(176 - 40 * k), int(60 - 30 * k), 255)
    # A thin horizon line under the wing.
    if 0.78 <= y <= 0.80 and 0.2 <= x <= 0.8:
        return (200, 214, 228, 255)
    return bg + (255,)


def render(size):
    px = []
    n = SAMPLES * SAMPLES
    for j in range(size):
        row = []
        for i in range(size):
            acc = [0, 0, 0, 0]
            for sj in range(SAMPLES):
                for si in range(SAMPLES):
                    c = shade((i + (si + 0.5) / SAMPLES) / size, (j + (sj + 0.5) / SAMPLES) / size)
                    if c:
                        acc[0] += c[0] * c[3]
                        acc[1] += c[1] * c[3]
                        acc[2] += c[2] * c[3]
                        acc[3] += c[3]
            a = acc[3] / n
            if acc[3]:
                row.append(tuple(int(round(v / acc[3])) for v in acc[:3]) + (int(round(a)),))
            else:
                row.append((0, 0, 0, 0))
        px.append(row)
    return px


def png(pixels):
    size = len(pixels)
    raw = b"".join(b"\0" + bytes(v for p in row for v in p) for row in pixels)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def dib(pixels):
    size = len(pixels)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    colour = b"".join(bytes((p[2], p[1], p[0], p[3])) for row in reversed(pixels) for p in row)
    stride = (size + 31) // 32 * 4
    mask = bytearray()
    for row in reversed(pixels):
        bits = bytearray(stride)
        for i, p in enumerate(row):
            if p[3] == 0:
                bits[i // 8] |= 0x80 >> (i % 8)
        mask += bits
    return header + colour + bytes(mask)


def main():
    images = {s: render(s) for s in SIZES}
    (HERE / "icon.png").write_bytes(png(images[256]))
    blobs = [dib(images[s]) for s in SIZES]
    out = struct.pack("<HHH", 0, 1, len(SIZES))
    offset = 6 + 16 * len(SIZES)
    for s, blob in zip(SIZES, blobs):
        out += struct.pack("<BBBBHHII", s % 256, s % 256, 0, 0, 1, 32, len(blob), offset)
        offset += len(blob)
    (HERE / "icon.ico").write_bytes(out + b"".join(blobs))


if __name__ == "__main__":
    main()
