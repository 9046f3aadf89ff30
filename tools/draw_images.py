#!/usr/bin/env python3
# Draws the program's eight images into ui/res/images/, and its desktop icon ui/res/brellum.png, as 8-bit RGBA
# PNGs with the standard library only.
#
# One style for all: a round or rounded-square badge in a flat colour with a soft top light and a thin darker rim,
# carrying a white glyph with a faint shadow. Shapes are signed distance fields, so every edge is anti-aliased at
# any size; the 32-pixel tool bar images use thicker strokes so they stay clear.
#
#   python3 tools/draw_images.py [resource folder, default ui/res; the eight images go to its images/]
import math
import os
import struct
import sys
import zlib


def write_png(path, width, height, rgba):
    """rgba: bytearray of width*height*4 bytes, straight alpha."""
    raw = bytearray()
    stride = width * 4
    for y in range(height):
        raw.append(0)  # filter: none
        raw += rgba[y * stride:(y + 1) * stride]

    def chunk(tag, data):
        body = tag + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(raw), 9))
    png += chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


# Signed distances in design units: the design space is 0..1 across the image's height.
def sd_circle(x, y, cx, cy, r):
    return math.hypot(x - cx, y - cy) - r


def sd_box(x, y, cx, cy, hw, hh, r=0.0):
    qx = abs(x - cx) - hw + r
    qy = abs(y - cy) - hh + r
    return math.hypot(max(qx, 0.0), max(qy, 0.0)) + min(max(qx, qy), 0.0) - r


def sd_segment(x, y, ax, ay, bx, by, w):
    px, py = x - ax, y - ay
    dx, dy = bx - ax, by - ay
    h = max(0.0, min(1.0, (px * dx + py * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - dx * h, py - dy * h) - w / 2


def sd_polygon(x, y, pts):
    d = (x - pts[0][0]) ** 2 + (y - pts[0][1]) ** 2
    s = 1.0
    j = len(pts) - 1
    for i in range(len(pts)):
        (vix, viy), (vjx, vjy) = pts[i], pts[j]
        ex, ey = vjx - vix, vjy - viy
        wx, wy = x - vix, y - viy
        h = max(0.0, min(1.0, (wx * ex + wy * ey) / (ex * ex + ey * ey)))
        bx, by = wx - ex * h, wy - ey * h
        d = min(d, bx * bx + by * by)
        c1 = y >= viy
        c2 = y < vjy
        c3 = ex * wy > ey * wx
        if (c1 and c2 and c3) or (not c1 and not c2 and not c3):
            s = -s
        j = i
    return s * math.sqrt(d)


def sd_ellipse_ring(x, y, cx, cy, a, b, w):
    # Distance to an ellipse outline to first order (f / |grad f|), good enough for strokes.
    px, py = (x - cx) / a, (y - cy) / b
    g = 2 * math.hypot(px / a, py / b)
    if g == 0:
        return min(a, b) - w / 2
    return abs((px * px + py * py - 1) / g) - w / 2


class Canvas:
    def __init__(self, width, height):
        self.w, self.h = width, height
        self.px = [[0.0, 0.0, 0.0, 0.0] for _ in range(width * height)]  # premultiplied
        self.scale = float(height)  # pixels per design unit

    def fill(self, sdf, color, soft=1.0, offset=(0.0, 0.0)):
        """Composites colour (r, g, b, a) or a function (x, y) -> colour over the shape sdf(x, y) < 0."""
        ox, oy = offset
        for j in range(self.h):
            y = (j + 0.5) / self.scale - oy
            for i in range(self.w):
                x = (i + 0.5) / self.scale - ox
                d = sdf(x, y) * self.scale
                cov = 0.5 - d / soft
                if cov <= 0:
                    continue
                cov = min(cov, 1.0)
                c = color(x, y) if callable(color) else color
                a = c[3] * cov
                p = self.px[j * self.w + i]
                p[0] = c[0] * a + p[0] * (1 - a)
                p[1] = c[1] * a + p[1] * (1 - a)
                p[2] = c[2] * a + p[2] * (1 - a)
                p[3] = a + p[3] * (1 - a)

    def rgba(self):
        out = bytearray()
        for r, g, b, a in self.px:
            if a <= 0:
                out += b"\x00\x00\x00\x00"
                continue
            out += bytes(int(round(max(0.0, min(1.0, v / a)) * 255)) for v in (r, g, b))
            out.append(int(round(min(1.0, a) * 255)))
        return out


def hexcol(h, a=1.0):
    return (int(h[1:3], 16) / 255, int(h[3:5], 16) / 255, int(h[5:7], 16) / 255, a)


def shade(c, f):
    return tuple(min(1.0, v * f) for v in c[:3]) + (c[3],)


WHITE = (1.0, 1.0, 1.0, 1.0)
SHADOW = (0.0, 0.0, 0.0, 0.28)

PALETTE = {
    "blue": hexcol("#2f7fd6"),
    "green": hexcol("#2e9e5b"),
    "teal": hexcol("#1f9aa3"),
    "red": hexcol("#d64541"),
    "orange": hexcol("#e08a1e"),
    "grey": hexcol("#7b8794"),
}


def badge(cv, shape_sdf, base, top, bottom):
    """The common badge: soft drop shadow, vertical gradient fill, darker rim, light on the upper half."""
    s = cv.scale
    cv.fill(shape_sdf, (0, 0, 0, 0.22), soft=max(2.0, s * 0.03), offset=(0.0, 0.012))
    light, dark = shade(base, 1.18), shade(base, 0.86)

    def grad(x, y):
        t = max(0.0, min(1.0, (y - top) / (bottom - top)))
        return tuple(light[k] * (1 - t) + dark[k] * t for k in range(3)) + (1.0,)

    cv.fill(shape_sdf, shade(base, 0.72))
    rim = max(1.0, s * 0.012) / s
    cv.fill(lambda x, y: shape_sdf(x, y) + rim, grad)


def glyph(cv, sdf, width_px=1.0):
    """White glyph with a faint shadow one step down."""
    step = max(1.0, cv.scale * 0.01) / cv.scale
    cv.fill(sdf, SHADOW, soft=1.4, offset=(0.0, step))
    cv.fill(sdf, WHITE)


def draw_dns(cv):
    aspect = cv.w / cv.h  # 288 x 256: the design space is 1.125 wide
    cx = aspect / 2
    box = lambda x, y: sd_box(x, y, cx, 0.5, aspect / 2 - 0.05, 0.45, 0.12)
    badge(cv, box, PALETTE["blue"], 0.05, 0.95)
    r, w = 0.30, 0.035
    inside = lambda x, y: sd_circle(x, y, cx, 0.5, r - w / 2)

    def globe(x, y):
        d = abs(sd_circle(x, y, cx, 0.5, r)) - w / 2
        d = min(d, max(sd_segment(x, y, cx - r, 0.5, cx + r, 0.5, w), inside(x, y)))
        d = min(d, max(sd_segment(x, y, cx, 0.5 - r, cx, 0.5 + r, w), inside(x, y)))
        d = min(d, max(sd_ellipse_ring(x, y, cx, 0.5, r * 0.5, r, w), inside(x, y)))
        for yy in (0.5 - r * 0.55, 0.5 + r * 0.55):
            d = min(d, max(sd_segment(x, y, cx - r, yy, cx + r, yy, w * 0.8), inside(x, y)))
        return d

    glyph(cv, globe)


def draw_local(cv):
    circle = lambda x, y: sd_circle(x, y, 0.5, 0.5, 0.45)
    badge(cv, circle, PALETTE["green"], 0.05, 0.95)

    def house(x, y):
        roof = sd_polygon(x, y, [(0.5, 0.22), (0.79, 0.49), (0.72, 0.49), (0.5, 0.30), (0.28, 0.49), (0.21, 0.49)])
        body = sd_box(x, y, 0.5, 0.6, 0.17, 0.14, 0.015)
        door = sd_box(x, y, 0.5, 0.665, 0.045, 0.08, 0.01)
        chimney = sd_box(x, y, 0.66, 0.3, 0.028, 0.06)
        return min(roof, max(body, -door), max(chimney, -sd_polygon(x, y, [(0.5, 0.27), (0.9, 0.64), (0.1, 0.64)])))

    glyph(cv, house)


def draw_dot(cv):
    circle = lambda x, y: sd_circle(x, y, 0.5, 0.5, 0.45)
    badge(cv, circle, PALETTE["teal"], 0.05, 0.95)

    def lock(x, y):
        body = sd_box(x, y, 0.5, 0.6, 0.19, 0.15, 0.03)
        shackle = abs(sd_circle(x, y, 0.5, 0.42, 0.12)) - 0.035
        shackle = max(shackle, y - 0.46)
        legs = min(sd_box(x, y, 0.38, 0.47, 0.035, 0.05), sd_box(x, y, 0.62, 0.47, 0.035, 0.05))
        hole = min(sd_circle(x, y, 0.5, 0.575, 0.04), sd_box(x, y, 0.5, 0.635, 0.016, 0.05))
        return min(max(body, -hole), shackle, legs)

    glyph(cv, lock)


def small_badge(cv, color):
    circle = lambda x, y: sd_circle(x, y, 0.5, 0.5, 0.46)
    badge(cv, circle, color, 0.04, 0.96)


def draw_add(cv):
    small_badge(cv, PALETTE["green"])
    w = 0.15
    glyph(cv, lambda x, y: min(sd_segment(x, y, 0.27, 0.5, 0.73, 0.5, w), sd_segment(x, y, 0.5, 0.27, 0.5, 0.73, w)))


def draw_edit(cv):
    small_badge(cv, PALETTE["blue"])

    def pencil(x, y):
        # A pencil at 45 degrees: shaft, then a pointed tip at the lower left.
        ax, ay, bx, by = 0.70, 0.30, 0.40, 0.60
        shaft = sd_segment(x, y, ax, ay, bx, by, 0.16)
        tip = sd_polygon(x, y, [(0.345, 0.545), (0.455, 0.655), (0.27, 0.73)])
        return min(shaft, tip)

    glyph(cv, pencil)


def draw_del(cv):
    small_badge(cv, PALETTE["red"])
    glyph(cv, lambda x, y: sd_segment(x, y, 0.27, 0.5, 0.73, 0.5, 0.15))


def draw_ok(cv):
    small_badge(cv, PALETTE["green"])
    w = 0.14

    def check(x, y):
        return min(sd_segment(x, y, 0.27, 0.52, 0.44, 0.68, w), sd_segment(x, y, 0.44, 0.68, 0.74, 0.34, w))

    glyph(cv, check)


def draw_cancel(cv):
    small_badge(cv, PALETTE["grey"])
    w = 0.14
    glyph(cv, lambda x, y: min(sd_segment(x, y, 0.32, 0.32, 0.68, 0.68, w), sd_segment(x, y, 0.68, 0.32, 0.32, 0.68, w)))


IMAGES = [
    ("dns.png", 288, 256, draw_dns),
    ("local.png", 256, 256, draw_local),
    ("dot.png", 256, 256, draw_dot),
    ("add.png", 32, 32, draw_add),
    ("edit.png", 32, 32, draw_edit),
    ("del.png", 32, 32, draw_del),
    ("ok.png", 32, 32, draw_ok),
    ("cancel.png", 32, 32, draw_cancel),
]


# The installed desktop icon: the window icon's design on a square, as icon themes want for a fixed size.
DESKTOP_ICON = ("brellum.png", 256, 256, draw_dns)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    res = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "ui", "res")
    out = os.path.join(res, "images")
    os.makedirs(out, exist_ok=True)
    for folder, (name, w, h, draw) in [(out, i) for i in IMAGES] + [(res, DESKTOP_ICON)]:
        cv = Canvas(w, h)
        draw(cv)
        write_png(os.path.join(folder, name), w, h, cv.rgba())
        print(f"{os.path.relpath(os.path.join(folder, name), res)}: {w} x {h}")


if __name__ == "__main__":
    main()
