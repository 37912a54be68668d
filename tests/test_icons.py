"""The embedded icons and the painted curves icon of the shared glue
(tvx::embedded_icon, tvx::painted_curves_icon), through the test module."""

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest
from PySide6.QtCore import QSize
from PySide6.QtGui import QIcon, QImage

from tvx_testing import EMBEDDED_ICON_SIZES, glue_probe_module

glue_probe = glue_probe_module()

ROOT = Path(__file__).resolve().parent.parent

SIZES = EMBEDDED_ICON_SIZES

WHITE = (255, 255, 255)
TRANSPARENT = None

# name -> [(x, y), expected]: an opaque pixel of exactly that colour, or a
# fully transparent one. The points tell apart the pictures of each pair
# (panes stacked or side by side, arrows right or down, bars filled or
# outlined, arrow heads in the corners or at the centre).
PIXELS = {
    "windowIcon": [((30, 8), (228, 224, 250)), ((30, 2), (128, 128, 128)), ((8, 40), (91, 155, 213))],
    "hlayout": [((24, 14), (52, 101, 164)), ((24, 34), (52, 101, 164)), ((14, 24), WHITE), ((4, 24), WHITE)],
    "vlayout": [((14, 24), (52, 101, 164)), ((34, 24), (52, 101, 164)), ((24, 14), WHITE), ((24, 4), WHITE)],
    "fast": [((20, 26), (18, 118, 34)), ((16, 30), TRANSPARENT)],
    "slow": [((16, 30), (18, 118, 34)), ((20, 26), TRANSPARENT)],
    "normalSize": [((6, 24), (36, 146, 255)), ((24, 24), WHITE), ((40, 8), (36, 146, 255))],
    "reset": [((24, 16), WHITE), ((16, 24), WHITE), ((8, 11), (36, 185, 204)), ((16, 16), (36, 185, 204))],
    "OFF": [((16, 16), (244, 67, 54)), ((16, 3), (0, 0, 0))],
    "ON": [((16, 16), (76, 175, 80)), ((16, 3), (0, 0, 0))],
    "run": [((24, 9), (225, 179, 22)), ((24, 39), (225, 179, 22)), ((24, 24), TRANSPARENT)],
    "run-disabled": [((24, 9), (112, 89, 11)), ((24, 39), (112, 89, 11)), ((24, 24), TRANSPARENT)],
    "transpose-on": [((30, 8), (42, 165, 227)), ((8, 30), (42, 165, 227))],
    "transpose-off": [((30, 5), (42, 165, 227)), ((30, 8), TRANSPARENT), ((8, 30), TRANSPARENT)],
    "expand": [((41, 10), (5, 147, 255)), ((6, 37), (5, 147, 255)), ((29, 11), TRANSPARENT)],
    "collapse": [((29, 11), (5, 147, 255)), ((18, 37), (5, 147, 255)), ((41, 10), TRANSPARENT)],
}


def picture(icon, size):
    return icon.pixmap(QSize(size, size)).toImage()


def rgb(image: QImage, x, y):
    c = image.pixelColor(x, y)
    return (c.red(), c.green(), c.blue()), c.alpha()


def corners(image: QImage):
    w, h = image.width(), image.height()
    return [(0, 0), (w - 1, 0), (0, h - 1), (w - 1, h - 1)]


def test_pixel_table_covers_every_name():
    assert set(PIXELS) == set(SIZES)


@pytest.mark.parametrize("name", list(SIZES))
def test_embedded_icon_size_and_transparent_corners(qapp, name):
    size = SIZES[name]
    icon = glue_probe.embedded_icon(name)
    assert isinstance(icon, QIcon)
    assert icon.availableSizes() == [QSize(size, size)]
    image = picture(icon, size)
    assert (image.width(), image.height()) == (size, size)
    assert image.hasAlphaChannel()
    for x, y in corners(image):
        assert rgb(image, x, y)[1] == 0, (x, y)


@pytest.mark.parametrize("name", list(SIZES))
def test_embedded_icon_key_pixels(qapp, name):
    image = picture(glue_probe.embedded_icon(name), SIZES[name])
    for (x, y), expected in PIXELS[name]:
        colour, alpha = rgb(image, x, y)
        if expected is TRANSPARENT:
            assert alpha == 0, (x, y, colour, alpha)
        else:
            assert (colour, alpha) == (expected, 255), (x, y)


def test_embedded_pictures_differ(qapp):
    images = [picture(glue_probe.embedded_icon(n), s) for n, s in SIZES.items()]
    for i, a in enumerate(images):
        for b in images[i + 1:]:
            assert a != b


@pytest.mark.parametrize("name", ["On", "on", "Reset", "off", "WindowIcon", "curves", "curves-on", "curves-off",
                                  "", " ON", "ON ", "run-disabled\0"])
def test_unknown_names_give_none(qapp, name):
    assert glue_probe.embedded_icon(name) is None


@pytest.mark.parametrize("value", [None, b"ON", 1])
def test_name_must_be_text(qapp, value):
    with pytest.raises(TypeError, match="iconName"):
        glue_probe.embedded_icon(value)


@pytest.mark.parametrize("name", ["fast", "OFF"])
def test_each_call_gives_a_new_icon_with_the_same_picture(qapp, name):
    a, b = glue_probe.embedded_icon(name), glue_probe.embedded_icon(name)
    assert a is not b
    assert a.cacheKey() != b.cacheKey()
    assert picture(a, SIZES[name]) == picture(b, SIZES[name])


# ----------------------------------------------------------- curves icon --


def is_red(colour, alpha):
    r, g, b = colour
    return alpha > 200 and r > 180 and g < 130 and b < 130


def near(pixel, colour, tolerance=12):
    """An opaque pixel of about that colour: antialiasing may tint it a little."""
    (r, g, b), alpha = pixel
    return alpha > 240 and max(abs(r - colour[0]), abs(g - colour[1]), abs(b - colour[2])) <= tolerance


def opaque_colours(image):
    return {rgb(image, x, y) for y in range(image.height()) for x in range(image.width())}


@pytest.mark.parametrize("on, stroke", [(True, (90, 200, 255)), (False, (150, 150, 150))])
def test_curves_icon_strokes(qapp, on, stroke):
    icon = glue_probe.painted_curves_icon(on)
    assert icon.availableSizes() == [QSize(22, 22)]
    image = picture(icon, 22)
    for x, y in corners(image) + [(11, 0), (0, 11), (21, 11), (11, 21)]:
        assert rgb(image, x, y)[1] == 0, (x, y)
    # Each of the three strokes crosses the middle column at its baseline.
    for y in (6, 15):
        assert near(rgb(image, 11, y), stroke), rgb(image, 11, y)
    # The strokes bulge up in their first half and down in their second.
    def centre_row(x):
        weights = [(y, rgb(image, x, y)[1]) for y in range(8, 14)]
        return sum(y * w for y, w in weights) / sum(w for _, w in weights)
    assert centre_row(6) < 10.5 < centre_row(15)
    reds = [c for c in opaque_colours(image) if is_red(*c)]
    assert bool(reds) == (not on)
    # Antialiased: the stroke edges are partly covered.
    assert any(0 < alpha < 255 for _, alpha in opaque_colours(image))


def test_curves_off_diagonal_lies_over_the_strokes(qapp):
    image = picture(glue_probe.painted_curves_icon(False), 22)
    # Where the diagonal crosses the middle stroke, its red is on top.
    assert near(rgb(image, 10, 11), (220, 80, 80)), rgb(image, 10, 11)
    # The diagonal runs from the lower left to the upper right.
    assert is_red(*rgb(image, 5, 16)) and is_red(*rgb(image, 16, 5))
    assert not is_red(*rgb(image, 5, 5)) and not is_red(*rgb(image, 16, 16))


def test_curves_icon_is_painted_anew_at_each_call(qapp):
    a, b = glue_probe.painted_curves_icon(True), glue_probe.painted_curves_icon(True)
    assert a is not b
    assert picture(a, 22) == picture(b, 22)
    assert picture(a, 22) != picture(glue_probe.painted_curves_icon(False), 22)


# ------------------------------------------------------------- generator --


GENERATOR_CHECK = """
import base64, re, sys
sys.path.insert(0, {scripts!r})
import make_icons as mk
from PySide6.QtGui import QGuiApplication, QImage
app = QGuiApplication.instance() or QGuiApplication([])
first = [mk.render(size, draw) for _, size, draw in mk.ICONS]
second = [mk.render(size, draw) for _, size, draw in mk.ICONS]
assert [a == b for a, b in zip(first, second)] == [True] * len(first)
committed = {{name: "".join(re.findall(r'"([^"]*)"', body)) for name, body in
             re.findall(r'^\\{{"([^"]*)",((?:\\s*"[^"]*")+)\\s*\\}}', open({include!r}).read(), re.M)}}
assert list(committed) == [name for name, _, _ in mk.ICONS], list(committed)
for (name, size, _), drawn in zip(mk.ICONS, first):
    image = QImage.fromData(base64.b64decode(committed[name]), "PNG")
    image = image.convertToFormat(QImage.Format.Format_ARGB32)
    drawn = drawn.convertToFormat(QImage.Format.Format_ARGB32)
    assert (image.width(), image.height()) == (drawn.width(), drawn.height()) == (size, size), name
    a = [image.pixelColor(x, y) for y in range(size) for x in range(size)]
    b = [drawn.pixelColor(x, y) for y in range(size) for x in range(size)]
    diff = [max(abs(p.red() - q.red()), abs(p.green() - q.green()), abs(p.blue() - q.blue()), abs(p.alpha() - q.alpha()))
            for p, q in zip(a, b)]
    # Antialiased edges differ a little between CPUs and Qt's raster paths;
    # the pictures themselves must not.
    assert sum(d > 48 for d in diff) <= size * size // 50, (name, sorted(diff)[-10:])
    assert sum(diff) / len(diff) < 4, name
print("OK")
"""


def test_generator_draws_stable_pictures_like_the_committed_include():
    """The generator draws each icon the same twice in one run, and what it
    draws matches the committed pictures up to antialiasing noise."""
    include = ROOT / "src" / "common" / "icon_data.inc"
    code = GENERATOR_CHECK.format(scripts=str(ROOT / "scripts"), include=str(include))
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=100,
                          env={**os.environ, "QT_QPA_PLATFORM": "offscreen"})
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "OK"


def test_generator_writes_an_include_of_every_icon(tmp_path):
    out = tmp_path / "icon_data.inc"
    subprocess.run([sys.executable, str(ROOT / "scripts" / "make_icons.py"), "--output", str(out)],
                   check=True, timeout=120, env={**os.environ, "QT_QPA_PLATFORM": "offscreen"})
    for text in (out.read_text(), (ROOT / "src" / "common" / "icon_data.inc").read_text()):
        assert re.findall(r'^\{"([^"]*)",', text, re.M) == list(SIZES)
        assert max(len(line) for line in text.splitlines()) <= 100


def test_embedded_icons_are_drawn(qapp):
    """Every embedded picture decodes and is neither empty nor one flat colour."""
    for name, size in SIZES.items():
        image = picture(glue_probe.embedded_icon(name), size)
        colours = {image.pixel(x, y) for y in range(size) for x in range(size)}
        opaque = sum(image.pixelColor(x, y).alpha() > 200 for y in range(size) for x in range(size))
        assert len(colours) > 3 and opaque > size, name
