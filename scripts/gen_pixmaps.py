#!/usr/bin/env python3
"""Generates the data half of src/pixmaps.cpp: the pictures of the window.

Usage: gen_pixmaps.py [-o FILE] [--preview]

The generated part runs from the MARKER line to the end of the file; -o
replaces that part of FILE (src/pixmaps.cpp) and keeps what is above it.
Without -o the generated part is written on standard output.

Every picture is drawn here, by a small rasteriser, from a few geometric
shapes (polygons, discs, rings and round-ended strokes) described below; no
pixel comes from anywhere else. A pixel's coverage is the share of a 4 by 4
grid of sample points inside the shape. The two-colour pictures set a pixel
where the coverage is at least one half; the application icon keeps the
coverage as alpha (anti-aliased edges). --preview prints the two-colour
pictures and the cursor as text instead.

The output depends only on this file: regenerating gives the same bytes.
"""

import argparse
import math
import sys

SAMPLES = 4


# --- Shapes: functions of a point (x, y) in pixel units, y downwards; pixel
# (i, j) covers [i, i+1) x [j, j+1).

def polygon(points):
    def inside(x, y):
        n = len(points)
        odd = False
        for k in range(n):
            x1, y1 = points[k]
            x2, y2 = points[(k + 1) % n]
            if (y1 > y) != (y2 > y):
                xc = x1 + (y - y1) * (x2 - x1) / (y2 - y1)
                if x < xc:
                    odd = not odd
        return odd
    return inside


def rect(x0, y0, x1, y1):
    return lambda x, y: x0 <= x < x1 and y0 <= y < y1


def disc(cx, cy, r):
    return lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def ring(cx, cy, r_in, r_out, keep=lambda a: True):
    """The ring between the radii, where keep(angle) holds (angle in
    degrees, 0 to the right, counting clockwise on the screen)."""
    def inside(x, y):
        d2 = (x - cx) ** 2 + (y - cy) ** 2
        if not (r_in * r_in <= d2 <= r_out * r_out):
            return False
        return keep(math.degrees(math.atan2(y - cy, x - cx)) % 360)
    return inside


def stroke(x1, y1, x2, y2, r):
    """A segment with round ends, r from its centre line."""
    def inside(x, y):
        dx, dy = x2 - x1, y2 - y1
        length2 = dx * dx + dy * dy
        t = 0.0 if length2 == 0 else max(0.0, min(1.0, ((x - x1) * dx + (y - y1) * dy) / length2))
        px, py = x1 + t * dx, y1 + t * dy
        return (x - px) ** 2 + (y - py) ** 2 <= r * r
    return inside


def union(*shapes):
    return lambda x, y: any(s(x, y) for s in shapes)


def coverage(shape, i, j):
    n = 0
    for a in range(SAMPLES):
        for b in range(SAMPLES):
            if shape(i + (a + 0.5) / SAMPLES, j + (b + 0.5) / SAMPLES):
                n += 1
    return n / (SAMPLES * SAMPLES)


def bitmap(shape, width, height):
    return [[coverage(shape, i, j) >= 0.5 for i in range(width)] for j in range(height)]


def rows(bits, on, off):
    return ["".join(on if b else off for b in row) for row in bits]


# --- The two-colour pictures of the item list.

# An arrow pointing right: a bar two pixels high (rows 6 and 7) across the
# width, and a triangular head at the right end.
ARROW = union(rect(1, 6, 21, 8), polygon([(18, 1.5), (27, 7), (18, 12.5)]))
# A capital M of strokes two pixels wide, centred.
MERGE = union(stroke(9, 12.5, 9, 1.5, 1.0), stroke(9, 1.5, 14, 8, 1.0),
              stroke(14, 8, 19, 1.5, 1.0), stroke(19, 1.5, 19, 12.5, 1.0))
# A question mark: a hook (the upper half of a ring and its lower right
# quarter), a short stem and a dot.
QUESTION = union(ring(10, 4.5, 1.6, 3.6, lambda a: a >= 180 or a <= 90),
                 stroke(10.0, 8.0, 10.0, 9.0, 0.9), disc(10.0, 12.0, 1.1))
# A check mark and a cross, strokes two pixels wide.
CHECK = union(stroke(5, 7.5, 8.5, 11, 1.0), stroke(8.5, 11, 15.5, 2.5, 1.0))
CROSS = union(stroke(5.5, 2.5, 14.5, 11.5, 1.0), stroke(14.5, 2.5, 5.5, 11.5, 1.0))


# --- The busy cursor: an arrow pointer with its tip at column 2, row 2, and
# a small clock beside it, 32 by 32 pixels, one bit each.

POINTER = polygon([(2, 2), (2, 20), (6.5, 15.5), (9.5, 22.5), (12, 21.5), (9, 14.5), (15, 14.5)])
CLOCK = union(ring(23, 24, 5.2, 7.0), stroke(23, 24, 23, 19.8, 0.7), stroke(23, 24, 26.5, 24, 0.7))


def cursor_bits():
    bits = bitmap(union(POINTER, CLOCK), 32, 32)
    # The tip is the hot spot: set, with nothing above or left of it.
    for j in range(32):
        for i in range(32):
            if i < 2 or j < 2:
                bits[j][i] = False
    bits[2][2] = True
    out = []
    for row in bits:
        for byte in range(4):
            v = 0
            for bit in range(8):
                if row[byte * 8 + bit]:
                    v |= 1 << bit  # the leftmost pixel is the least significant bit
            out.append(v)
    return bits, out


# --- The application icon: two opposed white arrows, the product's mark, on
# a blue rounded square. 48 by 48, RGBA, not premultiplied.

def rounded_square(x0, y0, x1, y1, r):
    return union(rect(x0 + r, y0, x1 - r, y1), rect(x0, y0 + r, x1, y1 - r),
                 disc(x0 + r, y0 + r, r), disc(x1 - r, y0 + r, r),
                 disc(x0 + r, y1 - r, r), disc(x1 - r, y1 - r, r))


ICON_BACK = rounded_square(2, 2, 46, 46, 9)
ICON_INNER = rounded_square(3.5, 3.5, 44.5, 44.5, 7.5)
ICON_ARROWS = union(rect(9, 15, 30, 21), polygon([(28, 8), (40, 18), (28, 28)]),
                    rect(18, 27, 39, 33), polygon([(20, 20), (8, 30), (20, 40)]))


def icon_bytes():
    out = []
    for j in range(48):
        for i in range(48):
            back = coverage(ICON_BACK, i, j)
            if back == 0:
                out += [0, 0, 0, 0]
                continue
            inner = coverage(ICON_INNER, i, j)
            arrows = coverage(ICON_ARROWS, i, j)
            # A vertical gradient inside a darker rim.
            t = j / 47
            fill = (0x3a + (0x1c - 0x3a) * t, 0x7d + (0x4c - 0x7d) * t, 0xdc + (0xa0 - 0xdc) * t)
            rim = (0x12, 0x34, 0x74)
            rgb = [rim[k] + (fill[k] - rim[k]) * inner for k in range(3)]
            rgb = [c + (255 - c) * arrows for c in rgb]
            out += [int(round(c)) for c in rgb] + [int(round(255 * back))]
    return out


# --- Output.

def c_rows(name, lines):
    body = "".join('    "%s",\n' % line for line in lines)
    return "const char* const %s[14] = {\n%s};\n" % (name, body)


def c_bytes(name, data):
    lines = []
    for k in range(0, len(data), 16):
        lines.append("    " + ", ".join("0x%02x" % b for b in data[k:k + 16]) + ",")
    return "const unsigned char %s[%d] = {\n%s\n};\n" % (name, len(data), "\n".join(lines))


MARKER = "// ---- Generated by scripts/gen_pixmaps.py from here to the end of the file ----\n"


def generate():
    arrow = rows(bitmap(ARROW, 28, 14), "#", ".")
    parts = [
        MARKER,
        "// Every picture is drawn from the shapes the script describes; do not\n"
        "// edit. Regenerate with\n"
        "//   python3 scripts/gen_pixmaps.py -o src/pixmaps.cpp\n"
        "// clang-format off\n"
        "namespace Pixmaps::Data {\n\n",
        c_rows("copyABRows", arrow), "\n",
        c_rows("copyBARows", [r[::-1] for r in arrow]), "\n",
        c_rows("mergeLogoRows", rows(bitmap(MERGE, 28, 14), "#", ".")), "\n",
        c_rows("ignoreRows", rows(bitmap(QUESTION, 20, 14), "*", " ")), "\n",
        c_rows("successRows", rows(bitmap(CHECK, 20, 14), "*", " ")), "\n",
        c_rows("failureRows", rows(bitmap(CROSS, 20, 14), "*", " ")), "\n",
        c_bytes("iconBytes", icon_bytes()), "\n",
        c_bytes("busyCursorBytes", cursor_bits()[1]), "\n",
        "}  // namespace Pixmaps::Data\n",
    ]
    return "".join(parts)


def preview():
    out = []
    for name, shape, w, on, off in [("copyAB", ARROW, 28, "#", "."), ("mergeLogo", MERGE, 28, "#", "."),
                                    ("ignore", QUESTION, 20, "*", "."), ("success", CHECK, 20, "*", "."),
                                    ("failure", CROSS, 20, "*", ".")]:
        out.append(name)
        out += rows(bitmap(shape, w, 14), on, off)
    out.append("busy cursor")
    out += rows(cursor_bits()[0], "#", ".")
    out.append("icon (alpha)")
    data = icon_bytes()
    for j in range(0, 48, 2):
        line = ""
        for i in range(48):
            r, g, b, a = data[(j * 48 + i) * 4:(j * 48 + i) * 4 + 4]
            line += " " if a < 64 else ("o" if r > 200 else "#")
        out.append(line)
    return "\n".join(out) + "\n"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("-o", dest="output")
    ap.add_argument("--preview", action="store_true")
    args = ap.parse_args()
    text = preview() if args.preview else generate()
    if args.output:
        if not args.preview:
            with open(args.output) as f:
                old = f.read()
            keep = old.find(MARKER)
            if keep < 0:
                sys.exit("%s: no line %r" % (args.output, MARKER.strip()))
            text = old[:keep] + text
        with open(args.output, "w") as f:
            f.write(text)
    else:
        sys.stdout.write(text)


if __name__ == "__main__":
    main()
