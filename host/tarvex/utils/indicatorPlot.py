"""En-face plot with a movable frame indicator.

The indicator is a line across the plot at the frame coordinate: with
direction 1 the frame runs vertically (a horizontal line at y), with
direction 0 horizontally (a vertical line at x). The user drags the line, or
clicks into the view to move it there; the plot then emits
`sigIndicatorChanged([x, y])` in display units (for a click both elements are
the clicked point, for a drag the other element keeps its last value).
"""
from __future__ import annotations

import numpy as np
import pyqtgraph as pg
from PySide6.QtCore import Qt, Signal

from tarvex.utils._plotBase import HostPlotItem

_INDICATOR_PEN = pg.mkPen((255, 60, 60), width=2)
_INDICATOR_HOVER_PEN = pg.mkPen((255, 160, 160), width=3)
_Z_INDICATOR = 50


class IndicatorPlot(HostPlotItem):
    """Plot item of an en-face image with one frame indicator.

    Signals: `sigMousePosChanged([x, y])`, `sigHoverLeft()`, `sigIndicatorChanged([x, y])`.
    """

    sigIndicatorChanged = Signal(object)

    def __init__(self, parent=None, parentWindow=None, **kargs):
        super().__init__(parent=parent, parentWindow=parentWindow, **kargs)
        self.plotSize = None          # [width, height] last given with setPlotSize
        self.indicatorPos = [0.0, 0.0]
        self.direction = 1
        self.transposed = False
        self._line = pg.InfiniteLine(pos=0.0, angle=0, movable=True, pen=_INDICATOR_PEN,
                                     hoverPen=_INDICATOR_HOVER_PEN)
        self._line.setZValue(_Z_INDICATOR)
        self._line.sigPositionChangeFinished.connect(self._on_line_moved)
        self._line_shown = False
        self._vb_click = self.vb.mouseClickEvent
        self.vb.mouseClickEvent = self._on_vb_click

    # ---- state set by the caller
    def setPlotSize(self, size) -> None:
        """Size [width, height] of the shown image in display units; bounds the indicator."""
        self.plotSize = [float(size[0]), float(size[1])]
        self._apply_bounds()

    def setIndicatorPos(self, pos) -> None:
        """Place the indicator at [x, y]; no signal is emitted."""
        self.indicatorPos = [float(pos[0]), float(pos[1])]
        self._place_line()

    def setDirection(self, direction: int) -> None:
        """1: the frame coordinate is y (horizontal line); 0: it is x (vertical line)."""
        if int(direction) not in (0, 1):
            raise ValueError("direction must be 0 or 1")
        self.direction = int(direction)
        self._line.setAngle(0 if self.direction == 1 else 90)
        self._apply_bounds()
        self._place_line()

    def setTransposed(self, flag: bool) -> None:
        self.transposed = bool(flag)

    def indicator_line(self) -> pg.InfiniteLine:
        return self._line

    def plot(self, *args, **kargs):
        """Without arguments: show the indicator with the current settings."""
        if args or kargs:
            return super().plot(*args, **kargs)
        if not self._line_shown:
            self.addItem(self._line)
            self._line_shown = True
        self._place_line()
        return None

    def clear(self) -> None:
        """Hide the indicator and remove the items set_added_items added; items
        added with addItem stay."""
        if self._line_shown:
            self.removeItem(self._line)
            self._line_shown = False
        self._clear_added()

    # ---- internals
    def _apply_bounds(self):
        if self.plotSize is None:
            self._line.setBounds((None, None))
            return
        extent = self.plotSize[1] if self.direction == 1 else self.plotSize[0]
        self._line.setBounds((0.0, extent))

    def _place_line(self):
        value = self.indicatorPos[self.direction]
        # the line must not report its own placement as a user move
        blocked = self._line.blockSignals(True)
        try:
            self._line.setValue(value)
        finally:
            self._line.blockSignals(blocked)

    def _on_line_moved(self, line):
        pos = list(self.indicatorPos)
        pos[self.direction] = float(line.value())
        self.indicatorPos = pos
        self.sigIndicatorChanged.emit(list(pos))

    def move_indicator_to(self, x: float, y: float) -> None:
        """Move the indicator as a user click at (x, y) does, emitting the change."""
        if self.plotSize is not None:
            x = float(np.clip(x, 0.0, self.plotSize[0]))
            y = float(np.clip(y, 0.0, self.plotSize[1]))
        self.indicatorPos = [float(x), float(y)]
        self._place_line()
        self.sigIndicatorChanged.emit(list(self.indicatorPos))

    def _on_vb_click(self, ev, *args):
        if ev.button() == Qt.MouseButton.LeftButton and self._line_shown:
            ev.accept()
            p = self.vb.mapSceneToView(ev.scenePos())
            self.move_indicator_to(p.x(), p.y())
            return
        self._vb_click(ev, *args)


__all__ = ["IndicatorPlot"]
