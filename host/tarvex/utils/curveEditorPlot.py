"""B-frame plot with boundary curves, a hand curve editor and a stack / video saver.

The caller shows its images with `addItem` or `set_added_items`, hands the
curves of the current B-frame with `set_curve(curves, pens)` and redraws with
`plot()`. With an editor type other than "None", a left drag in the view edits
the curve nearest to the press point (or the selected curve in "manual"
selection mode); on release the plot emits `sigCurveChanged(idx, curve)` and
`sigControlPointChanged(idx, [first, end])` with the edited A-scan range,
`end` one past the last edited A-scan.
"""
from __future__ import annotations

import logging
import math
import os
import weakref

import numpy as np
import pyqtgraph as pg
from PySide6.QtCore import Qt, Signal
from PySide6.QtGui import QAction, QActionGroup
from PySide6.QtWidgets import QFileDialog, QMenu

from tarvex.utils._plotBase import HostPlotItem
from tarvex.utils.stackSaver import CURVE_SAVE_TYPES, SAVE_TYPES, StackSaveWorker, auto_levels

# The host shows every image as rows x columns: depth down, A-scans across.
pg.setConfigOptions(imageAxisOrder="row-major")

logger = logging.getLogger(__name__)

EDITOR_TYPES = ("None", "Liner", "Livewire", "Anchors")
SELECTION_MODES = ("auto", "manual")
_SAVE_ENTRIES = (("stack", "Save Image Stack...", "TIFF Stack (*.tif *.tiff)", ".tif"),
                 ("stack_with_curve", "Save Image Stack with Curves...", "TIFF Stack (*.tif *.tiff)", ".tif"),
                 ("video_stack", "Save Video...", "AVI Video (*.avi)", ".avi"),
                 ("video_stack_with_curve", "Save Video with Curves...", "AVI Video (*.avi)", ".avi"))
_ROI_PEN = pg.mkPen((255, 255, 0, 200), width=1, style=Qt.PenStyle.DashLine)
_Z_CURVES = 20
_Z_ROI = 30


def _canonical_editor_type(text) -> str:
    if not isinstance(text, str):
        raise TypeError(f"editor type must be text, got {type(text).__name__}")
    for name in EDITOR_TYPES:
        if name.lower() == text.strip().lower():
            return name
    raise ValueError(f"unknown editor type {text!r}; expected one of {EDITOR_TYPES}")


def _pen_from(spec) -> tuple[object, bool, str]:
    """(QPen, visible, connect) from a curve pen dictionary, a colour or None."""
    visible, connect = _curve_shape(spec)
    if isinstance(spec, dict):
        pen = pg.mkPen(spec.get("color", (255, 255, 255)), width=spec.get("width", 1),
                       style=spec.get("style", Qt.PenStyle.SolidLine))
        return pen, visible, connect
    return pg.mkPen(spec if spec is not None else (255, 255, 255)), visible, connect


def _pen_key(spec, selected: bool):
    """A hashable key of what _pen_from builds from `spec`, or None when it has none."""
    try:
        if isinstance(spec, dict):
            color = spec.get("color", (255, 255, 255))
            key = (tuple(color) if isinstance(color, (tuple, list)) else color, spec.get("width", 1),
                   spec.get("style", Qt.PenStyle.SolidLine), selected)
        else:
            key = (tuple(spec) if isinstance(spec, (tuple, list)) else spec, selected)
        hash(key)
    except TypeError:
        return None
    return key


_PEN_CACHE: dict = {}


def _cached_pen(spec, selected: bool):
    """The pen of a curve; pens of equal specifications are built once and shared."""
    key = _pen_key(spec, selected)
    pen = _PEN_CACHE.get(key) if key is not None else None
    if pen is None:
        pen = _pen_from(spec)[0]
        if selected:
            pen.setWidthF(pen.widthF() + 2)
        if key is not None:
            if len(_PEN_CACHE) > 512:
                _PEN_CACHE.clear()
            _PEN_CACHE[key] = pen
    return pen, key


def _curve_shape(spec) -> tuple[bool, str]:
    """(visible, connect) of a curve pen dictionary, a colour or None."""
    if isinstance(spec, dict):
        return bool(spec.get("is_visible", True)), spec.get("connect", "finite")
    return True, "finite"


class CurveEditorPlot(HostPlotItem):
    """Plot item of one B-frame with editable boundary curves.

    Signals: `sigMousePosChanged([x, y])`, `sigHoverLeft()`,
    `sigCurveChanged(idx, curve)`, `sigControlPointChanged(idx, [first, end])`,
    `sigCurveEditorTypeChanged(editor_type)` (only for changes made in the
    plot's own menu), `sigSaveFinished(path)`, `sigSaveFailed(message)`.
    """

    sigCurveChanged = Signal(int, object)
    sigControlPointChanged = Signal(int, object)
    sigCurveEditorTypeChanged = Signal(str)
    sigSaveFinished = Signal(str)
    sigSaveFailed = Signal(str)

    anchor_radius = 15  # A-scans an anchor drag reaches on each side

    def __init__(self, parent=None, parentWindow=None, enableEditorMenu: bool = True, **kargs):
        super().__init__(parent=parent, parentWindow=parentWindow, **kargs)
        self.volume_data = None
        self.gCurves = None
        self.roi = None
        self.editor_type = "None"
        self.curve_selection_mode = "auto"
        self.selected_curve: int | None = None
        self._display_levels = None  # optional callable giving the display window (lo, hi)
        self._curves: list[np.ndarray] = []
        self._pens: list = []
        self._curve_items: list[pg.PlotCurveItem] = []
        self._spare_items: list[pg.PlotCurveItem] = []  # hidden, kept for the next curves
        self._x_cache = np.arange(0, dtype=np.float64)
        self._roi_lines: list[pg.InfiniteLine] = []
        self._edit = None
        self._save_worker: StackSaveWorker | None = None
        self._editor_menu_enabled = True
        self._build_menu()
        # the view box pans on drag; editing takes the left drag while an editor is on
        self._vb_drag = self.vb.mouseDragEvent
        self._vb_click = self.vb.mouseClickEvent
        self.vb.mouseDragEvent = self._on_vb_drag
        self.vb.mouseClickEvent = self._on_vb_click
        self.setEnableEditorMenu(bool(enableEditorMenu))

    # ---- menu
    def _weak_call(self, method: str, *args):
        """A menu handler that reaches this plot through a weak reference: the
        parentless menu and its connections must not keep the plot alive."""
        ref = weakref.ref(self)

        def call(*_):
            plot = ref()
            if plot is not None:
                getattr(plot, method)(*args)

        return call

    def _build_menu(self):
        self.menu = QMenu("Curve Editor")
        self._editor_actions: dict[str, QAction] = {}
        group = QActionGroup(self.menu)
        group.setExclusive(True)
        for name in EDITOR_TYPES:
            act = QAction(f"Corrector: {name}", self.menu, checkable=True)
            act.setChecked(name == self.editor_type)
            act.triggered.connect(self._weak_call("_on_editor_action", name))
            group.addAction(act)
            self.menu.addAction(act)
            self._editor_actions[name] = act
        self.menu.addSeparator()
        self._correction_mode_actions: dict[str, QAction] = {}
        mode_group = QActionGroup(self.menu)
        mode_group.setExclusive(True)
        for mode, text in (("auto", "correction: nearest curve"), ("manual", "correction: selected curve")):
            act = QAction(text, self.menu, checkable=True)
            act.triggered.connect(self._weak_call("setCurveSelectionMode", mode))
            mode_group.addAction(act)
            self.menu.addAction(act)
            self._correction_mode_actions[mode] = act
        self.menu.addSeparator()
        self._save_actions: dict[str, QAction] = {}
        for save_type, text, _flt, _suffix in _SAVE_ENTRIES:
            act = QAction(text, self.menu)
            act.triggered.connect(self._weak_call("_ask_and_save", save_type))
            self.menu.addAction(act)
            self._save_actions[save_type] = act
        self._send_menu = self.menu.addMenu("Send Image to Workspace")
        self._send_menu.aboutToShow.connect(self._fill_send_menu)
        self._sync_correction_mode_menu()

    def _fill_send_menu(self):
        self._send_menu.clear()
        for label in self.workspace_images.labels():
            act = self._send_menu.addAction(label)
            act.triggered.connect(self._weak_call("_send_image", label))
        self._send_menu.setEnabled(bool(self.workspace_images.labels()))

    def _send_image(self, label):
        try:
            self.workspace_images.send_to_workspace(label)
        except Exception:
            logger.exception("Sending %r to the workspace failed", label)

    def getContextMenus(self, event):
        menus = [self.menu]
        base = super().getContextMenus(event)
        if base is not None:
            menus.append(base)
        return menus

    def setEnableEditorMenu(self, flag: bool) -> None:
        """Show or hide the editor entries; turning them off also stops editing."""
        self._editor_menu_enabled = bool(flag)
        for act in list(self._editor_actions.values()) + list(self._correction_mode_actions.values()):
            act.setVisible(self._editor_menu_enabled)
            act.setEnabled(self._editor_menu_enabled)
        if not self._editor_menu_enabled:
            self._cancel_edit()
            self._set_editor_type("None")

    def editorMenuEnabled(self) -> bool:
        return self._editor_menu_enabled

    def _on_editor_action(self, name):
        if name != self.editor_type:
            self._set_editor_type(name)
            self.sigCurveEditorTypeChanged.emit(name)

    def _set_editor_type(self, name):
        self.editor_type = name
        act = self._editor_actions[name]
        if not act.isChecked():
            act.setChecked(True)

    def setEditorType(self, text: str) -> None:
        """Select the editor ("None", "Liner", "Livewire", "Anchors", any letter case)."""
        name = _canonical_editor_type(text)
        self._cancel_edit()
        self._set_editor_type(name)

    def setCurveSelectionMode(self, mode: str) -> None:
        """"auto": edit the curve nearest the press; "manual": edit the curve picked by a click."""
        if mode not in SELECTION_MODES:
            raise ValueError(f"unknown selection mode {mode!r}; expected one of {SELECTION_MODES}")
        self.curve_selection_mode = mode
        if mode == "auto":
            self.selected_curve = None
        self._sync_correction_mode_menu()

    def _sync_correction_mode_menu(self) -> None:
        for mode, act in self._correction_mode_actions.items():
            act.setChecked(mode == self.curve_selection_mode)

    # ---- data
    def setVolumeData(self, volume) -> None:
        """The volume the view belongs to; the saver writes it by default."""
        self.volume_data = volume

    def setVolumeGCurves(self, curves) -> None:
        """The whole curve mapping (key -> slices x A-scans), used by curve saves."""
        self.gCurves = curves

    def set_curve(self, curves, pens=None) -> None:
        """Curves of the shown B-frame (one depth per A-scan) and one pen per curve."""
        if curves is None:
            curves = []
        elif isinstance(curves, np.ndarray) and curves.ndim == 1:
            curves = [curves]
        curves = [np.array(c, dtype=np.float64, copy=True).ravel() for c in curves]
        pens = list(pens) if pens is not None else [None] * len(curves)
        if len(pens) != len(curves):
            raise ValueError(f"{len(curves)} curves but {len(pens)} pens")
        self._cancel_edit()
        self._curves, self._pens = curves, pens
        if self.selected_curve is not None and self.selected_curve >= len(curves):
            self.selected_curve = None

    def current_curves(self) -> list[np.ndarray]:
        return [c.copy() for c in self._curves]

    def set_roi(self, roi) -> None:
        """Region of interest rows [top, bottom]; bottom 0 (or None) means no region."""
        if roi is None:
            self.roi = None
            return
        top, bottom = float(roi[0]), float(roi[1])
        self.roi = None if bottom <= 0 else [top, bottom]

    def plot(self, *args, **kargs):
        """Without arguments: redraw curves and region from what was set.

        With arguments it is PlotItem.plot (adds a data item).
        """
        if args or kargs:
            return super().plot(*args, **kargs)
        self._draw_curves()
        self._draw_roi()
        return None

    def _draw_curves(self):
        # Browsing redraws every curve of both B-frames each tick: one light
        # curve item per boundary, shared pens, and a curve whose points, pen
        # and visibility did not change is left alone.
        while len(self._curve_items) > len(self._curves):
            self._put_aside(self._curve_items.pop())
        for i, (curve, spec) in enumerate(zip(self._curves, self._pens)):
            visible, connect = _curve_shape(spec)
            pen, key = _cached_pen(spec, self.selected_curve == i)
            if i >= len(self._curve_items):
                if self._spare_items:
                    item = self._spare_items.pop()
                else:
                    item = pg.PlotCurveItem()
                    item.setZValue(_Z_CURVES)
                    item._drawn = None
                    self.addItem(item)
                self._curve_items.append(item)
            item = self._curve_items[i]
            drawn = item._drawn
            if drawn is None or key is None or drawn[0] != key or drawn[1] != connect \
                    or not np.array_equal(drawn[2], curve, equal_nan=True):
                n = curve.size
                x = self._x_cache if self._x_cache.size == n else np.arange(n, dtype=np.float64)
                self._x_cache = x
                item.setData(x, curve, pen=pen, connect=connect,
                             skipFiniteCheck=bool(np.isfinite(curve).all()))
                item._drawn = (key, connect, curve.copy())
            if item.isVisible() != visible:
                item.setVisible(visible)

    def _draw_roi(self):
        for line in self._roi_lines:
            self.removeItem(line)
        self._roi_lines = []
        if self.roi is None:
            return
        for y in self.roi:
            line = pg.InfiniteLine(pos=y, angle=0, pen=_ROI_PEN, movable=False)
            line.setZValue(_Z_ROI)
            self.addItem(line)
            self._roi_lines.append(line)

    def _put_aside(self, item):
        # A new volume draws its curves at once: making and adding an item
        # costs far more than showing a hidden one again.
        item.setVisible(False)
        item._drawn = None
        self._spare_items.append(item)

    def curve_items(self) -> list[pg.PlotCurveItem]:
        return list(self._curve_items)

    def clear(self) -> None:
        """Remove curves, region and the items set_added_items added; items added
        with addItem (the caller's image items) stay."""
        self._cancel_edit()
        for item in self._curve_items:
            self._put_aside(item)
        for line in self._roi_lines:
            self.removeItem(line)
        self._curve_items, self._roi_lines = [], []
        self._curves, self._pens = [], []
        self.gCurves = None
        self.roi = None
        self.selected_curve = None
        self._clear_added()

    # ---- editing
    def _editing_active(self) -> bool:
        return self._editor_menu_enabled and self.editor_type != "None" and bool(self._curves)

    def _visible_indices(self):
        return [i for i, spec in enumerate(self._pens) if _curve_shape(spec)[0]]

    def nearest_curve(self, x: float, y: float) -> int | None:
        """Index of the visible curve closest in depth to (x, y) at column x."""
        best, best_d = None, math.inf
        for i in self._visible_indices():
            c = self._curves[i]
            col = int(round(x))
            if 0 <= col < c.size and np.isfinite(c[col]):
                d = abs(c[col] - y)
                if d < best_d:
                    best, best_d = i, d
        return best

    def _on_vb_click(self, ev, *args):
        if self._editing_active() and ev.button() == Qt.MouseButton.LeftButton \
                and self.curve_selection_mode == "manual":
            p = self.vb.mapSceneToView(ev.scenePos())
            self.selected_curve = self.nearest_curve(p.x(), p.y())
            self._draw_curves()
            ev.accept()
            return
        self._vb_click(ev, *args)

    def _on_vb_drag(self, ev, axis=None):
        if not (self._editing_active() and ev.button() == Qt.MouseButton.LeftButton):
            return self._vb_drag(ev, axis)
        ev.accept()
        p = self.vb.mapSceneToView(ev.scenePos())
        if ev.isStart():
            start = self.vb.mapSceneToView(ev.buttonDownScenePos())
            self.begin_edit(start.x(), start.y())
        if self._edit is None:
            return
        self.drag_edit(p.x(), p.y())
        if ev.isFinish():
            self.finish_edit()

    def begin_edit(self, x: float, y: float) -> bool:
        """Start an edit at view position (x, y); False when no curve can be edited."""
        if not self._editing_active():
            return False
        if self.curve_selection_mode == "manual" and self.selected_curve is not None:
            idx = self.selected_curve
        else:
            idx = self.nearest_curve(x, y)
        if idx is None:
            return False
        orig = self._curves[idx].copy()
        col = int(np.clip(round(x), 0, orig.size - 1))
        self._edit = {"idx": idx, "orig": orig, "x0": float(x), "y0": float(y), "col0": col,
                      "last": (float(x), float(y)), "lo": col, "hi": col}
        return True

    def drag_edit(self, x: float, y: float) -> None:
        e = self._edit
        if e is None:
            return
        orig, n = e["orig"], e["orig"].size
        work = self._curves[e["idx"]]
        if self.editor_type == "Liner":
            work[:] = orig
            lo, hi = self._paint_segment(work, e["x0"], e["y0"], x, y)
            e["lo"], e["hi"] = lo, hi
        elif self.editor_type == "Livewire":
            lo, hi = self._paint_segment(work, *e["last"], x, y)
            e["lo"], e["hi"] = min(e["lo"], lo), max(e["hi"], hi)
        elif self.editor_type == "Anchors":
            c0 = e["col0"]
            base = orig[c0] if np.isfinite(orig[c0]) else e["y0"]
            delta = y - base
            r = max(1, int(self.anchor_radius))
            lo, hi = max(0, c0 - r + 1), min(n - 1, c0 + r - 1)
            cols = np.arange(lo, hi + 1)
            weight = 1.0 - np.abs(cols - c0) / r
            work[:] = orig
            work[cols] = orig[cols] + delta * weight
            work[c0] = y
            e["lo"], e["hi"] = lo, hi
        e["last"] = (float(x), float(y))
        self._draw_curves()

    @staticmethod
    def _paint_segment(work, x0, y0, x1, y1):
        n = work.size
        if x1 < x0:
            x0, y0, x1, y1 = x1, y1, x0, y0
        lo = int(np.clip(math.ceil(x0 - 0.5), 0, n - 1))
        hi = int(np.clip(math.floor(x1 + 0.5), 0, n - 1))
        cols = np.arange(lo, hi + 1)
        if x1 > x0:
            work[cols] = y0 + (np.clip(cols, x0, x1) - x0) * (y1 - y0) / (x1 - x0)
        else:
            work[cols] = y1
        return lo, hi

    def finish_edit(self) -> None:
        e, self._edit = self._edit, None
        if e is None:
            return
        idx = e["idx"]
        self.sigCurveChanged.emit(idx, self._curves[idx].copy())
        # The range ends past the last edited A-scan (upper bound exclusive).
        self.sigControlPointChanged.emit(idx, [int(e["lo"]), int(e["hi"]) + 1])

    def _cancel_edit(self):
        e, self._edit = getattr(self, "_edit", None), None
        if e is not None and e["idx"] < len(self._curves):
            self._curves[e["idx"]][:] = e["orig"]

    # ---- saving
    def _default_levels(self, volume):
        getter = self._display_levels
        if callable(getter):
            levels = getter()
            if levels is not None:
                return tuple(float(v) for v in levels)
        return auto_levels(volume)

    def _start_save_worker(self, save_type, filename, **kwargs):
        """Start writing the volume as a stack or a video; returns the worker thread.

        Keywords: volume_data (default: the bound volume), levels (default: the
        display window, else the data range), gCurves_volume (default: the
        curve mapping's arrays in key order), pens, fps.
        """
        if self._save_worker is not None and self._save_worker.isRunning():
            raise RuntimeError("a save of this plot is still running")
        volume = kwargs.get("volume_data")
        if volume is None:
            volume = self.volume_data
        if volume is None:
            raise ValueError("no volume to save")
        levels = kwargs.get("levels")
        if levels is None:
            levels = self._default_levels(volume)
        curves = kwargs.get("gCurves_volume")
        if curves is None and save_type in CURVE_SAVE_TYPES and self.gCurves:
            curves = list(self.gCurves.values())
        pens = kwargs.get("pens", self._pens or None)
        worker = StackSaveWorker(save_type, filename, volume, levels=levels, gCurves_volume=curves,
                                 pens=pens, fps=kwargs.get("fps", 10.0))
        worker.saved.connect(self.sigSaveFinished)
        worker.failed.connect(self.sigSaveFailed)
        self._save_worker = worker
        worker.start()
        return worker

    def _ask_and_save(self, save_type):
        entry = next(e for e in _SAVE_ENTRIES if e[0] == save_type)
        widget = self.parentWindow if hasattr(self.parentWindow, "isWidgetType") else None
        path, _ = QFileDialog.getSaveFileName(widget, entry[1].rstrip("."), "", entry[2])
        if not path:
            return
        if not os.path.splitext(path)[1]:
            path += entry[3]
        try:
            self._start_save_worker(save_type, path, volume_data=self.volume_data)
        except Exception as exc:
            logger.exception("Could not start saving %s", path)
            self.sigSaveFailed.emit(str(exc))

    def wait_for_save(self, ms: int = 30000) -> bool:
        w = self._save_worker
        return True if w is None else bool(w.wait(ms))


__all__ = ["CurveEditorPlot", "EDITOR_TYPES", "SELECTION_MODES", "SAVE_TYPES"]
