#!/usr/bin/env python3
"""Draws the application icon: a rounded square with a diagonal teal-to-indigo gradient and
a white "V" of two rounded strokes over a soft page shape. Writes icon.png (512x512 RGBA)
and smaller sizes beside it. Pure Python: no imaging library needed.

    python3 icons/make_icon.py
"""
import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def png(width, height, rows):
    def chunk(kind, data):
        c = struct.pack(">I", len(data)) + kind + data
        return c + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + bytes(r) for r in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def seg_dist(px, py, ax, ay, bx, by):
    vx, vy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * vx + (py - ay) * vy) / (vx * vx + vy * vy)))
    return math.hypot(px - (ax + t * vx), py - (ay + t * vy))


def rounded_rect_inside(x, y, x0, y0, x1, y1, r):
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return math.hypot(x - cx, y - cy) <= r


def sample(u, v):
    """Colour (r, g, b, a) at a point of the unit square."""
    if not rounded_rect_inside(u, v, 0.04, 0.04, 0.96, 0.96, 0.2):
        return (0, 0, 0, 0)
    t = (u + v) / 2
    top, bottom = (32, 178, 170), (79, 70, 229)
    r, g, b = (top[i] + (bottom[i] - top[i]) * t for i in range(3))
    # A soft lighter page behind the mark.
    if rounded_rect_inside(u, v, 0.24, 0.2, 0.76, 0.82, 0.06):
        r, g, b = (c + (255 - c) * 0.16 for c in (r, g, b))
    # The "V": two strokes meeting at the bottom.
    d = min(seg_dist(u, v, 0.33, 0.32, 0.5, 0.7), seg_dist(u, v, 0.67, 0.32, 0.5, 0.7))
    if d < 0.055:
        r, g, b = 255, 255, 255
    return (r, g, b, 255)


def render(size, ss=4):
    rows = []
    for y in range(size):
        row = []
        for x in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(ss):
                for sx in range(ss):
                    c = sample((x + (sx + 0.5) / ss) / size, (y + (sy + 0.5) / ss) / size)
                    a = c[3] / 255
                    acc[0] += c[0] * a
                    acc[1] += c[1] * a
                    acc[2] += c[2] * a
                    acc[3] += a
            n = ss * ss
            alpha = acc[3] / n
            if alpha > 0:
                row += [round(acc[0] / acc[3]), round(acc[1] / acc[3]), round(acc[2] / acc[3]), round(alpha * 255)]
            else:
                row += [0, 0, 0, 0]
        rows.append(row)
    return rows


if __name__ == "__main__":
    for size, name in ((512, "icon.png"), (128, "128x128.png"), (32, "32x32.png")):
        with open(os.path.join(HERE, name), "wb") as f:
            f.write(png(size, size, render(size, 3 if size == 512 else 4)))
