#!/usr/bin/env python3
"""Writes tessaline-vpn.ico: the window icon's drawing (app_context.cpp) at 16, 32, 48 and 256 pixels."""
import struct
import sys
import zlib


def pixel(x, y, size):
    # Sampled from the 256-pixel drawing at the pixel's centre.
    sx = (x + 0.5) * 256 / size
    sy = (y + 0.5) * 256 / size
    dx, dy = sx - 128, sy - 128
    r2 = dx * dx + dy * dy
    ring = 96 * 96 <= r2 <= 110 * 110
    bar = 80 <= sy < 100 and 78 <= sx < 178
    stem = 100 <= sy < 180 and 118 <= sx < 138
    return (255, 255, 255, 255) if (ring or bar or stem) else (0, 32, 94, 255)


def png(size):
    rows = b"".join(b"\0" + bytes(c for x in range(size) for c in pixel(x, y, size)) for y in range(size))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b"")


def bmp(size):
    # 32-bit BGRA rows bottom-up, then an all-zero AND mask (4-byte aligned rows).
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    rows = b"".join(bytes(c for x in range(size) for c in (lambda p: (p[2], p[1], p[0], p[3]))(pixel(x, y, size)))
                    for y in reversed(range(size)))
    mask = b"\0" * (((size + 31) // 32) * 4 * size)
    return header + rows + mask


images = [bmp(16), bmp(32), bmp(48), png(256)]
sizes = [16, 32, 48, 256]
out = struct.pack("<HHH", 0, 1, len(images))
offset = 6 + 16 * len(images)
for size, data in zip(sizes, images):
    out += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
    offset += len(data)
out += b"".join(images)
with open(sys.argv[1] if len(sys.argv) > 1 else "tessaline-vpn.ico", "wb") as f:
    f.write(out)
