#!/usr/bin/env python3
"""Draws the program's icon, 32 x 32 in 16 colours, as XPM text.

    python3 make_icon.py > quillpost3.xpm

A diary page with ruled lines, a letter in front of it and a quill writing
on it: mail becoming a diary. The XPM is C source too, so the window
includes it as it is.
"""

import math

W = H = 32
PALETTE = {
    " ": "None",
    "k": "#202428",  # outlines, the nib
    "w": "#FFFFFF",  # the page
    "g": "#C8CCD2",  # the page's shade
    "b": "#8FB8E6",  # ruled lines
    "y": "#F6DC80",  # the letter
    "o": "#B07818",  # the letter's outline and flap
    "q": "#2E62C8",  # the quill's vane
    "l": "#8AB4FF",  # the vane's light side
    "s": "#15284E",  # the shaft
    "r": "#E04830",  # a seal on the letter
}

grid = [[" "] * W for _ in range(H)]


def put(x, y, c):
    if 0 <= x < W and 0 <= y < H:
        grid[y][x] = c


def rect(x0, y0, x1, y1, fill, edge=None):
    for y in range(y0, y1 + 1):
        for x in range(x0, x1 + 1):
            on_edge = x in (x0, x1) or y in (y0, y1)
            put(x, y, edge if (edge and on_edge) else fill)


def line(x0, y0, x1, y1, c):
    dx, dy = abs(x1 - x0), -abs(y1 - y0)
    sx, sy = (1 if x0 < x1 else -1), (1 if y0 < y1 else -1)
    err = dx + dy
    while True:
        put(x0, y0, c)
        if (x0, y0) == (x1, y1):
            return
        e2 = 2 * err
        if e2 >= dy:
            err += dy
            x0 += sx
        if e2 <= dx:
            err += dx
            y0 += sy


def polygon(points, c):
    for y in range(H):
        xs = []
        for (x0, y0), (x1, y1) in zip(points, points[1:] + points[:1]):
            if (y0 <= y < y1) or (y1 <= y < y0):
                xs.append(x0 + (y - y0) * (x1 - x0) / (y1 - y0))
        xs.sort()
        for a, b in zip(xs[::2], xs[1::2]):
            for x in range(int(round(a)), int(round(b)) + 1):
                put(x, y, c)


# The page, with a shaded right edge and ruled lines.
rect(6, 2, 25, 29, "w", "k")
for y in range(3, 29):
    put(24, y, "g")
for y in (7, 11, 15, 19, 23):
    line(9, y, 22, y, "b")

# The letter in front of the page's lower left.
rect(1, 17, 16, 29, "y", "o")
line(1, 17, 8, 23, "o")
line(16, 17, 9, 23, "o")
rect(8, 23, 9, 24, "r")

# The quill, from the upper right down to its nib on the page: a vane that
# swells and narrows along the shaft, lit on its upper side.


AX, AY, BX, BY = 30.0, 1.0, 17.0, 17.0
LEN = math.hypot(BX - AX, BY - AY)
UX, UY = (BX - AX) / LEN, (BY - AY) / LEN  # along the shaft
PX, PY = -UY, UX  # across it


def vane(side, width):
    pts = []
    for i in range(11):
        t = 0.72 * i / 10
        w = width * max(0.0, math.sin(math.pi * t / 0.72)) ** 0.8
        pts.append((AX + UX * LEN * t + side * PX * w, AY + UY * LEN * t + side * PY * w))
    return pts


lower = vane(1, 4.2)
upper = vane(-1, 3.2)
polygon(lower + upper[::-1], "q")
polygon([(AX, AY)] + upper[1:] + [(AX + UX * LEN * 0.72, AY + UY * LEN * 0.72)], "l")
line(30, 1, 17, 16, "s")
line(17, 16, 16, 18, "k")
put(16, 17, "k")

colours = sorted({c for row in grid for c in row})
assert len(colours) <= 16, colours
print("/* XPM */")
print("static const char* const quillpost3_xpm[] = {")
print(f'"{W} {H} {len(colours)} 1",')
for c in colours:
    print(f'"{c} c {PALETTE[c]}",')
print(",\n".join(f'"{"".join(row)}"' for row in grid))
print("};")
