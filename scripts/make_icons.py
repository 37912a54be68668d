#!/usr/bin/env python
"""Draws the extension's fifteen small PNG icons and writes them, as Base64
text, into src/common/icon_data.inc.

Every picture is drawn with QPainter on a transparent ARGB32 image with
antialiasing. Letters are drawn as strokes (no font is used), so the output
does not depend on the fonts of the machine and is the same at every run.

    .venv/bin/python scripts/make_icons.py            # writes the include
    .venv/bin/python scripts/make_icons.py --sheet X  # also a contact sheet
"""

from __future__ import annotations

import argparse
import base64
import math
import os
import sys
from pathlib import Path

os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")

from PySide6.QtCore import QBuffer, QByteArray, QIODevice, QPointF, QRectF, Qt  # noqa: E402
from PySide6.QtGui import (  # noqa: E402
    QBrush,
    QColor,
    QGuiApplication,
    QImage,
    QPainter,
    QPainterPath,
    QPen,
    QPolygonF,
)

ROOT = Path(__file__).resolve().parent.parent
OUTPUT = ROOT / "src" / "common" / "icon_data.inc"

WHITE = QColor(255, 255, 255)
BLACK = QColor(0, 0, 0)

# ------------------------------------------------------------------ helpers --


def new_painter(image: QImage) -> QPainter:
    p = QPainter(image)
    p.setRenderHint(QPainter.RenderHint.Antialiasing)
    return p


def stroke_pen(color: QColor, width: float, cap=Qt.PenCapStyle.RoundCap) -> QPen:
    pen = QPen(color, width, Qt.PenStyle.SolidLine, cap, Qt.PenJoinStyle.RoundJoin)
    return pen


def fill_polygon(p: QPainter, color: QColor, points) -> None:
    p.save()
    p.setPen(Qt.PenStyle.NoPen)
    p.setBrush(QBrush(color))
    p.drawPolygon(QPolygonF([QPointF(x, y) for x, y in points]))
    p.restore()


def arrow_head(tip, direction, length, half_width):
    """Corners of a triangle whose tip points along `direction`."""
    dx, dy = direction
    n = math.hypot(dx, dy)
    dx, dy = dx / n, dy / n
    bx, by = tip[0] - dx * length, tip[1] - dy * length
    return [tip, (bx - dy * half_width, by + dx * half_width), (bx + dy * half_width, by - dx * half_width)]


# Stroke letters: each is a function of its box (x, y, w, h) giving a path.


def _poly(*pts):
    def make(x, y, w, h):
        path = QPainterPath()
        path.moveTo(x + pts[0][0] * w, y + pts[0][1] * h)
        for px, py in pts[1:]:
            path.lineTo(x + px * w, y + py * h)
        return path

    return make


def _join(*makers):
    def make(x, y, w, h):
        path = QPainterPath()
        for m in makers:
            path.addPath(m(x, y, w, h))
        return path

    return make


def _letter_o(x, y, w, h):
    path = QPainterPath()
    path.addEllipse(QRectF(x, y, w, h))
    return path


def _letter_c(x, y, w, h):
    path = QPainterPath()
    rect = QRectF(x, y, w, h)
    path.arcMoveTo(rect, 45)
    path.arcTo(rect, 45, 270)
    return path


def _letter_s(x, y, w, h):
    def pt(px, py):
        return QPointF(x + px * w, y + py * h)

    path = QPainterPath()
    path.moveTo(pt(0.95, 0.17))
    path.cubicTo(pt(0.80, -0.04), pt(0.04, -0.06), pt(0.05, 0.26))
    path.cubicTo(pt(0.06, 0.50), pt(0.95, 0.45), pt(0.95, 0.73))
    path.cubicTo(pt(0.95, 1.06), pt(0.15, 1.06), pt(0.03, 0.82))
    return path


LETTERS = {
    "O": _letter_o,
    "C": _letter_c,
    "S": _letter_s,
    "T": _join(_poly((0, 0), (1, 0)), _poly((0.5, 0), (0.5, 1))),
    "F": _join(_poly((1, 0), (0, 0), (0, 1)), _poly((0, 0.48), (0.8, 0.48))),
    "A": _join(_poly((0, 1), (0.5, 0), (1, 1)), _poly((0.2, 0.64), (0.8, 0.64))),
    "L": _poly((0, 0), (0, 1), (1, 1)),
    "W": _poly((0, 0), (0.25, 1), (0.5, 0.3), (0.75, 1), (1, 0)),
}


def draw_word(p: QPainter, word: str, widths, x: float, y: float, h: float, gap: float,
              color: QColor, pen_width: float) -> None:
    p.save()
    p.setPen(stroke_pen(color, pen_width))
    p.setBrush(Qt.BrushStyle.NoBrush)
    for ch, w in zip(word, widths):
        p.drawPath(LETTERS[ch](x, y, w, h))
        x += w + gap
    p.restore()


def word_width(widths, gap):
    return sum(widths) + gap * (len(widths) - 1)


# ------------------------------------------------------------------- icons --

LENS_LAVENDER = QColor(228, 224, 250)
RIM_GREY = QColor(128, 128, 128)
OCT_BLUE = QColor(91, 155, 213)
PANE_BLUE = QColor(52, 101, 164)
SPEED_GREEN = QColor(18, 118, 34)
NORMAL_BLUE = QColor(36, 146, 255)
RESET_CYAN = QColor(36, 185, 204)
OFF_RED = QColor(244, 67, 54)
ON_GREEN = QColor(76, 175, 80)
RUN_AMBER = QColor(225, 179, 22)
RUN_OLIVE = QColor(112, 89, 11)
TRANSPOSE_BLUE = QColor(42, 165, 227)
CORNER_BLUE = QColor(5, 147, 255)


def draw_window_icon(p: QPainter) -> None:
    cx, cy, r = 30.0, 18.0, 15.0
    # Handle from the rim to the lower left corner.
    a = math.radians(135)
    start = (cx - r * math.sin(a) - 1.0, cy + r * math.sin(a) - 1.0)
    p.setPen(stroke_pen(OCT_BLUE, 7.0))
    p.drawLine(QPointF(*start), QPointF(5.0, 43.0))
    # Lens and rim.
    p.setPen(stroke_pen(RIM_GREY, 3.0))
    p.setBrush(QBrush(LENS_LAVENDER))
    p.drawEllipse(QPointF(cx, cy), r, r)
    # OCT across the lens.
    widths = (7.0, 6.0, 6.5)
    gap = 1.4
    draw_word(p, "OCT", widths, cx - word_width(widths, gap) / 2, cy - 4.5, 9.0, gap, OCT_BLUE, 1.8)


def draw_two_panes(p: QPainter, side_by_side: bool) -> None:
    # White backdrop: it makes the frames and the gap between the panes.
    p.setPen(Qt.PenStyle.NoPen)
    p.setBrush(QBrush(WHITE))
    p.drawRoundedRect(QRectF(3, 3, 42, 42), 3, 3)
    p.setBrush(QBrush(PANE_BLUE))
    if side_by_side:
        panes = (QRectF(6, 6, 16, 36), QRectF(26, 6, 16, 36))
    else:
        panes = (QRectF(6, 6, 36, 16), QRectF(6, 26, 36, 16))
    for rect in panes:
        p.drawRect(rect)


def draw_hlayout(p: QPainter) -> None:
    draw_two_panes(p, side_by_side=False)


def draw_vlayout(p: QPainter) -> None:
    draw_two_panes(p, side_by_side=True)


def draw_speed(p: QPainter, word: str, widths, arrows_down: bool) -> None:
    gap = 2.0
    draw_word(p, word, widths, (48 - word_width(widths, gap)) / 2, 3.5, 13.0, gap, SPEED_GREEN, 2.6)
    p.setPen(stroke_pen(SPEED_GREEN, 3.0, Qt.PenCapStyle.FlatCap))
    if arrows_down:
        for x in (16.0, 32.0):
            p.drawLine(QPointF(x, 21.0), QPointF(x, 38.0))
            fill_polygon(p, SPEED_GREEN, arrow_head((x, 46.0), (0, 1), 9.0, 5.5))
    else:
        for y in (26.5, 39.5):
            p.drawLine(QPointF(4.0, y), QPointF(35.0, y))
            fill_polygon(p, SPEED_GREEN, arrow_head((45.0, y), (1, 0), 11.0, 5.5))


def draw_fast(p: QPainter) -> None:
    draw_speed(p, "FAST", (8.0, 9.0, 8.0, 8.5), arrows_down=False)


def draw_slow(p: QPainter) -> None:
    draw_speed(p, "SLOW", (8.0, 7.0, 9.0, 11.0), arrows_down=True)


def draw_normal_size(p: QPainter) -> None:
    p.setPen(Qt.PenStyle.NoPen)
    p.setBrush(QBrush(NORMAL_BLUE))
    p.drawRoundedRect(QRectF(2, 2, 44, 44), 9, 9)
    p.setPen(stroke_pen(WHITE, 4.0, Qt.PenCapStyle.FlatCap))
    p.drawLine(QPointF(17.0, 31.0), QPointF(31.0, 17.0))
    fill_polygon(p, WHITE, [(36, 12), (36, 25), (23, 12)])
    fill_polygon(p, WHITE, [(12, 36), (12, 23), (25, 36)])


def draw_reset(p: QPainter) -> None:
    p.setPen(Qt.PenStyle.NoPen)
    p.setBrush(QBrush(RESET_CYAN))
    p.drawEllipse(QPointF(16, 16), 15.5, 15.5)
    # An arc turning anticlockwise from the left side all the way round to
    # just past the top; the gap is at the upper left.
    c, r = 16.0, 8.5
    rect = QRectF(c - r, c - r, 2 * r, 2 * r)
    start, end = 165.0, 100.0
    path = QPainterPath()
    path.arcMoveTo(rect, start)
    path.arcTo(rect, start, (end - start) % 360)
    p.setPen(stroke_pen(WHITE, 3.0, Qt.PenCapStyle.FlatCap))
    p.setBrush(Qt.BrushStyle.NoBrush)
    p.drawPath(path)
    a = math.radians(end)
    base = (c + r * math.cos(a), c - r * math.sin(a))
    direction = (-math.sin(a), -math.cos(a))  # anticlockwise tangent on screen
    tip = (base[0] + direction[0] * 6.0, base[1] + direction[1] * 6.0)
    fill_polygon(p, WHITE, arrow_head(tip, direction, 6.0, 4.5))


def draw_switch(p: QPainter, color: QColor) -> None:
    p.setPen(Qt.PenStyle.NoPen)
    p.setBrush(QBrush(BLACK))
    p.drawEllipse(QPointF(16, 16), 15.0, 15.0)
    p.setBrush(QBrush(color))
    p.drawEllipse(QPointF(16, 16), 10.0, 10.0)


def draw_off(p: QPainter) -> None:
    draw_switch(p, OFF_RED)


def draw_on(p: QPainter) -> None:
    draw_switch(p, ON_GREEN)


def draw_cycle(p: QPainter, color: QColor) -> None:
    c, r = 24.0, 15.0
    rect = QRectF(c - r, c - r, 2 * r, 2 * r)
    p.setBrush(Qt.BrushStyle.NoBrush)
    p.setPen(stroke_pen(color, 6.0, Qt.PenCapStyle.FlatCap))
    for start in (180.0, 0.0):
        end = start - 125.0  # clockwise on screen
        path = QPainterPath()
        path.arcMoveTo(rect, start)
        path.arcTo(rect, start, end - start)
        p.drawPath(path)
        a = math.radians(end)
        base = (c + r * math.cos(a), c - r * math.sin(a))
        direction = (math.sin(a), math.cos(a))  # clockwise tangent on screen
        tip = (base[0] + direction[0] * 9.0, base[1] + direction[1] * 9.0)
        fill_polygon(p, color, arrow_head(tip, direction, 9.0, 7.5))


def draw_run(p: QPainter) -> None:
    draw_cycle(p, RUN_AMBER)


def draw_run_disabled(p: QPainter) -> None:
    draw_cycle(p, RUN_OLIVE)


def draw_transpose(p: QPainter, filled: bool) -> None:
    top_bar = QRectF(17, 4, 27, 9)
    left_bar = QRectF(4, 17, 9, 27)
    if filled:
        p.setPen(Qt.PenStyle.NoPen)
        p.setBrush(QBrush(TRANSPOSE_BLUE))
        p.drawRoundedRect(top_bar, 4.5, 4.5)
        p.drawRoundedRect(left_bar, 4.5, 4.5)
    else:
        p.setPen(stroke_pen(TRANSPOSE_BLUE, 2.2))
        p.setBrush(Qt.BrushStyle.NoBrush)
        p.drawRoundedRect(top_bar.adjusted(1.1, 1.1, -1.1, -1.1), 3.4, 3.4)
        p.drawRoundedRect(left_bar.adjusted(1.1, 1.1, -1.1, -1.1), 3.4, 3.4)
    # A quarter circle from under the right end of the top bar, curving
    # down and to the left towards the vertical bar.
    c, r = 17.0, 21.0
    rect = QRectF(c - r, c - r, 2 * r, 2 * r)
    path = QPainterPath()
    path.arcMoveTo(rect, 0.0)
    path.arcTo(rect, 0.0, -90.0)
    p.setPen(stroke_pen(TRANSPOSE_BLUE, 3.0))
    p.setBrush(Qt.BrushStyle.NoBrush)
    p.drawPath(path)


def draw_transpose_on(p: QPainter) -> None:
    draw_transpose(p, filled=True)


def draw_transpose_off(p: QPainter) -> None:
    draw_transpose(p, filled=False)


def draw_corner_arrows(p: QPainter, outwards: bool) -> None:
    p.setPen(stroke_pen(CORNER_BLUE, 4.0, Qt.PenCapStyle.FlatCap))
    for sx, sy in ((1, -1), (1, 1), (-1, 1), (-1, -1)):
        def at(d, e=0.0):
            """Point at distance d along the diagonal, e across it."""
            return (24 + sx * d - sy * 0 + e * sx, 24 + sy * d - e * sy)

        if outwards:
            # Shaft from near the centre, head in the corner.
            p.drawLine(QPointF(24 + sx * 4, 24 + sy * 4), QPointF(24 + sx * 14, 24 + sy * 14))
            corner = (24 + sx * 20, 24 + sy * 20)
            head = [corner, (corner[0], corner[1] - sy * 12), (corner[0] - sx * 12, corner[1])]
        else:
            # Shaft from the corner, head near the centre.
            p.drawLine(QPointF(24 + sx * 20, 24 + sy * 20), QPointF(24 + sx * 10, 24 + sy * 10))
            inner = (24 + sx * 4, 24 + sy * 4)
            head = [inner, (inner[0], inner[1] + sy * 12), (inner[0] + sx * 12, inner[1])]
        fill_polygon(p, CORNER_BLUE, head)


def draw_expand(p: QPainter) -> None:
    draw_corner_arrows(p, outwards=True)


def draw_collapse(p: QPainter) -> None:
    draw_corner_arrows(p, outwards=False)


# Name, size and painter, in the order the extension looks the names up.
ICONS = [
    ("windowIcon", 48, draw_window_icon),
    ("hlayout", 48, draw_hlayout),
    ("vlayout", 48, draw_vlayout),
    ("fast", 48, draw_fast),
    ("slow", 48, draw_slow),
    ("normalSize", 48, draw_normal_size),
    ("reset", 32, draw_reset),
    ("OFF", 32, draw_off),
    ("ON", 32, draw_on),
    ("run", 48, draw_run),
    ("run-disabled", 48, draw_run_disabled),
    ("transpose-on", 48, draw_transpose_on),
    ("transpose-off", 48, draw_transpose_off),
    ("expand", 48, draw_expand),
    ("collapse", 48, draw_collapse),
]


def render(size: int, draw) -> QImage:
    image = QImage(size, size, QImage.Format.Format_ARGB32)
    image.fill(Qt.GlobalColor.transparent)
    p = new_painter(image)
    try:
        draw(p)
    finally:
        p.end()
    return image


def png_bytes(image: QImage) -> bytes:
    data = QByteArray()
    buf = QBuffer(data)
    buf.open(QIODevice.OpenModeFlag.WriteOnly)
    if not image.save(buf, "PNG"):
        raise RuntimeError("PNG encoding failed")
    buf.close()
    return bytes(data)


def include_text(entries) -> str:
    chunk = 90  # 4 spaces + 2 quotes + 90 characters stay under 100
    lines = [
        "// Generated by scripts/make_icons.py; do not edit by hand.",
        "// {name, Base64 text of a PNG file}, in the order the names are looked up.",
    ]
    for name, png in entries:
        text = base64.b64encode(png).decode("ascii")
        lines.append(f'{{"{name}",')
        parts = [text[i:i + chunk] for i in range(0, len(text), chunk)]
        for i, part in enumerate(parts):
            end = "}," if i == len(parts) - 1 else ""
            lines.append(f'    "{part}"{end}')
    return "\n".join(lines) + "\n"


def contact_sheet(images, path: str, scale: int = 4) -> None:
    cell = 48 * scale + 16
    sheet = QImage(cell * 5, cell * 3, QImage.Format.Format_ARGB32)
    sheet.fill(QColor(200, 200, 200))
    p = QPainter(sheet)
    for i, image in enumerate(images):
        x, y = (i % 5) * cell + 8, (i // 5) * cell + 8
        # A checkerboard shows where the icon is transparent.
        s = image.width() * scale
        for cy in range(0, s, 8):
            for cx in range(0, s, 8):
                shade = 235 if (cx // 8 + cy // 8) % 2 else 175
                p.fillRect(x + cx, y + cy, 8, 8, QColor(shade, shade, shade))
        p.drawImage(QRectF(x, y, s, s), image)
    p.end()
    sheet.save(path)


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--output", default=str(OUTPUT))
    parser.add_argument("--sheet", help="also save a magnified contact sheet PNG here")
    args = parser.parse_args(argv)

    app = QGuiApplication.instance() or QGuiApplication(sys.argv[:1])  # noqa: F841
    images = [render(size, draw) for _, size, draw in ICONS]
    entries = [(name, png_bytes(img)) for (name, _, _), img in zip(ICONS, images)]
    Path(args.output).write_text(include_text(entries), encoding="ascii")
    if args.sheet:
        contact_sheet(images, args.sheet)
    return 0


if __name__ == "__main__":
    sys.exit(main())
