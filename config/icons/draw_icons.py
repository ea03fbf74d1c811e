#!/usr/bin/env python3
"""Draws the Quorbin AI icon (a white fox on a violet gradient) at every packaged size.

Writes window-icon.rgba (the 32 x 32 default window icon, raw RGBA rows, embedded in the
program), 32x32.png, 128x128.png, 128x128@2x.png, icon.ico and icon.icns. Standard library
only, so it runs wherever python3 does:  python3 config/icons/draw_icons.py
"""
import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = (0x6D, 0x28, 0xD9)
BOTTOM = (0x4C, 0x1D, 0x95)
# Transparent pixels at each end of the first five rows (and, mirrored, the last five).
CORNER_32 = [5, 3, 2, 1, 1]

WHITE = (255, 255, 255)
GREY = (209, 213, 219)
DARK_GREY = (75, 85, 99)
INK = (17, 17, 20)


def background(row, size):
    # Integer floor of top + (bottom - top) * row / (size - 1), per channel.
    return tuple(t + ((b - t) * row) // (size - 1) for t, b in zip(TOP, BOTTOM))


def transparent(x, y, size):
    if size == 32:
        for k, n in enumerate(CORNER_32):
            if y in (k, size - 1 - k):
                return x < n or x >= size - n
        return False
    # Larger sizes: a rounded square of the same proportions.
    r = size * 5.5 / 32
    cx = min(max(x + 0.5, r), size - r)
    cy = min(max(y + 0.5, r), size - r)
    return (x + 0.5 - cx) ** 2 + (y + 0.5 - cy) ** 2 > r * r


def ellipse(cx, cy, rx, ry):
    return lambda x, y: ((x - cx) / rx) ** 2 + ((y - cy) / ry) ** 2 <= 1.0


def triangle(a, b, c):
    def side(p, q, x, y):
        return (q[0] - p[0]) * (y - p[1]) - (q[1] - p[1]) * (x - p[0])

    def inside(x, y):
        d1, d2, d3 = side(a, b, x, y), side(b, c, x, y), side(c, a, x, y)
        neg = d1 < 0 or d2 < 0 or d3 < 0
        pos = d1 > 0 or d2 > 0 or d3 > 0
        return not (neg and pos)

    return inside


def minus(shape, hole):
    return lambda x, y: shape(x, y) and not hole(x, y)


def clip(shape, x0=-1e9, x1=1e9, y0=-1e9, y1=1e9):
    return lambda x, y: x0 <= x <= x1 and y0 <= y <= y1 and shape(x, y)


# The figure in the 32-unit grid, painted in order (later layers in front).
LAYERS = [
    # Tail behind the body, curling round its right side: dark outside, white tip in front.
    (clip(minus(ellipse(19.6, 20.2, 6.9, 5.9), ellipse(17.6, 19.2, 4.2, 3.7)), x0=15.0), INK),
    # Ears: black edges, grey insides.
    (triangle((6.6, 4.6), (5.6, 10.6), (10.8, 8.6)), INK),
    (triangle((17.4, 4.6), (13.2, 8.6), (18.4, 10.6)), INK),
    (triangle((7.2, 6.4), (6.7, 10.0), (9.6, 8.9)), GREY),
    (triangle((16.8, 6.4), (14.4, 8.9), (17.3, 10.0)), GREY),
    # Body and head.
    (ellipse(12.0, 19.6, 5.6, 6.4), WHITE),
    (ellipse(12.0, 20.6, 2.8, 4.0), GREY),
    (ellipse(12.0, 10.9, 5.5, 3.7), WHITE),
    (triangle((6.6, 11.2), (17.4, 11.2), (12.0, 15.9)), WHITE),
    # Eyes and nose.
    (ellipse(9.5, 12.5, 0.9, 1.0), INK),
    (ellipse(14.5, 12.5, 0.9, 1.0), INK),
    (ellipse(12.0, 15.0, 0.8, 0.6), INK),
    # Feet.
    (ellipse(9.4, 25.4, 1.9, 1.1), INK),
    (ellipse(14.6, 25.4, 1.9, 1.1), INK),
    # The tail's white tip wraps in front of the feet.
    (ellipse(17.6, 24.9, 4.6, 1.45), WHITE),
]


def draw(size, samples=4):
    scale = 32.0 / size
    out = bytearray()
    for y in range(size):
        bg = background(y, size)
        for x in range(size):
            if transparent(x, y, size):
                out += bytes(bg) + b"\x00"
                continue
            acc = [0, 0, 0]
            for sy in range(samples):
                for sx in range(samples):
                    px = (x + (sx + 0.5) / samples) * scale
                    py = (y + (sy + 0.5) / samples) * scale
                    colour = bg
                    for shape, c in LAYERS:
                        if shape(px, py):
                            colour = c
                    for i in range(3):
                        acc[i] += colour[i]
            n = samples * samples
            out += bytes(round(a / n) for a in acc) + b"\xff"
    return bytes(out)


def png(size, rgba):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + rgba[y * size * 4:(y + 1) * size * 4] for y in range(size))
    ihdr = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def ico(images):
    head = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries, blobs = b"", b""
    for size, data in images:
        dim = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset + len(blobs))
        blobs += data
    return head + entries + blobs


def icns(images):
    body = b"".join(kind + struct.pack(">I", len(data) + 8) + data for kind, data in images)
    return b"icns" + struct.pack(">I", len(body) + 8) + body


def main():
    pixels = {size: draw(size) for size in (32, 128, 256)}
    pngs = {size: png(size, data) for size, data in pixels.items()}
    files = {
        "window-icon.rgba": pixels[32],
        "32x32.png": pngs[32],
        "128x128.png": pngs[128],
        "128x128@2x.png": pngs[256],
        "icon.ico": ico([(32, pngs[32]), (128, pngs[128]), (256, pngs[256])]),
        "icon.icns": icns([(b"ic07", pngs[128]), (b"ic08", pngs[256])]),
    }
    for name, data in files.items():
        with open(os.path.join(HERE, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
