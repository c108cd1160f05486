#!/usr/bin/env python3
"""Draws the fallback picture served when no thumbnail can be made.

  python3 src/web/assets/make_assets.py

Writes no-thumbnail.png beside this script; the build carries it inside the
program (zem_embed_files). Only the standard library is used, so the output
is the same on any machine.
"""
import math
import os
import struct
import zlib

W = H = 205
LEVELS = 17  # greys from (204,204,204) to white
SS = 4       # samples per pixel along each axis

# 5x7 capitals for the words NO THUMBNAIL.
FONT = {
    'N': ["10001", "11001", "10101", "10011", "10001", "10001", "10001"],
    'O': ["01110", "10001", "10001", "10001", "10001", "10001", "01110"],
    'T': ["11111", "00100", "00100", "00100", "00100", "00100", "00100"],
    'H': ["10001", "10001", "10001", "11111", "10001", "10001", "10001"],
    'U': ["10001", "10001", "10001", "10001", "10001", "10001", "01110"],
    'M': ["10001", "11011", "10101", "10101", "10001", "10001", "10001"],
    'B': ["11110", "10001", "10001", "11110", "10001", "10001", "11110"],
    'A': ["01110", "10001", "10001", "11111", "10001", "10001", "10001"],
    'I': ["01110", "00100", "00100", "00100", "00100", "00100", "01110"],
    'L': ["10000", "10000", "10000", "10000", "10000", "10000", "11111"],
    ' ': ["00000"] * 7,
}

FRAME = (50.0, 38.0, 155.0, 122.0)  # left, top, right, bottom
LINE = 3.0


def seg_dist(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)
    t = max(0.0, min(1.0, t))
    qx, qy = ax + t * dx, ay + t * dy
    return math.hypot(px - qx, py - qy)


def hill(x0, x1, peak_y, base_y, steps=24):
    pts = []
    for i in range(steps + 1):
        x = x0 + (x1 - x0) * i / steps
        y = base_y - (base_y - peak_y) * math.sin(math.pi * i / steps)
        pts.append((x, y))
    return list(zip(pts, pts[1:]))


L, T, R, B = FRAME
SEGMENTS = [((L, T), (R, T)), ((R, T), (R, B)), ((R, B), (L, B)), ((L, B), (L, T))]
SEGMENTS += hill(L, L + 68, 72.0, B)
SEGMENTS += hill(L + 45, R, 86.0, B)
SUN = (128.0, 60.0, 10.0)


def in_shape(x, y):
    sx, sy, sr = SUN
    if abs(math.hypot(x - sx, y - sy) - sr) <= LINE / 2:
        return True
    for (a, b) in SEGMENTS:
        # quick reject outside the segment's box
        if x < min(a[0], b[0]) - LINE or x > max(a[0], b[0]) + LINE:
            continue
        if y < min(a[1], b[1]) - LINE or y > max(a[1], b[1]) + LINE:
            continue
        if seg_dist(x, y, a[0], a[1], b[0], b[1]) <= LINE / 2:
            return True
    return False


def text_cells(text, top, scale):
    width = len(text) * 6 * scale - scale
    left = (W - width) // 2
    cells = set()
    for i, ch in enumerate(text):
        glyph = FONT[ch]
        for gy, row in enumerate(glyph):
            for gx, bit in enumerate(row):
                if bit == '1':
                    for yy in range(scale):
                        for xx in range(scale):
                            cells.add((left + (i * 6 + gx) * scale + xx, top + gy * scale + yy))
    return cells


def draw():
    text = text_cells("NO THUMBNAIL", 145, 2)
    rows = []
    for py in range(H):
        row = bytearray()
        for px in range(W):
            if (px, py) in text:
                row.append(LEVELS - 2)  # light, not quite white
                continue
            hits = 0
            for j in range(SS):
                for i in range(SS):
                    if in_shape(px + (i + 0.5) / SS, py + (j + 0.5) / SS):
                        hits += 1
            row.append(round(hits / (SS * SS) * (LEVELS - 2)))
        rows.append(bytes(row))
    return rows


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png(rows):
    palette = b"".join(bytes([v, v, v]) for v in (round(204 + i * 51 / (LEVELS - 1)) for i in range(LEVELS)))
    raw = b"".join(b"\x00" + r for r in rows)
    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", W, H, 8, 3, 0, 0, 0))
            + chunk(b"sRGB", b"\x00")
            + chunk(b"gAMA", struct.pack(">I", 45455))
            + chunk(b"PLTE", palette)
            + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    data = png(draw())
    with open(os.path.join(here, "no-thumbnail.png"), "wb") as f:
        f.write(data)
    print("no-thumbnail.png: %d bytes" % len(data))


if __name__ == "__main__":
    main()
