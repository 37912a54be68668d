import struct

import numpy as np
import pyqtgraph as pg
import pytest
import tifffile
from PySide6.QtCore import QPoint, QPointF, Qt
from PySide6.QtGui import QImage
from PySide6.QtTest import QTest

from tarvex.core.app_context import AppContext
from tarvex.utils.colorMaps import angio_colormap, colormap_lut, gray_colormap
from tarvex.utils.curveEditorPlot import CurveEditorPlot
from tarvex.utils.indicatorPlot import IndicatorPlot
from tarvex.utils.stackSaver import burn_curves, window_to_uint8

W, H = 40, 30  # A-scans, rows


def pen(color=(255, 0, 0, 255), visible=True, style=Qt.PenStyle.SolidLine):
    return {"color": color, "width": 3, "style": style, "connect": "finite", "is_visible": visible}


@pytest.fixture(autouse=True)
def every_mouse_move():
    # the scene drops moves closer than its rate limit; tests move faster than that
    old = pg.getConfigOption("mouseRateLimit")
    pg.setConfigOptions(mouseRateLimit=-1)
    yield
    pg.setConfigOptions(mouseRateLimit=old)


class View:
    """A plot in a shown GraphicsLayoutWidget, set up the way the editor does it."""

    def __init__(self, qtbot, plot):
        self.widget = pg.GraphicsLayoutWidget()
        self.widget.resize(400, 320)
        qtbot.addWidget(self.widget)
        self.plot = plot
        plot.setAspectLocked(True)
        plot.invertY(True)
        plot.hideAxis("left")
        plot.hideAxis("bottom")
        self.widget.addItem(plot)
        self.image = pg.ImageItem(axisOrder="row-major")
        plot.addItem(self.image)
        self.image.setImage(np.arange(H * W, dtype=np.float64).reshape(H, W) % 256, levels=[0, 255])
        self.widget.show()
        qtbot.waitExposed(self.widget)
        plot.vb.setRange(xRange=(0, W), yRange=(0, H), padding=0)
        self.widget.repaint()

    def at(self, x, y) -> QPoint:
        return self.widget.mapFromScene(self.plot.vb.mapViewToScene(QPointF(x, y)))

    def move(self, x, y):
        QTest.mouseMove(self.widget.viewport(), self.at(x, y))

    def drag(self, points):
        vp = self.widget.viewport()
        QTest.mousePress(vp, Qt.MouseButton.LeftButton, Qt.KeyboardModifier.NoModifier, self.at(*points[0]))
        for p in points[1:]:
            QTest.mouseMove(vp, self.at(*p))
        QTest.mouseRelease(vp, Qt.MouseButton.LeftButton, Qt.KeyboardModifier.NoModifier, self.at(*points[-1]))


@pytest.fixture
def held(qtbot):
    """Puts plots made for a test into a view that is closed and deleted with
    the test. A plot left to the garbage collector is torn down by it, and
    the C++ teardown then calls pyqtgraph's itemChange on half-collected items
    (a crash in whichever later test the collection happens)."""
    widget = pg.GraphicsLayoutWidget()
    qtbot.addWidget(widget)

    def hold(plot):
        widget.addItem(plot)
        return plot

    return hold


@pytest.fixture
def bframe(qtbot):
    return View(qtbot, CurveEditorPlot(parentWindow=None))


@pytest.fixture
def enface(qtbot):
    return View(qtbot, IndicatorPlot(parentWindow=None))


def test_constructor_keywords_and_registry(held):
    owner = object()
    a = held(CurveEditorPlot(enableEditorMenu=False, parentWindow=owner))
    b = held(CurveEditorPlot(parentWindow=owner))
    e = held(IndicatorPlot(parentWindow=owner))
    assert a.parentWindow is owner and e.parentWindow is owner
    assert not a.editorMenuEnabled() and b.editorMenuEnabled()
    assert all(not act.isVisible() for act in a.menu.actions() if act.text().startswith("Corrector:"))
    img = np.ones((2, 3))
    assert e.workspace_images.register("Enface", lambda: img) is None
    assert e.workspace_images.labels() == ["Enface"] and e.workspace_images.get("Enface") is img
    with pytest.raises(TypeError):
        e.workspace_images.register("x", 5)


def test_registry_sends_image_to_workspace_through_parent_chain(held):
    class Window:
        app_context = AppContext()

    class Editor:
        parentWindow = Window()

    plot = held(CurveEditorPlot(parentWindow=Editor()))
    plot.workspace_images.register("B-Frame A", lambda: np.full((2, 2), 7))
    assert plot.workspace_images.send_to_workspace("B-Frame A") == "B_Frame_A"
    ws = Window.app_context.get_component("workspace_manager").get_workspace_data()
    np.testing.assert_array_equal(ws["B_Frame_A"], np.full((2, 2), 7))


@pytest.mark.parametrize("make", [CurveEditorPlot, IndicatorPlot])
def test_pointer_reports_image_coordinates_then_hover_left(qtbot, make):
    view = View(qtbot, make(parentWindow=None))
    with qtbot.waitSignal(view.plot.sigMousePosChanged) as sig:
        view.move(25, 10)
    x, y = sig.args[0]
    assert abs(x - 25) < 0.6 and abs(y - 10) < 0.6
    with qtbot.waitSignal(view.plot.sigMousePosChanged) as sig:
        view.move(3, 27)
    assert abs(sig.args[0][0] - 3) < 0.6 and abs(sig.args[0][1] - 27) < 0.6  # y grows downwards
    with qtbot.waitSignal(view.plot.sigHoverLeft):
        QTest.mouseMove(view.widget.viewport(), QPoint(view.widget.width() - 1, view.widget.height() - 1)
                        if view.at(W, H).x() < view.widget.width() - 2 else QPoint(0, 0))
    # leaving again without coming back emits nothing more
    with qtbot.assertNotEmitted(view.plot.sigHoverLeft):
        QTest.mouseMove(view.widget.viewport(), QPoint(0, 0))


def test_curves_draw_with_pens_visibility_and_nan_gaps(bframe):
    p = bframe.plot
    c0 = np.full(W, 5.0)
    c1 = np.full(W, 20.0)
    c1[10:12] = np.nan
    p.set_curve([c0, c1], [pen((10, 20, 30, 255), style=Qt.PenStyle.DashLine), pen(visible=False)])
    p.set_roi([4, 25])
    p.plot()
    items = p.curve_items()
    assert len(items) == 2 and items[0].isVisible() and not items[1].isVisible()
    assert items[0].opts["pen"].color().getRgb() == (10, 20, 30, 255)
    assert items[0].opts["pen"].style() == Qt.PenStyle.DashLine and items[0].opts["pen"].width() == 3
    assert items[1].opts["connect"] == "finite"
    np.testing.assert_array_equal(items[1].yData, c1)
    assert sorted(line.value() for line in p._roi_lines) == [4, 25]
    c0[:] = 99  # the plot keeps its own copy
    assert p.curve_items()[0].yData[0] == 5.0
    # fewer curves on the next frame remove the surplus items; bottom 0 removes the region
    p.set_curve([c1], [pen()])
    p.set_roi([3, 0])
    p.plot()
    assert len(p.curve_items()) == 1 and p._roi_lines == []
    with pytest.raises(ValueError):
        p.set_curve([c0, c1], [pen()])


def test_redraw_touches_only_changed_curves_and_follows_edits_and_selection(bframe):
    p = bframe.plot
    a, b = np.full(W, 5.0), np.full(W, 20.0)
    p.set_curve([a, b], [pen(), pen((0, 255, 0, 255))])
    p.plot()
    items = p.curve_items()
    redrawn = [0, 0]
    for i, item in enumerate(items):
        item.sigPlotChanged.connect(lambda _item, i=i: redrawn.__setitem__(i, redrawn[i] + 1))
    # the next frame has the same first curve and a new second one
    b2 = b.copy()
    b2[3] = np.nan
    p.set_curve([a, b2], [pen(), pen((0, 255, 0, 255))])
    p.plot()
    assert redrawn == [0, 1] and p.curve_items() == items
    np.testing.assert_array_equal(items[1].yData, b2)
    # an edit in place is drawn although the array object stays the same
    p._curves[0][7] = 11.0
    p.plot()
    assert redrawn == [1, 1] and items[0].yData[7] == 11.0
    # the selected curve is drawn two pixels wider, with its own colour kept
    p.selected_curve = 1
    p.plot()
    assert redrawn == [1, 2]
    assert items[1].opts["pen"].width() == 5 and items[0].opts["pen"].width() == 3
    assert items[1].opts["pen"].color().getRgb() == (0, 255, 0, 255)
    # a pen that changes on the same data is applied
    p.set_curve([a, b2], [pen((1, 2, 3, 255)), pen((0, 255, 0, 255))])
    p.plot()
    assert items[0].opts["pen"].color().getRgb() == (1, 2, 3, 255)


def test_clear_keeps_caller_items_and_removes_own_drawings(bframe):
    p = bframe.plot
    extra = pg.ImageItem()
    p.set_added_items([bframe.image, extra])
    assert extra in p.items and bframe.image in p.items
    p.set_curve([np.zeros(W)], [pen()])
    p.set_roi([1, 2])
    p.plot()
    p.clear()
    assert bframe.image in p.items  # added with addItem at construction
    assert extra not in p.items and p.curve_items() == [] and p._roi_lines == []
    assert not any(isinstance(i, pg.PlotCurveItem) and i.isVisible() for i in p.items)
    # the curves drawn after a clear show their own data, and only they show
    p.set_curve([np.full(W, 7.0), np.full(W, 9.0)], [pen(), pen()])
    p.plot()
    assert [(i.isVisible(), i.yData[0]) for i in p.curve_items()] == [(True, 7.0), (True, 9.0)]
    assert sum(isinstance(i, pg.PlotCurveItem) and i.isVisible() for i in p.items) == 2
    p.set_added_items(extra)  # a single item is accepted
    assert extra in p.items
    p.set_added_items([])
    assert extra not in p.items and bframe.image in p.items


@pytest.mark.parametrize("editor, path, expect_lo, expect_hi, check", [
    # a straight line from the press to the release point
    ("Liner", [(10, 10), (15, 14), (20, 18)], 10, 20,
     lambda c: np.allclose(c[10:21], np.linspace(10, 18, 11), atol=0.8) and c[9] == 10 and c[21] == 10),
    # freehand: follows every pointer position
    ("Livewire", [(5, 10), (10, 15), (15, 5)], 5, 15,
     lambda c: abs(c[10] - 15) < 0.8 and abs(c[15] - 5) < 0.8 and c[4] == 10 and c[16] == 10),
    # an anchor moved down pulls its neighbours with a linear taper
    ("Anchors", [(20, 10), (20, 16), (20, 20)], 6, 34,
     lambda c: abs(c[20] - 20) < 0.8 and 10 < c[27] < c[20] and c[5] == 10 and c[35] == 10),
])
def test_drag_edits_nearest_curve_and_reports_range(qtbot, bframe, editor, path, expect_lo, expect_hi, check):
    p = bframe.plot
    p.set_curve([np.full(W, 10.0), np.full(W, 25.0)], [pen(), pen()])
    p.plot()
    p.setEditorType(editor.lower())  # any letter case
    assert p.editor_type == editor
    got = []
    p.sigCurveChanged.connect(lambda i, c: got.append(("curve", i, c)))
    p.sigControlPointChanged.connect(lambda i, b: got.append(("range", i, b)))
    with qtbot.waitSignal(p.sigControlPointChanged):
        bframe.drag(path)
    assert [g[0] for g in got] == ["curve", "range"]  # the curve first, then its range
    (_, idx, curve), (_, idx2, bounds) = got
    assert idx == idx2 == 0 and isinstance(bounds, list)
    assert abs(bounds[0] - expect_lo) <= 1 and abs(bounds[1] - 1 - expect_hi) <= 1  # end is exclusive
    changed = np.flatnonzero(curve != 10.0)
    assert bounds[0] <= changed.min() and changed.max() < bounds[1]
    assert check(curve), curve
    np.testing.assert_array_equal(p.current_curves()[1], np.full(W, 25.0))  # the far curve is untouched


def test_no_edit_without_editor_or_with_menu_off(qtbot, bframe):
    p = bframe.plot
    p.set_curve([np.full(W, 10.0)], [pen()])
    p.plot()
    with qtbot.assertNotEmitted(p.sigCurveChanged):
        bframe.drag([(10, 10), (20, 18)])
    p.setEditorType("Liner")
    p.setEnableEditorMenu(False)
    assert p.editor_type == "None"
    with qtbot.assertNotEmitted(p.sigCurveChanged):
        bframe.drag([(10, 10), (20, 18)])
    np.testing.assert_array_equal(p.current_curves()[0], np.full(W, 10.0))
    with pytest.raises(ValueError):
        p.setEditorType("Scissors")


def test_manual_selection_edits_the_clicked_curve(qtbot, bframe):
    p = bframe.plot
    p.set_curve([np.full(W, 10.0), np.full(W, 25.0)], [pen(), pen()])
    p.plot()
    p.setEditorType("Liner")
    p.setCurveSelectionMode("manual")
    QTest.mouseClick(bframe.widget.viewport(), Qt.MouseButton.LeftButton, Qt.KeyboardModifier.NoModifier,
                     bframe.at(30, 24))
    qtbot.waitUntil(lambda: p.selected_curve == 1)
    with qtbot.waitSignal(p.sigCurveChanged) as sig:
        bframe.drag([(10, 11), (20, 11)])  # pressed next to curve 0, still edits the selected one
    assert sig.args[0] == 1 and abs(sig.args[1][15] - 11) < 0.8
    p.setCurveSelectionMode("auto")
    assert p.selected_curve is None and p._correction_mode_actions["auto"].isChecked()


def test_menu_editor_type_emits_but_set_editor_type_does_not(qtbot, held):
    p = held(CurveEditorPlot(parentWindow=None))
    with qtbot.assertNotEmitted(p.sigCurveEditorTypeChanged):
        p.setEditorType("Livewire")
    assert p._editor_actions["Livewire"].isChecked()
    with qtbot.waitSignal(p.sigCurveEditorTypeChanged) as sig:
        p._editor_actions["Anchors"].trigger()
    assert sig.args == ["Anchors"] and p.editor_type == "Anchors"
    texts = [a.text() for a in p.menu.actions()]
    assert [t for t in texts if t.startswith("Corrector:")] == [
        "Corrector: None", "Corrector: Liner", "Corrector: Livewire", "Corrector: Anchors"]
    assert sum(t.startswith("correction:") for t in texts) == 2


def _avi_frames(path):
    data = open(path, "rb").read()
    assert data[:4] == b"RIFF" and data[8:12] == b"AVI "
    idx = data.index(b"idx1")
    n = struct.unpack("<I", data[idx + 4: idx + 8])[0] // 16
    movi = data.index(b"movi")
    frames = []
    for i in range(n):
        _tag, _flags, off, size = struct.unpack("<4sIII", data[idx + 8 + 16 * i: idx + 24 + 16 * i])
        frames.append(QImage.fromData(data[movi + off + 8: movi + off + 8 + size], "JPG"))
    return frames


@pytest.mark.parametrize("save_type", ["stack", "stack_with_curve", "video_stack", "video_stack_with_curve"])
def test_saver_writes_windowed_stack_or_video(qtbot, held, tmp_path, save_type):
    p = held(CurveEditorPlot(parentWindow=None))
    vol = np.random.default_rng(0).uniform(0, 1000, size=(3, H, W))
    p.setVolumeData(vol)
    p._display_levels = lambda: (100.0, 900.0)
    curves = {"ILM": np.full((3, W), 5.0), "RPE": np.full((3, W), 20.0)}
    p.setVolumeGCurves(curves)
    p.set_curve([curves["ILM"][0], curves["RPE"][0]], [pen((0, 255, 0, 255)), pen((0, 0, 255, 255))])
    path = tmp_path / ("out.avi" if save_type.startswith("video") else "out.tif")
    with qtbot.waitSignal(p.sigSaveFinished, timeout=20000) as sig:
        worker = p._start_save_worker(save_type, str(path))
    assert sig.args == [str(path)]
    assert worker.wait(5000)
    expected = np.stack([window_to_uint8(f, (100, 900)) for f in vol])
    if save_type.startswith("video"):
        frames = _avi_frames(path)
        assert len(frames) == 3 and all(f.width() == W and f.height() == H for f in frames)
        if save_type.endswith("curve"):
            px = frames[1].pixelColor(20, 5)
            assert px.green() > 150 and px.red() < 100  # the ILM line is burned in
        return
    stack = tifffile.imread(path)
    if save_type == "stack":
        np.testing.assert_array_equal(stack, expected)
    else:
        assert stack.shape == (3, H, W, 3)
        assert tuple(stack[2, 5, 10]) == (0, 255, 0) and tuple(stack[0, 20, 30]) == (0, 0, 255)
        np.testing.assert_array_equal(stack[1, 12, :, 0], expected[1, 12])  # rows off the curves are grey


def test_saver_takes_keyword_volume_and_levels_and_refuses_bad_input(qtbot, held, tmp_path):
    p = held(CurveEditorPlot(parentWindow=None))
    vol8 = np.arange(2 * 4 * 5, dtype=np.uint8).reshape(2, 4, 5)
    with qtbot.waitSignal(p.sigSaveFinished, timeout=20000):
        p._start_save_worker("stack", str(tmp_path / "k.tif"), volume_data=vol8, levels=(0.0, 255.0))
    assert p.wait_for_save()
    np.testing.assert_array_equal(tifffile.imread(tmp_path / "k.tif"), vol8)
    with pytest.raises(ValueError):
        p._start_save_worker("stack", str(tmp_path / "x.tif"))  # no volume bound
    p.setVolumeData(np.empty((0, 0, 0), dtype=np.uint8))
    with pytest.raises(ValueError):
        p._start_save_worker("stack", str(tmp_path / "x.tif"))
    with pytest.raises(ValueError):
        p._start_save_worker("gif", str(tmp_path / "x.gif"), volume_data=vol8)


def test_burn_curves_breaks_at_nan():
    rgb = np.zeros((10, 8, 3), dtype=np.uint8)
    y = np.array([2, 2, 2, np.nan, np.nan, 6, 6, 6], dtype=float)
    burn_curves(rgb, [y], [(255, 0, 0)], [1])
    assert rgb[2, 0, 0] == 255 and rgb[6, 7, 0] == 255
    assert not rgb[:, 3:5, 0].any()


def test_indicator_placement_is_silent_and_user_moves_emit(qtbot, enface):
    p = enface.plot
    p.set_added_items([enface.image])
    p.setPlotSize([W, H])
    with qtbot.assertNotEmitted(p.sigIndicatorChanged):
        p.setIndicatorPos([8.0, 8.0])
        p.setTransposed(False)
        p.setDirection(1)
        p.plot()
    assert p.plotSize == [float(W), float(H)] and p.indicator_line().angle == 0
    assert p.indicator_line().value() == 8.0
    # a click moves the indicator there and reports both coordinates
    with qtbot.waitSignal(p.sigIndicatorChanged) as sig:
        QTest.mouseClick(enface.widget.viewport(), Qt.MouseButton.LeftButton, Qt.KeyboardModifier.NoModifier,
                         enface.at(12, 20))
    x, y = sig.args[0]
    assert abs(x - 12) < 0.6 and abs(y - 20) < 0.6
    assert abs(p.indicator_line().value() - y) < 1e-9
    # transposed: the frame runs horizontally and the line is vertical
    p.setTransposed(True)
    p.setDirection(0)
    p.setIndicatorPos([5.0, 5.0])
    assert p.indicator_line().angle == 90 and p.indicator_line().value() == 5.0
    # dragging the line reports its new value in the frame element
    line = p.indicator_line()
    with qtbot.waitSignal(p.sigIndicatorChanged) as sig:
        line.setValue(9.0)
        line.sigPositionChangeFinished.emit(line)
    assert sig.args[0][0] == 9.0
    with qtbot.assertNotEmitted(p.sigIndicatorChanged):
        p.blockSignals(True)
        p.move_indicator_to(1, 1)
        p.blockSignals(False)
    p.clear()
    assert line not in p.items and enface.image in p.items


def test_colour_maps(qapp):
    cmap = angio_colormap()
    assert isinstance(cmap, pg.ColorMap) and cmap is not angio_colormap()
    lut = cmap.getLookupTable(nPts=256)
    assert lut.shape == (256, 3) and tuple(lut[0]) == (0, 0, 0) and tuple(lut[-1]) == (255, 255, 255)
    assert lut[128, 0] > lut[128, 2]  # warm middle
    gray = colormap_lut(gray_colormap())
    assert np.abs(gray[:, 0].astype(int) - np.arange(256)).max() <= 1
    assert colormap_lut("CET-L1").shape == (256, 3)


def test_menu_save_goes_through_a_replaced_saver_entry_with_the_volume(qtbot, tmp_path, monkeypatch):
    # the extension swaps the plot's saver entry for its own wrapper and relies on
    # the plot passing its volume as "volume_data"
    widget = pg.GraphicsLayoutWidget()
    qtbot.addWidget(widget)
    widget.scene().contextMenu[0].setVisible(False)
    widget.ci.setContentsMargins(0, 0, 0, 0)
    plot = CurveEditorPlot(enableEditorMenu=False, parentWindow=None)
    widget.addItem(plot)
    vol = np.zeros((2, 3, 4))
    plot.setVolumeData(vol)
    calls = []
    orig = plot._start_save_worker

    def wrapper(save_type, filename, **kwargs):
        calls.append((save_type, filename, dict(kwargs)))
        kwargs["volume_data"] = np.full((2, 3, 4), 9, dtype=np.uint8)
        kwargs["levels"] = (0.0, 255.0)
        orig(save_type, filename, **kwargs)

    plot._start_save_worker = wrapper
    target = tmp_path / "menu"
    monkeypatch.setattr("tarvex.utils.curveEditorPlot.QFileDialog.getSaveFileName",
                        lambda *a, **k: (str(target), "TIFF Stack (*.tif *.tiff)"))
    with qtbot.waitSignal(plot.sigSaveFinished, timeout=20000) as sig:
        plot._save_actions["stack"].trigger()
    assert sig.args == [str(target) + ".tif"]
    assert calls[0][0] == "stack" and calls[0][2]["volume_data"] is vol
    assert plot.wait_for_save()
    np.testing.assert_array_equal(tifffile.imread(str(target) + ".tif"), np.full((2, 3, 4), 9, dtype=np.uint8))
    # save entries stay available with the editor entries off
    assert plot._save_actions["stack"].isVisible()
    assert plot.menu in plot.getContextMenus(None)
