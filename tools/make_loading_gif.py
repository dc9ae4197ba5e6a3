#!/usr/bin/python3
"""Draws the client's loading spinner, app/Resources/loading.gif (run again after a change).

Twelve dots on a ring, each a shade lighter than the one ahead of it; every
frame turns the shades one dot on. Transparent background, each frame cleared
before the next (disposal 2), 8 hundredths a frame, looping forever.
"""
import math
import os
import sys
from PIL import Image, ImageDraw

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "app", "Resources", "loading.gif")
SIDE = 48
DOTS = 12
RING = 17        # radius of the ring the dots sit on
DOT = 3.5        # radius of a dot
DELAY_MS = 80
ACCENT = (222, 72, 52)
TRANSPARENT = 0  # palette index left transparent


def palette():
    """Index 0 transparent (white), 1..DOTS the accent faded towards white."""
    colours = [(255, 255, 255)]
    for shade in range(DOTS):
        keep = 1.0 - shade / DOTS * 0.85
        colours.append(tuple(round(c * keep + 255 * (1 - keep)) for c in ACCENT))
    flat = [v for c in colours for v in c]
    return flat


def frame(step, flat_palette):
    img = Image.new("P", (SIDE, SIDE), TRANSPARENT)
    img.putpalette(flat_palette)
    draw = ImageDraw.Draw(img)
    centre = SIDE / 2
    for dot in range(DOTS):
        angle = 2 * math.pi * dot / DOTS - math.pi / 2
        x, y = centre + RING * math.cos(angle), centre + RING * math.sin(angle)
        shade = (step - dot) % DOTS
        draw.ellipse([x - DOT, y - DOT, x + DOT, y + DOT], fill=1 + shade)
    return img


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else OUT
    flat = palette()
    frames = [frame(step, flat) for step in range(DOTS)]
    frames[0].save(out, "GIF", save_all=True, append_images=frames[1:], duration=DELAY_MS, loop=0,
                   disposal=2, transparency=TRANSPARENT, optimize=False)


if __name__ == "__main__":
    main()
