#!/usr/bin/env python3
"""Renders the console's application icon from the shapes below into a .ico
with every image the program ships: 16, 24, 32 and 48 pixels at 4 and 8 bits
per pixel, and 16, 24, 32, 48 and 256 pixels at 32 bits (256 as PNG).

The artwork is the shapes list: a gate (two posts, two rails) on a round
badge, with an amber light for the process held at the gate. Standard
library only, so the build needs nothing beyond python3.
"""
import struct
import sys
import zlib

# (kind, parameters, RGB) in painting order, on a unit square.
BADGE = (0x1F, 0x4E, 0x8C)
RIM = (0x0E, 0x2A, 0x52)
GATE = (0xF4, 0xF6, 0xFA)
LIGHT = (0xF2, 0xA9, 0x00)
SHAPES = [
    ("circle", (0.5, 0.5, 0.48), RIM),
    ("circle", (0.5, 0.5, 0.43), BADGE),
    ("rect", (0.25, 0.22, 0.35, 0.80), GATE),
    ("rect", (0.65, 0.22, 0.75, 0.80), GATE),
    ("rect", (0.25, 0.34, 0.75, 0.42), GATE),
    ("rect", (0.25, 0.60, 0.75, 0.68), GATE),
    ("circle", (0.5, 0.51, 0.075), LIGHT),
]

SUPERSAMPLE = 4


def inside(kind, p, x, y):
    if kind == "circle":
        cx, cy, r = p
        return (x - cx) ** 2 + (y - cy) ** 2 <= r * r
    x0, y0, x1, y1 = p
    return x0 <= x <= x1 and y0 <= y <= y1


def render(size):
    """Rows top-down of (r, g, b, a), antialiased by supersampling."""
    rows = []
    n = SUPERSAMPLE
    for py in range(size):
        row = []
        for px in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(n):
                for sx in range(n):
                    x = (px + (sx + 0.5) / n) / size
                    y = (py + (sy + 0.5) / n) / size
                    colour = None
                    for kind, p, rgb in SHAPES:
                        if inside(kind, p, x, y):
                            colour = rgb
                    if colour is not None:
                        acc[0] += colour[0]
                        acc[1] += colour[1]
                        acc[2] += colour[2]
                        acc[3] += 1
            covered = acc[3]
            if covered:
                row.append((round(acc[0] / covered), round(acc[1] / covered), round(acc[2] / covered),
                            round(255 * covered / (n * n))))
            else:
                row.append((0, 0, 0, 0))
        rows.append(row)
    return rows


VGA16 = [(0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0), (0, 0, 128), (128, 0, 128), (0, 128, 128),
         (192, 192, 192), (128, 128, 128), (255, 0, 0), (0, 255, 0), (255, 255, 0), (0, 0, 255), (255, 0, 255),
         (0, 255, 255), (255, 255, 255)]


def palette256():
    cube = [(r * 51, g * 51, b * 51) for r in range(6) for g in range(6) for b in range(6)]
    greys = [(v, v, v) for v in range(8, 248, 6)][:256 - len(cube)]
    pal = cube + greys
    return pal + [(0, 0, 0)] * (256 - len(pal))


def nearest(pal, rgb):
    return min(range(len(pal)), key=lambda i: sum((a - b) ** 2 for a, b in zip(pal[i], rgb)))


def and_mask(rows, size):
    stride = ((size + 31) // 32) * 4
    out = bytearray()
    for row in reversed(rows):
        bits = bytearray(stride)
        for x, (_, _, _, a) in enumerate(row):
            if a < 128:
                bits[x // 8] |= 0x80 >> (x % 8)
        out += bits
    return bytes(out)


def bmp_image(rows, size, bpp):
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, bpp, 0, 0, 0, 0,
                         {4: 16, 8: 256}.get(bpp, 0), 0)
    body = bytearray()
    if bpp == 32:
        for row in reversed(rows):
            for r, g, b, a in row:
                body += bytes((b, g, r, a))
        pal = b""
    else:
        colours = VGA16 if bpp == 4 else palette256()
        pal = b"".join(bytes((b, g, r, 0)) for r, g, b in colours)
        stride = ((size * bpp + 31) // 32) * 4
        for row in reversed(rows):
            line = bytearray(stride)
            for x, (r, g, b, a) in enumerate(row):
                index = nearest(colours, (r, g, b)) if a >= 128 else 0
                if bpp == 8:
                    line[x] = index
                else:
                    line[x // 2] |= index << (4 if x % 2 == 0 else 0)
            body += line
    return header + pal + bytes(body) + and_mask(rows, size)


def png_image(rows, size):
    def chunk(tag, data):
        return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF)
    raw = b"".join(b"\x00" + b"".join(bytes(px) for px in row) for row in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


IMAGES = [(s, 4) for s in (16, 24, 32, 48)] + [(s, 8) for s in (16, 24, 32, 48)] + \
         [(s, 32) for s in (16, 24, 32, 48, 256)]


def main(path):
    cache = {}
    blobs = []
    for size, bpp in IMAGES:
        rows = cache.setdefault(size, render(size))
        blobs.append(png_image(rows, size) if size == 256 else bmp_image(rows, size, bpp))
    out = struct.pack("<HHH", 0, 1, len(IMAGES))
    offset = 6 + 16 * len(IMAGES)
    for (size, bpp), blob in zip(IMAGES, blobs):
        dim = 0 if size == 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 16 if bpp == 4 else 0, 0, 1, bpp, len(blob), offset)
        offset += len(blob)
    out += b"".join(blobs)
    with open(path, "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main(sys.argv[1])
