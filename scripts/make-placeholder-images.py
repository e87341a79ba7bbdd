#!/usr/bin/env python3
"""Writes the placeholder images committed with the repository: the 32x32 window icon
(icons/32x32.png, fully opaque RGBA), the same icon drawn at 128x128 and 256x256 (icons/128x128.png,
icons/128x128@2x.png: the About item's icon and the installed desktop icon) and the loading logo of
the placeholder UI (ui/assets/logo-abc123.png). Deterministic: the same bytes on every run."""
import pathlib
import random
import struct
import zlib

ROOT = pathlib.Path(__file__).resolve().parent.parent


def chunk(kind: bytes, data: bytes) -> bytes:
    return (struct.pack(">I", len(data)) + kind + data
            + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))


def png(width: int, height: int, pixel) -> bytes:
    rows = bytearray()
    for y in range(height):
        rows.append(0)  # filter: none
        for x in range(width):
            rows.extend(pixel(x, y))
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b""))


def icon_pixel_factory(size: int):
    # A teal tile with a lighter ring: recognisable at window-icon size. Larger sizes draw the same
    # picture on the 32-pixel grid: the ring from each pixel's centre, the tile's shades by cell.
    scale = 32 / size

    def pixel(x: int, y: int):
        dx, dy = (x + 0.5) * scale - 16, (y + 0.5) * scale - 16
        r2 = dx * dx + dy * dy
        if 64 <= r2 <= 144:
            return (0xE6, 0xF4, 0xF1, 0xFF)
        cx, cy = int(x * scale), int(y * scale)
        return (0x13 + cx, 0x6F + cy, 0x63 + (cx ^ cy), 0xFF)
    return pixel


def logo_pixel_factory():
    rng = random.Random(69)

    def pixel(x: int, y: int):
        # A gradient with grain: stands in for a photographic picture that brotli cannot shrink.
        grain = rng.randrange(64)
        return ((x * 4 + grain) & 0xFF, (y * 4 + grain) & 0xFF, (128 + grain) & 0xFF,
                0xFF if (x + y) % 7 else 0xC0)
    return pixel


for name, size in (("32x32.png", 32), ("128x128.png", 128), ("128x128@2x.png", 256)):
    (ROOT / "icons" / name).write_bytes(png(size, size, icon_pixel_factory(size)))
(ROOT / "ui" / "assets" / "logo-abc123.png").write_bytes(png(64, 64, logo_pixel_factory()))
