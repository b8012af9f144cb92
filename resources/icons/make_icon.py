#!/usr/bin/env python3
"""Draws icon 128 of the QX4400 Program Loader: a chip with an arrow loading
into it, 48 x 48 (or SIZE x SIZE, drawn at that size), antialiased. Writes a
PNG with the standard library only.

    python3 resources/icons/make_icon.py resources/icons/icon128.png
    python3 resources/icons/make_icon.py resources/icons/icon256.png 256
"""
import math
import struct
import sys
import zlib

SIZE = 48
SUB = 4  # samples per pixel along each axis

BODY = (40, 46, 56, 255)
BODY_EDGE = (92, 100, 112, 255)
PIN = (196, 202, 208, 255)
DOT = (120, 128, 138, 255)
ARROW = (38, 160, 70, 255)
OUTLINE = (255, 255, 255, 255)


def in_round_rect(x, y, x0, y0, x1, y1, r):
    if x < x0 or x > x1 or y < y0 or y > y1:
        return False
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def in_polygon(x, y, pts):
    inside = False
    n = len(pts)
    for i in range(n):
        (ax, ay), (bx, by) = pts[i], pts[(i + 1) % n]
        if (ay > y) != (by > y) and x < ax + (y - ay) * (bx - ax) / (by - ay):
            inside = not inside
    return inside


def dist_to_polygon(x, y, pts):
    best = float("inf")
    n = len(pts)
    for i in range(n):
        (ax, ay), (bx, by) = pts[i], pts[(i + 1) % n]
        dx, dy = bx - ax, by - ay
        t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
        best = min(best, math.hypot(x - ax - t * dx, y - ay - t * dy))
    return best


ARROW_PTS = [(20, 2), (28, 2), (28, 16), (35, 16), (24, 28), (13, 16), (20, 16)]
PIN_ROWS = [19, 25, 31, 37]


def sample(x, y):
    """Colour at a point, shapes painted back to front; None is transparent."""
    colour = None
    for row in PIN_ROWS:
        if row - 1.5 <= y <= row + 1.5 and (4 <= x <= 44):
            colour = PIN
    if in_round_rect(x, y, 9, 13, 39, 44, 3.5):
        colour = BODY_EDGE
    if in_round_rect(x, y, 10.2, 14.2, 37.8, 42.8, 2.5):
        colour = BODY
    if (x - 14.5) ** 2 + (y - 38.5) ** 2 <= 2.2 ** 2:
        colour = DOT
    inside = in_polygon(x, y, ARROW_PTS)
    if inside or dist_to_polygon(x, y, ARROW_PTS) <= 1.6:
        colour = OUTLINE
    if inside and dist_to_polygon(x, y, ARROW_PTS) >= 0.2:
        colour = ARROW
    return colour


def render(size):
    scale = SIZE / size  # the shapes are laid out on a 48 x 48 grid
    rows = []
    for py in range(size):
        row = bytearray([0])  # filter: none
        for px in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(SUB):
                for sx in range(SUB):
                    c = sample((px + (sx + 0.5) / SUB) * scale, (py + (sy + 0.5) / SUB) * scale)
                    if c is not None:
                        for k in range(3):
                            acc[k] += c[k]
                        acc[3] += 255
            n = SUB * SUB
            alpha = acc[3] / n
            if alpha > 0:
                rgb = [round(acc[k] / (acc[3] / 255)) for k in range(3)]
            else:
                rgb = [0, 0, 0]
            row += bytes(rgb + [round(alpha)])
        rows.append(bytes(row))
    return b"".join(rows)


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))


def main(path, size=SIZE):
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
    png += chunk(b"IDAT", zlib.compress(render(size), 9)) + chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "icon128.png",
         int(sys.argv[2]) if len(sys.argv) > 2 else SIZE)
