#!/usr/bin/python3
"""Draws the client's bundle pictures into app/Resources (run again after a change)."""
import math
import os
from PIL import Image, ImageDraw

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "app", "Resources")
GREY = (248, 248, 248)
ACCENT = (222, 72, 52)


def save(img, name):
    img.save(os.path.join(OUT, name), optimize=True)


def arrow(size, colour):
    img = Image.new("RGBA", (size, size), (0, 0, 0, 0))
    d = ImageDraw.Draw(img)
    s = size
    d.line([(s * 0.65, s * 0.15), (s * 0.3, s * 0.5), (s * 0.65, s * 0.85)], fill=colour, width=max(2, s // 8))
    return img


def menu(size, colour):
    img = Image.new("RGBA", (size, size), (0, 0, 0, 0))
    d = ImageDraw.Draw(img)
    for i in range(3):
        y = size * (0.25 + 0.25 * i)
        d.line([(size * 0.15, y), (size * 0.85, y)], fill=colour, width=max(2, size // 10))
    return img


def blue_arrow(scale):
    """The pull-to-refresh header's arrow: a blue shaft and head pointing down."""
    w, h = 23 * scale, 60 * scale
    img = Image.new("RGBA", (w, h), (0, 0, 0, 0))
    d = ImageDraw.Draw(img)
    blue = (70, 110, 180, 255)
    d.rectangle([w * 0.4, h * 0.05, w * 0.6, h * 0.7], fill=blue)
    d.polygon([(0, h * 0.65), (w - 1, h * 0.65), (w / 2, h - 1)], fill=blue)
    return img


def load_error():
    img = Image.new("RGBA", (240, 200), (235, 235, 235, 255))
    d = ImageDraw.Draw(img)
    d.ellipse([60, 40, 180, 140], outline=(160, 160, 160), width=6)
    d.line([(90, 70), (150, 110)], fill=(160, 160, 160), width=6)
    d.line([(150, 70), (90, 110)], fill=(160, 160, 160), width=6)
    d.rectangle([50, 160, 190, 172], fill=(190, 190, 190))
    return img


def entrance(w, h):
    img = Image.new("RGB", (w, h), ACCENT)
    d = ImageDraw.Draw(img)
    d.rectangle([0, int(h * 0.62), w, h], fill=(250, 235, 230))
    r = w // 5
    d.ellipse([w // 2 - r, int(h * 0.3) - r, w // 2 + r, int(h * 0.3) + r], fill=(255, 255, 255))
    return img


def button(w, h, fill, text_fill):
    img = Image.new("RGB", (w, h), fill)
    d = ImageDraw.Draw(img)
    d.rectangle([w * 0.3, h * 0.4, w * 0.7, h * 0.6], fill=text_fill)
    return img


def tile(colour):
    img = Image.new("RGB", (213, 240), GREY)
    d = ImageDraw.Draw(img)
    d.ellipse([56, 50, 156, 150], fill=colour)
    d.rectangle([56, 180, 156, 196], fill=(122, 122, 122))
    return img


def share_target(size, colour, mark):
    """A share target's picture: a coloured disc with a white mark."""
    img = Image.new("RGBA", (size, size), (0, 0, 0, 0))
    d = ImageDraw.Draw(img)
    s = size
    d.ellipse([0, 0, s - 1, s - 1], fill=colour)
    w = max(2, s // 12)
    white = (255, 255, 255, 255)
    if mark == "bubble":
        d.ellipse([s * 0.22, s * 0.25, s * 0.78, s * 0.68], fill=white)
        d.polygon([(s * 0.32, s * 0.6), (s * 0.28, s * 0.8), (s * 0.48, s * 0.66)], fill=white)
    elif mark == "ring":
        d.ellipse([s * 0.25, s * 0.25, s * 0.75, s * 0.75], outline=white, width=w)
        d.ellipse([s * 0.42, s * 0.42, s * 0.58, s * 0.58], fill=white)
    elif mark == "person":
        d.ellipse([s * 0.38, s * 0.2, s * 0.62, s * 0.44], fill=white)
        d.pieslice([s * 0.25, s * 0.5, s * 0.75, s * 0.95], 180, 360, fill=white)
    elif mark == "star":
        pts = []
        for i in range(10):
            r = s * (0.3 if i % 2 == 0 else 0.13)
            a = math.pi / 2 + i * math.pi / 5
            pts.append((s / 2 + r * math.cos(a), s / 2 - r * math.sin(a)))
        d.polygon(pts, fill=white)
    elif mark == "wing":
        d.polygon([(s * 0.2, s * 0.62), (s * 0.8, s * 0.3), (s * 0.55, s * 0.72)], fill=white)
        d.ellipse([s * 0.6, s * 0.24, s * 0.74, s * 0.38], fill=white)
    elif mark == "link":
        d.rounded_rectangle([s * 0.2, s * 0.38, s * 0.55, s * 0.62], radius=s * 0.12, outline=white, width=w)
        d.rounded_rectangle([s * 0.45, s * 0.38, s * 0.8, s * 0.62], radius=s * 0.12, outline=white, width=w)
    return img


SHARE_TARGETS = [
    ("share_platform_pigeon", (46, 170, 80, 255), "bubble"),
    ("share_platform_pigeontimeline", (46, 170, 80, 255), "ring"),
    ("share_platform_otterfriends", (40, 130, 220, 255), "person"),
    ("share_platform_otterzone", (240, 180, 30, 255), "star"),
    ("share_platform_finch", (220, 60, 60, 255), "wing"),
    ("share_platform_copy", (140, 140, 140, 255), "link"),
]


def main():
    os.makedirs(OUT, exist_ok=True)
    save(arrow(25, (122, 122, 122, 255)), "back.png")
    save(arrow(50, (122, 122, 122, 255)), "back@2x.png")
    save(menu(25, (122, 122, 122, 255)), "shop_menu.png")
    save(menu(50, (122, 122, 122, 255)), "shop_menu@2x.png")
    save(load_error(), "load-error.png")
    save(blue_arrow(1), "blueArrow.png")
    save(blue_arrow(2), "blueArrow@2x.png")
    for w, h in [(320, 480), (640, 960), (640, 1136), (750, 1334), (1242, 2208)]:
        save(entrance(w, h), "APP首页_%dx%d.png" % (w, h))
    save(button(320, 107, (255, 255, 255), ACCENT), "登录_02.png")
    save(button(320, 107, ACCENT, (255, 255, 255)), "登录_03.png")
    header = Image.new("RGB", (640, 500), ACCENT)
    ImageDraw.Draw(header).ellipse([250, 120, 390, 260], fill=(255, 255, 255))
    save(header, "卖家个人中心_01.png")
    colours = {"个人中心_06": (240, 130, 60), "个人中心_08": (70, 150, 220), "个人中心_12": (90, 180, 90),
               "个人中心_16": (200, 90, 160), "个人中心_18": (230, 190, 50), "config": (120, 120, 120)}
    for name, colour in colours.items():
        save(tile(colour), name + ".png")
    for name, colour, mark in SHARE_TARGETS:
        save(share_target(50, colour, mark), name + ".png")
        save(share_target(100, colour, mark), name + "@2x.png")


if __name__ == "__main__":
    main()
