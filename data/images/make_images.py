#!/usr/bin/env python3
"""Writes the title-bar images of the web administration (GIF, no library
needed). Run from anywhere; the images land in english/ beside this file.

Each image is a dark bar with its title in light capitals from a 5x7 pixel
font. The sizes are those the pages' image tags give. The GIF is written
with 8-bit codes and a clear code every 100 pixels, so no real LZW
compression is needed and every byte is one pixel."""
import os
import struct

FONT = {
    "A": ["01110", "10001", "10001", "11111", "10001", "10001", "10001"],
    "C": ["01110", "10001", "10000", "10000", "10000", "10001", "01110"],
    "D": ["11110", "10001", "10001", "10001", "10001", "10001", "11110"],
    "E": ["11111", "10000", "10000", "11110", "10000", "10000", "11111"],
    "G": ["01110", "10001", "10000", "10111", "10001", "10001", "01111"],
    "I": ["01110", "00100", "00100", "00100", "00100", "00100", "01110"],
    "L": ["10000", "10000", "10000", "10000", "10000", "10000", "11111"],
    "M": ["10001", "11011", "10101", "10101", "10001", "10001", "10001"],
    "N": ["10001", "11001", "10101", "10011", "10001", "10001", "10001"],
    "O": ["01110", "10001", "10001", "10001", "10001", "10001", "01110"],
    "P": ["11110", "10001", "10001", "11110", "10000", "10000", "10000"],
    "R": ["11110", "10001", "10001", "11110", "10100", "10010", "10001"],
    "S": ["01111", "10000", "10000", "01110", "00001", "00001", "11110"],
    "T": ["11111", "00100", "00100", "00100", "00100", "00100", "00100"],
    "U": ["10001", "10001", "10001", "10001", "10001", "10001", "01110"],
    "Y": ["10001", "10001", "01010", "00100", "00100", "00100", "00100"],
    "Z": ["11111", "00001", "00010", "00100", "01000", "10000", "11111"],
    " ": ["00000"] * 7,
}

# Palette: 0 bar, 1 text, 2 edge line.
PALETTE = [(0x00, 0x00, 0x7F), (0xFF, 0xFF, 0xFF), (0x66, 0x99, 0xCC)]


def render(width, height, title, scale):
    pixels = [[0] * width for _ in range(height)]
    for x in range(width):
        pixels[height - 1][x] = 2
        pixels[height - 2][x] = 2
    text_width = len(title) * 6 * scale - scale
    left = max(2, (width - text_width) // 2)
    top = max(1, (height - 2 - 7 * scale) // 2)
    for i, letter in enumerate(title):
        for row, bits in enumerate(FONT[letter]):
            for col, bit in enumerate(bits):
                if bit != "1":
                    continue
                for dy in range(scale):
                    for dx in range(scale):
                        x = left + (i * 6 + col) * scale + dx
                        y = top + row * scale + dy
                        if 0 <= x < width and 0 <= y < height:
                            pixels[y][x] = 1
    return pixels


def gif(width, height, pixels):
    out = bytearray(b"GIF89a")
    # Logical screen with a global table of 128 colours (2^(6+1)).
    out += struct.pack("<HHBBB", width, height, 0x80 | 0x06, 0, 0)
    table = PALETTE + [(0, 0, 0)] * (128 - len(PALETTE))
    for r, g, b in table:
        out += bytes((r, g, b))
    out += b"," + struct.pack("<HHHHB", 0, 0, width, height, 0)
    out += bytes((7,))  # minimum code size: codes start 8 bits wide
    clear, end = 128, 129
    codes = bytearray()
    flat = [p for row in pixels for p in row]
    for i in range(0, len(flat), 100):
        codes.append(clear)
        codes += bytes(flat[i:i + 100])
    codes.append(end)
    for i in range(0, len(codes), 255):
        block = codes[i:i + 255]
        out += bytes((len(block),)) + block
    out += b"\x00;"
    return bytes(out)


IMAGES = [
    ("clientbar.gif", 116, 28, "CLIENTS", 2),
    ("dictbar.gif", 202, 28, "DICTIONARIES", 2),
    ("castbar.gif", 91, 28, "GROUPS", 2),
    ("listbar.gif", 76, 28, "LISTS", 2),
    ("systembar.gif", 140, 28, "SYSTEM", 2),
    ("userbar.gif", 95, 28, "USERS", 2),
    ("mailvorn.gif", 180, 56, "ZELORM", 4),
]

if __name__ == "__main__":
    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "english")
    os.makedirs(here, exist_ok=True)
    for name, width, height, title, scale in IMAGES:
        with open(os.path.join(here, name), "wb") as f:
            f.write(gif(width, height, render(width, height, title, scale)))
