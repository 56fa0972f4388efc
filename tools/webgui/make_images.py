#!/usr/bin/env python3
"""Draws the administration GUI's own images (logos, flags, icons, loading
animations, the header background and the favicon) into webapi/webgui/.
Run once by hand after a change; its outputs are committed:

    python3 tools/webgui/make_images.py [webapi/webgui]
"""

import math
import os
import sys

from image_writers import Canvas, gif_bytes, ico_bytes, jpeg_bytes, png_bytes

# 5x7 capitals: one string of five "#"/"." per row.
FONT = {
    "A": ".###.|#...#|#...#|#####|#...#|#...#|#...#",
    "B": "####.|#...#|#...#|####.|#...#|#...#|####.",
    "E": "#####|#....|#....|####.|#....|#....|#####",
    "F": "#####|#....|#....|####.|#....|#....|#....",
    "G": ".###.|#...#|#....|#.###|#...#|#...#|.###.",
    "I": ".###.|..#..|..#..|..#..|..#..|..#..|.###.",
    "K": "#...#|#..#.|#.#..|##...|#.#..|#..#.|#...#",
    "L": "#....|#....|#....|#....|#....|#....|#####",
    "M": "#...#|##.##|#.#.#|#.#.#|#...#|#...#|#...#",
    "N": "#...#|##..#|#.#.#|#..##|#...#|#...#|#...#",
    "O": ".###.|#...#|#...#|#...#|#...#|#...#|.###.",
    "R": "####.|#...#|#...#|####.|#.#..|#..#.|#...#",
    "S": ".####|#....|#....|.###.|....#|....#|####.",
    "T": "#####|..#..|..#..|..#..|..#..|..#..|..#..",
    "V": "#...#|#...#|#...#|#...#|#...#|.#.#.|..#..",
    "W": "#...#|#...#|#...#|#.#.#|#.#.#|##.##|#...#",
    "X": "#...#|#...#|.#.#.|..#..|.#.#.|#...#|#...#",
    "Z": "#####|....#|...#.|..#..|.#...|#....|#####",
    " ": ".....|.....|.....|.....|.....|.....|.....",
}

WHITE = (255, 255, 255, 255)
CLEAR = (0, 0, 0, 0)
RED = (200, 30, 45, 255)
DARK = (40, 48, 60, 255)
GREY = (150, 150, 150, 255)
LIGHT_GREY = (200, 200, 200, 255)
YELLOW = (240, 190, 30, 255)
GREEN = (40, 150, 60, 255)
BLUE = (30, 90, 170, 255)
NAVY = (1, 33, 105, 255)


def text(canvas, x, y, words, color, scale):
    for ch in words:
        rows = FONT[ch].split("|")
        for ry, row in enumerate(rows):
            for rx, bit in enumerate(row):
                if bit == "#":
                    canvas.rect(x + rx * scale, y + ry * scale, x + (rx + 1) * scale, y + (ry + 1) * scale, color)
        x += 6 * scale
    return x


def text_width(words, scale):
    return len(words) * 6 * scale - scale


def shield(canvas, x, y, size, color):
    """The product mark: a shield with a notch."""
    s = size
    canvas.polygon([(x, y), (x + s, y), (x + s, y + s * 0.55), (x + s / 2, y + s), (x, y + s * 0.55)], color)
    canvas.polygon([(x + s * 0.25, y + s * 0.2), (x + s * 0.75, y + s * 0.2), (x + s / 2, y + s * 0.7)], WHITE)


def logo(name, color, height=48):
    words = name.upper()
    scale = 4 if len(words) <= 8 else 3
    c = Canvas(50 + text_width(words, scale) + 8, height)
    shield(c, 4, 6, 36, color)
    text(c, 50, (height - 7 * scale) // 2, words, color, scale)
    return c


def spinner(size, color, frames=8):
    """Frames of a ring of dots whose bright dot moves round."""
    out = []
    r = size * 0.36
    dot = max(1.5, size * 0.1)
    for f in range(frames):
        c = Canvas(size, size)
        for i in range(frames):
            a = 2 * math.pi * i / frames
            shade = 230 - int(180 * ((i - f) % frames == 0))
            col = color if (i - f) % frames == 0 else (shade, shade, shade, 255)
            c.disc(size / 2 + r * math.cos(a), size / 2 + r * math.sin(a), dot, col)
        out.append(c)
    return out


def flag_at(active):
    c = Canvas(20, 14, WHITE)
    c.rect(0, 0, 20, 5, (237, 41, 57, 255))
    c.rect(0, 9, 20, 14, (237, 41, 57, 255))
    c.frame(0, 0, 20, 14, YELLOW if active else GREY)
    return c


def flag_gb(active):
    c = Canvas(20, 14, NAVY)
    c.line(0, 0, 20, 14, WHITE, 3)
    c.line(0, 14, 20, 0, WHITE, 3)
    c.line(0, 0, 20, 14, (200, 16, 46, 255), 1)
    c.line(0, 14, 20, 0, (200, 16, 46, 255), 1)
    c.rect(8, 0, 12, 14, WHITE)
    c.rect(0, 5, 20, 9, WHITE)
    c.rect(9, 0, 11, 14, (200, 16, 46, 255))
    c.rect(0, 6, 20, 8, (200, 16, 46, 255))
    c.frame(0, 0, 20, 14, YELLOW if active else GREY)
    return c


# Navigation icons (24x24) drawn in one colour.
def nav_save(c, col):
    c.rect(4, 4, 20, 20, col)
    c.rect(7, 4, 17, 10, CLEAR)
    c.rect(13, 5, 16, 9, col)
    c.rect(7, 13, 17, 18, CLEAR)


def nav_undo(c, col):
    c.disc(12, 13, 8, col, 5.5)
    c.rect(4, 13, 12, 22, CLEAR)
    c.polygon([(2, 13), (10, 13), (6, 18)], col)


def nav_logout(c, col):
    c.frame(3, 3, 13, 21, col, 2)
    c.rect(11, 7, 13, 17, CLEAR)
    c.rect(9, 11, 18, 13, col)
    c.polygon([(17, 7), (22, 12), (17, 17)], col)


def nav_monitor(c, col):
    c.frame(2, 4, 22, 17, col, 2)
    c.rect(10, 17, 14, 20, col)
    c.rect(6, 20, 18, 22, col)
    c.line(5, 13, 9, 9, col, 1.5)
    c.line(9, 9, 13, 12, col, 1.5)
    c.line(13, 12, 19, 7, col, 1.5)


def nav_reporting(c, col):
    c.rect(3, 20, 21, 22, col)
    c.rect(4, 12, 8, 20, col)
    c.rect(10, 6, 14, 20, col)
    c.rect(16, 9, 20, 20, col)


def gear(c, cx, cy, r, col):
    for i in range(8):
        a = math.pi * i / 4
        c.line(cx, cy, cx + r * math.cos(a), cy + r * math.sin(a), col, r * 0.45)
    c.disc(cx, cy, r * 0.75, col)
    c.disc(cx, cy, r * 0.3, CLEAR)


def nav_settings(c, col):
    gear(c, 12, 12, 9, col)


def nav_file_transfer(c, col):
    c.polygon([(5, 3), (15, 3), (19, 7), (19, 21), (5, 21)], col)
    c.rect(8, 10, 16, 11, CLEAR)
    c.polygon([(12, 12), (16, 16), (13, 16), (13, 19), (11, 19), (11, 16), (8, 16)], CLEAR)


NAV_COLOURS = {"inverse": WHITE, "red": RED, "grey": GREY, "yellow": YELLOW}
NAV_ICONS = {
    "nav-file-transfer": (nav_file_transfer, ["inverse", "red"]),
    "nav-logout": (nav_logout, ["inverse", "red"]),
    "nav-monitor": (nav_monitor, ["inverse", "red"]),
    "nav-reporting": (nav_reporting, ["inverse", "red"]),
    "nav-save": (nav_save, ["grey", "inverse", "red", "yellow"]),
    "nav-settings": (nav_settings, ["inverse", "red"]),
    "nav-undo": (nav_undo, ["grey", "inverse", "red", "yellow"]),
}


def small(draw):
    c = Canvas(16, 16)
    draw(c)
    return c


def arrow(c, up, col, bar):
    if up:
        c.polygon([(8, 3), (14, 10), (2, 10)], col)
        c.rect(6, 10, 10, 14, col)
        if bar:
            c.rect(2, 1, 14, 3, col)
    else:
        c.polygon([(8, 13), (14, 6), (2, 6)], col)
        c.rect(6, 2, 10, 6, col)
        if bar:
            c.rect(2, 13, 14, 15, col)


def info(c, col):
    c.disc(8, 8, 7.5, col)
    c.rect(7, 7, 9, 13, WHITE)
    c.rect(7, 3, 9, 5, WHITE)


def icons():
    out = {}
    out["collapse.gif"] = small(lambda c: (c.frame(2, 2, 14, 14, GREY), c.rect(5, 7, 11, 9, DARK)))
    out["expand.gif"] = small(lambda c: (c.frame(2, 2, 14, 14, GREY), c.rect(5, 7, 11, 9, DARK),
                                         c.rect(7, 5, 9, 11, DARK)))
    out["enabled.png"] = small(lambda c: (c.disc(8, 8, 7.5, GREEN), c.line(4, 8, 7, 11, WHITE, 2),
                                          c.line(7, 11, 12, 5, WHITE, 2)))
    out["disabled.png"] = small(lambda c: (c.disc(8, 8, 7.5, RED), c.line(5, 5, 11, 11, WHITE, 2),
                                           c.line(11, 5, 5, 11, WHITE, 2)))
    out["info.gif"] = small(lambda c: info(c, BLUE))
    out["info-active.gif"] = small(lambda c: info(c, YELLOW))
    out["msgbox-info.gif"] = small(lambda c: info(c, BLUE))
    out["msgbox-error.gif"] = small(lambda c: (c.disc(8, 8, 7.5, RED), c.rect(7, 3, 9, 10, WHITE),
                                               c.rect(7, 11, 9, 13, WHITE)))
    out["table-top.gif"] = small(lambda c: arrow(c, True, DARK, True))
    out["table-up.gif"] = small(lambda c: arrow(c, True, DARK, False))
    out["table-down.gif"] = small(lambda c: arrow(c, False, DARK, False))
    out["table-bottom.gif"] = small(lambda c: arrow(c, False, DARK, True))
    out["table-delete.gif"] = small(lambda c: (c.line(3, 3, 13, 13, RED, 2.5), c.line(13, 3, 3, 13, RED, 2.5)))
    out["table-edit.gif"] = small(lambda c: (c.line(3, 13, 12, 4, DARK, 3), c.polygon([(2, 14), (3, 11), (5, 13)], DARK)))
    out["table-settings.gif"] = small(lambda c: gear(c, 8, 8, 6, DARK))
    for name, (draw, variants) in NAV_ICONS.items():
        for v in variants:
            c = Canvas(24, 24)
            draw(c, NAV_COLOURS[v])
            out[f"{name}-{v}.png"] = c
    return out


def header_background():
    c = Canvas(960, 64)
    for y in range(64):
        t = y / 63
        col = (int(40 + 30 * t), int(48 + 34 * t), int(60 + 40 * t), 255)
        c.rect(0, y, 960, y + 1, col)
    return c


def spam_control():
    c = Canvas(64, 64)
    c.rect(4, 14, 52, 46, WHITE)
    c.frame(4, 14, 52, 46, DARK, 2)
    c.line(5, 15, 28, 33, DARK, 2)
    c.line(51, 15, 28, 33, DARK, 2)
    shield(c, 36, 30, 26, RED)
    return c


def favicon():
    c = Canvas(32, 32)
    shield(c, 3, 2, 26, RED)
    return c


def write(root, path, data):
    full = os.path.join(root, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "wb") as f:
        f.write(data)


def main(root):
    write(root, "favicon.ico", ico_bytes(favicon()))
    write(root, "images/content/ajax-loader.gif", gif_bytes(spinner(16, DARK)))
    write(root, "images/content/spamControl.png", png_bytes(spam_control()))
    for active in (False, True):
        suffix = "_active" if active else ""
        write(root, f"images/flags/flag-at{suffix}.gif", gif_bytes([flag_at(active)]))
        write(root, f"images/flags/flag-gb{suffix}.gif", gif_bytes([flag_gb(active)]))
    write(root, "images/header/kestrane_logo.png", png_bytes(logo("Kestrane", RED)))
    for edition in ("mail", "web", "wifi"):
        name = "Kestrane " + edition
        write(root, f"images/header/kestrane_{edition}_logo.png", png_bytes(logo(name, RED)))
        write(root, f"images/header/kestrane_{edition}_logo_grau.png", png_bytes(logo(name, GREY)))
    write(root, "images/header/zorvek_logo.png", png_bytes(logo("Zorvek", BLUE)))
    write(root, "images/header/loading.gif", gif_bytes(spinner(32, RED)))
    write(root, "images/header/top.jpg", jpeg_bytes(header_background()))
    for name, canvas in icons().items():
        data = gif_bytes([canvas]) if name.endswith(".gif") else png_bytes(canvas)
        write(root, "images/icons/" + name, data)


if __name__ == "__main__":
    here = os.path.dirname(os.path.abspath(__file__))
    main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "..", "webapi", "webgui"))
