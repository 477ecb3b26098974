#!/usr/bin/env python3
"""Writes the product's icon group (IDR_MAINFRAME) as an .ico file: 13 images of one drawn tile,
48, 32, 24 and 16 pixels at 8 and at 24 bits per pixel, and 256, 48, 32, 24 and 16 pixels at 32 bits
per pixel (the 256-pixel image as PNG, as Windows expects it). Drawn here, so that no binary image
lives in the repository.

Usage: ProductIcon.py OUTPUT.ico
"""
import struct
import sys
import zlib

BACKGROUND = (0x1F, 0x5C, 0x73)  # deep teal
FOREGROUND = (0xF2, 0xF5, 0xF7)  # near white
EDGE = (0x12, 0x3A, 0x49)


def pixel(x, y, size):
    """RGBA of one pixel of the tile: a rounded square with a letter T."""
    u = (x + 0.5) / size
    v = (y + 0.5) / size
    radius = 0.18
    margin = 0.04
    # Rounded square: distance to the inner rectangle.
    dx = max(margin + radius - u, 0.0, u - (1 - margin - radius))
    dy = max(margin + radius - v, 0.0, v - (1 - margin - radius))
    d = (dx * dx + dy * dy) ** 0.5
    if d > radius:
        return (0, 0, 0, 0)
    if d > radius - 0.05:
        return EDGE + (255,)
    bar = 0.22 <= v <= 0.36 and 0.2 <= u <= 0.8
    stem = 0.36 <= v <= 0.8 and 0.43 <= u <= 0.57
    return (FOREGROUND if bar or stem else BACKGROUND) + (255,)


def rows(size):
    """Pixel rows, top to bottom."""
    return [[pixel(x, y, size) for x in range(size)] for y in range(size)]


def and_mask(image, size):
    stride = ((size + 31) // 32) * 4
    out = bytearray()
    for row in reversed(image):
        bits = bytearray(stride)
        for x, p in enumerate(row):
            if p[3] < 128:
                bits[x // 8] |= 0x80 >> (x % 8)
        out += bits
    return bytes(out)


def dib(size, bpp):
    image = rows(size)
    palette = b""
    if bpp == 8:
        colours = [(0, 0, 0), BACKGROUND, FOREGROUND, EDGE]
        palette = b"".join(struct.pack("<BBBB", b, g, r, 0) for r, g, b in colours)
        palette += b"\0" * (4 * (256 - len(colours)))
    stride = ((size * bpp + 31) // 32) * 4
    pixels = bytearray()
    for row in reversed(image):
        line = bytearray()
        for r, g, b, a in row:
            if bpp == 8:
                line.append(0 if a < 128 else colours.index((r, g, b)))
            elif bpp == 24:
                line += bytes((b, g, r) if a >= 128 else (0, 0, 0))
            else:
                line += bytes((b, g, r, a))
        line += b"\0" * (stride - len(line))
        pixels += line
    mask = and_mask(image, size)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, bpp, 0, len(pixels) + len(mask), 0, 0,
                         256 if bpp == 8 else 0, 0)
    return header + palette + bytes(pixels) + mask


def png(size):
    raw = bytearray()
    for row in rows(size):
        raw.append(0)
        for p in row:
            raw += bytes(p)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))


def main():
    images = [(s, 8) for s in (48, 32, 24, 16)] + [(s, 24) for s in (48, 32, 24, 16)] + \
             [(s, 32) for s in (256, 48, 32, 24, 16)]
    blobs = [png(s) if s == 256 else dib(s, bpp) for s, bpp in images]
    offset = 6 + 16 * len(images)
    out = bytearray(struct.pack("<HHH", 0, 1, len(images)))
    for (size, bpp), blob in zip(images, blobs):
        dim = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, bpp, len(blob), offset)
        offset += len(blob)
    for blob in blobs:
        out += blob
    with open(sys.argv[1], "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
