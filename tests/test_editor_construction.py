"""The editor's state and the first half of its construction: forms, device
list, colour buttons, controls, colour bars, 2-D views and registrations."""
import inspect

import numpy as np
import pytest
import pyqtgraph as pg
from PySide6.QtCore import QSize
from PySide6.QtWidgets import QSizePolicy

from editor_support import ROWS, FakeWindow, ed, make_editor  # noqa: F401
from tarvex.core.app_context import AppContext

DARK = ("QMenu {background-color: rgb(37, 37, 38); color: rgb(240, 240, 240);} "
        "QMenu::item:selected {background-color: rgb(0, 120, 212);}")
LIGHT = ("QMenu {background-color: rgb(240, 240, 240); color: rgb(37, 37, 38);} "
         "QMenu::item:selected {background-color: rgb(0, 120, 212);}")
COLOURS = {"PVD": (172, 81, 252), "ILM": (0, 255, 0), "NFLGCL": (0, 255, 255), "GCLIPL": (0, 155, 0),
           "IPLINL": (255, 145, 0), "INLOPL": (255, 0, 255), "OPLONL": (255, 255, 0), "ELM": (0, 155, 155),
           "EZ": (255, 85, 55), "EZIZ": (13, 255, 203), "IZRPE": (255, 0, 255), "RPEBM": (0, 0, 255),
           "SATHAL": (255, 50, 150), "CHOROID": (250, 250, 55)}
RECEIVERS = ["onGPU_changed", "onCorrector_changed", "onResetCamera", "onTranspose", "onSwitchInterpolation",
             "onRunInterpolation", "onHideRight", "onToggleBframeACurves", "onHideLeft", "on_AISeg",
             "onSparseCheckBoxChanged", "onColormap_changed", "onBframeAMousePos", "onPlotHoverLeft",
             "_on_SegData_Edited", "_on_CurveEdit_range_changed", "_on_CurveEditorType_Changed",
             "onBframeBMousePos", "onIndicatorChanged", "onEnfaceMousePos"]


@pytest.fixture
def calls(monkeypatch):
    """Replaces the receivers the construction connects by recorders (before
    any editor exists, so the connections reach them)."""
    log = []

    def recorder(name):
        # Same number of parameters as the member it replaces: Qt drops surplus values by it.
        count = len(inspect.signature(getattr(ed.Stratify, name)).parameters) - 1
        receivers = [lambda self: log.append((name,)),
                     lambda self, a: log.append((name, a)),
                     lambda self, a, b: log.append((name, a, b))]
        return receivers[count]

    for name in RECEIVERS:
        monkeypatch.setattr(ed.Stratify, name, recorder(name))
    return log


# ------------------------------------------------------------------- state --

def test_initial_state(make_editor):
    """A new editor as the user meets it: fast scan in B-frame B, layer en-face
    on the ILM slab, interpolation and transpose off, no AI session or labels.
    What each private flag does is checked by the behaviour it drives."""
    e = make_editor()
    ui, panel = e.ui, e.controlPanel
    assert ui.pushButton_bframe_type.toolTip() == "Change to Slow Scan View"
    assert ui.pushButton_enface_mode.text() == "Layer" and ui.comboBox_enfaceA_Slab.currentText() == "1.ILM"
    assert panel.pushButton_Switch_Interp.text() == "Interpolation: OFF" and not panel.pushButton_Restart_Interp.isEnabled()
    assert ui.pushButton_transp.toolTip() == "Transpose OFF"
    assert e.ort_session is None and e.all_fluid_data is None and e.flatten_baseline == -1
    assert e.parent() is None and e.app_context is None and e.parentWindow is not None


def test_two_editors_share_no_container(make_editor):
    a, b = make_editor(), make_editor()
    for name in ("_multi_curve_vtk_actors", "_enface_slab_by_mode", "available_devices"):
        assert getattr(a, name) is not getattr(b, name)


class NoThemes(AppContext):
    def get_component(self, name):
        return None if name == "theme_manager" else super().get_component(name)


THEMES = [  # (host theme or None for no context, context class, argument, expected)
    (None, None, {}, "dark"),
    (None, None, {"theme": "light"}, "light"),
    ("light", AppContext, {"theme": "dark"}, "light"),
    ("sepia", AppContext, {}, "sepia"),
    ("light", NoThemes, {"theme": "blue"}, "blue"),
]


@pytest.mark.parametrize("host, ctx_class, kwargs, expected", THEMES)
def test_theme_choice(make_editor, tmp_path, host, ctx_class, kwargs, expected):
    ctx = ctx_class(root_path=str(tmp_path), theme=host) if ctx_class else None
    e = make_editor(app_context=ctx, **kwargs)
    assert e.theme == expected
    style = DARK if expected == "dark" else LIGHT
    assert [getattr(e, b).colorMapMenu.styleSheet() for b in ("bframeA_cmpbar", "bframeB_cmpbar", "enfaceA_cmpbar")] \
        == [style] * 3


@pytest.mark.parametrize("theme", [None, 1])
def test_theme_argument_need_not_be_text(make_editor, theme):
    # Without a theme manager the argument is kept as given; only "dark" is dark.
    e = make_editor(theme=theme)
    assert e.theme == theme and e.curve_ui_mapping


def test_failing_theme_manager_ends_construction(make_editor, tmp_path):
    class Broken(AppContext):
        def get_component(self, name):
            raise LookupError("no components")

    with pytest.raises(LookupError, match="no components"):
        make_editor(app_context=Broken(root_path=str(tmp_path)))


# ------------------------------------------------------------------- forms --

def test_forms_and_side_panel_page(make_editor):
    e = make_editor()
    assert e.ui is not None and e.controlPanel is not None
    assert e.LayerSegCtrlPanelWidget.parent() is None
    assert e.ui.horizontalLayout.parentWidget() is e or e.layout() is e.ui.horizontalLayout


DEVICES = [
    ([], ["AUTO"]),
    ([{"name": "CPU", "provider": "CPUExecutionProvider", "device_id": 0}], ["AUTO", "CPU"]),
    ([{"name": "GPU", "provider": "CUDAExecutionProvider", "device_id": 0},
      {"name": "GPU", "provider": "CUDAExecutionProvider", "device_id": 1}], ["AUTO", "GPU", "GPU"]),
]


@pytest.mark.parametrize("devices, items", DEVICES)
def test_device_box(make_editor, calls, devices, items):
    e = make_editor(devices=devices)
    box = e.controlPanel.comboBox_gpu
    assert [box.itemText(i) for i in range(box.count())] == items and box.currentIndex() == 0
    assert e.available_devices is devices
    assert not [c for c in calls if c[0] == "onGPU_changed"]
    if len(items) > 1:
        box.setCurrentIndex(len(items) - 1)
        assert [c for c in calls if c[0] == "onGPU_changed"] == [("onGPU_changed",)]


def test_colour_buttons(make_editor):
    e = make_editor()
    for key, lower, row in ROWS:
        button = getattr(e, f"ui_pushButton_{lower}_color")
        assert isinstance(button, pg.ColorButton)
        assert button.color().getRgb()[:3] == COLOURS[key]
        layout = getattr(e.controlPanel, row)
        assert layout.itemAt(1).widget() is button
        assert layout.itemAt(0).widget() is getattr(e.controlPanel, f"checkBox_{lower}")
        assert layout.itemAt(2).widget() is getattr(e.controlPanel, f"comboBox_{lower}_line")
        assert button.parent() is e.LayerSegCtrlPanelWidget or button.parentWidget() is not None


def icon_image(icon, size):
    return icon.pixmap(size).toImage()


def same_icon(button, name):
    size = button.iconSize()
    return icon_image(button.icon(), size) == icon_image(ed.Stratify.getIcon(name), size)


def test_header_and_panel_controls(make_editor):
    e = make_editor()
    ui, panel = e.ui, e.controlPanel
    icons = {"pushButton_layoutdirection": "hlayout", "pushButton_bframe_type": "fast", "pushButton_reset": "reset",
             "pushButton_transp": "transpose-off", "pushButton_hide_right": "expand",
             "pushButton_bframeA_curves": "curves-on", "pushButton_hide_left": "expand"}
    for name, icon in icons.items():
        assert same_icon(getattr(ui, name), icon), name
    assert same_icon(panel.pushButton_Switch_Interp, "OFF") and same_icon(panel.pushButton_Restart_Interp, "run-disabled")
    assert ui.pushButton_bframe_type.toolTip() == "Change to Slow Scan View"
    assert ui.pushButton_transp.toolTip() == "Transpose OFF"
    assert ui.pushButton_bframeA_curves.toolTip() == "Hide Curves"
    assert ui.pushButton_bframeA_curves.iconSize() == QSize(22, 22)
    assert panel.pushButton_Switch_Interp.text() == "Interpolation: OFF"
    assert panel.pushButton_Switch_Interp.iconSize() == QSize(21, 21)
    assert not panel.pushButton_Restart_Interp.isEnabled()
    assert panel.checkBox_sparse.isHidden() and panel.checkBox_keep_fluid.isHidden()


CLICKS = [("ui", "pushButton_reset", "onResetCamera"), ("ui", "pushButton_transp", "onTranspose"),
          ("controlPanel", "pushButton_Switch_Interp", "onSwitchInterpolation"),
          ("ui", "pushButton_hide_right", "onHideRight"), ("ui", "pushButton_bframeA_curves", "onToggleBframeACurves"),
          ("ui", "pushButton_hide_left", "onHideLeft"), ("controlPanel", "pushButton_ai_seg", "on_AISeg"),
          ("controlPanel", "checkBox_sparse", "onSparseCheckBoxChanged")]


@pytest.mark.parametrize("form, widget, receiver", CLICKS)
def test_clicks_reach_their_handlers_without_values(make_editor, calls, form, widget, receiver):
    e = make_editor()
    getattr(getattr(e, form), widget).click()
    assert calls == [(receiver,)]


def test_restart_and_save_buttons(make_editor, calls):
    e = make_editor()
    restart = e.controlPanel.pushButton_Restart_Interp
    restart.setEnabled(True)
    restart.click()
    assert calls == [("onRunInterpolation",)]
    e.controlPanel.pushButton_save_to_file.click()
    e.controlPanel.pushButton_save_to_file.click()
    assert e.parentWindow.saves == 2


def test_corrector_box_passes_its_text(make_editor, calls):
    e = make_editor()
    e.controlPanel.comboBox_corrector.setCurrentIndex(2)
    assert calls == [("onCorrector_changed", "Livewire")]


def test_save_button_needs_the_window_slot(make_editor):
    class NoSave(FakeWindow):
        on_saveData = property(lambda self: (_ for _ in ()).throw(AttributeError("on_saveData")))

    window = NoSave()
    try:
        with pytest.raises(AttributeError, match="on_saveData"):
            make_editor(window=window)
    finally:
        window.close()


# -------------------------------------------------------------- colour bars --

BARS = [("bframeA_cmpbar", "gr_wid_bf_a", "horizontalLayout_33", 3, 1, "doubleSpinBox_bframeA_cmbar"),
        ("bframeB_cmpbar", "gr_wid_bf_b", "horizontalLayout_36", 2, 1, "doubleSpinBox_bframeB_cmbar"),
        ("enfaceA_cmpbar", None, "horizontalLayout_31", 3, 0, "doubleSpinBox_enfaceA_cmbar")]


@pytest.mark.parametrize("bar_name, holder_name, row, index, stretch, spins", BARS)
def test_colour_bars(make_editor, bar_name, holder_name, row, index, stretch, spins):
    e = make_editor()
    bar = getattr(e, bar_name)
    assert isinstance(bar, pg.ColorBarItem)
    assert tuple(bar.levels()) == (0, 255) and not bar.interactive and bar.horizontal
    assert bar.lo_lim == 0 and bar.hi_lim == 255 and bar.rounding == 1
    assert not bar.getAxis("bottom").isVisible()
    layout = getattr(e.ui, row)
    holder = layout.itemAt(index).widget()
    assert isinstance(holder, pg.GraphicsLayoutWidget) and bar in holder.ci.items
    assert holder.maximumHeight() == 22 and layout.stretch(index) == stretch
    assert layout.itemAt(index - 1).widget() is getattr(e.ui, spins + "_low")
    assert layout.itemAt(index + 1).widget() is getattr(e.ui, spins + "_high")
    assert holder.ci.layout.getContentsMargins() == (0, 0, 0, 0)
    if holder_name:
        assert getattr(e, holder_name) is holder and holder.maximumWidth() == 3000
        policy = bar.sizePolicy()
        assert policy.horizontalPolicy() == QSizePolicy.Policy.MinimumExpanding
        assert policy.verticalPolicy() == QSizePolicy.Policy.Minimum
        assert policy.horizontalStretch() == 1 and policy.retainSizeWhenHidden()
    else:
        assert holder.maximumWidth() == 16777215


def test_colour_maps_at_construction(make_editor):
    e = make_editor()
    from tarvex.utils.colorMaps import angio_colormap
    lut = lambda bar: bar.colorMap().getLookupTable(nPts=256)  # noqa: E731
    assert np.array_equal(lut(e.bframeA_cmpbar), angio_colormap().getLookupTable(nPts=256))
    assert np.array_equal(lut(e.bframeB_cmpbar), pg.colormap.get("CET-L1").getLookupTable(nPts=256))
    assert np.array_equal(lut(e.enfaceA_cmpbar), pg.colormap.get("turbo").getLookupTable(nPts=256))


@pytest.mark.parametrize("bar_name", ["bframeA_cmpbar", "bframeB_cmpbar", "enfaceA_cmpbar"])
def test_colour_map_menu_calls_back_with_its_bar(make_editor, calls, bar_name):
    e = make_editor()
    bar = getattr(e, bar_name)
    bar.colorMapMenu.sigColorMapTriggered.emit(pg.colormap.get("viridis"))
    assert calls == [("onColormap_changed", bar)]


def test_one_bar_colours_both_bframes(make_editor):
    e = make_editor()
    image = np.arange(16, dtype=float).reshape(4, 4)
    for item in (e.imgItem_bframe_oct_a, e.imgItem_bframe_oct_b, e.imgItem_enface_interp_line):
        item.setImage(image)
    e.bframeB_cmpbar.setColorMap(pg.colormap.get("viridis"))
    viridis = pg.colormap.get("viridis").getLookupTable(nPts=256)
    for item in (e.imgItem_bframe_oct_a, e.imgItem_bframe_oct_b):
        assert item.lut is not None and np.array_equal(np.asarray(item.lut)[:, :3], viridis[:, :3])
    assert e.imgItem_enface_interp_line.lut is None


# ------------------------------------------------------------------- views --

VIEWS = [("imgView_bframe_a", "bframe_plot_a", ed.CurveEditorPlot, ["imgItem_bframe_oct_a", "imgItem_bframe_octa_a"],
          "verticalLayout"),
         ("imgView_bframe_b", "bframe_plot_b", ed.CurveEditorPlot, ["imgItem_bframe_oct_b"], "verticalLayout_2"),
         ("imgView_enface", "enface_plot", ed.IndicatorPlot, ["imgItem_enface", "imgItem_enface_interp_line"],
          "verticalLayout_3")]


@pytest.mark.parametrize("view_name, plot_name, plot_class, items, column", VIEWS)
def test_views(make_editor, view_name, plot_name, plot_class, items, column):
    e = make_editor()
    view, plot = getattr(e, view_name), getattr(e, plot_name)
    assert isinstance(view, pg.GraphicsLayoutWidget) and type(plot) is plot_class
    # The docks move each view, below its header row, onto a panel of its own.
    assert (lay := view.parentWidget().layout()).itemAt(1).widget() is view and lay.stretch(1) == 1
    assert e.isAncestorOf(view)
    assert plot in view.ci.items and plot.parentWindow is e
    images = [i for i in plot.items if isinstance(i, pg.ImageItem)]
    assert images == [getattr(e, n) for n in items]
    assert plot.vb.state["aspectLocked"] and plot.vb.state["yInverted"]
    assert not plot.getAxis("left").isVisible() and not plot.getAxis("bottom").isVisible()
    assert not view.scene().contextMenu[0].isVisible()


def test_editor_menus_of_the_bframe_plots(make_editor):
    e = make_editor()
    assert not e.bframe_plot_a.editorMenuEnabled() and e.bframe_plot_b.editorMenuEnabled()


SIGNALS = [("bframe_plot_a", "sigMousePosChanged", ([1.0, 2.0],), ("onBframeAMousePos", [1.0, 2.0])),
           ("bframe_plot_a", "sigHoverLeft", (), ("onPlotHoverLeft",)),
           ("bframe_plot_b", "sigCurveChanged", (2, "curve"), ("_on_SegData_Edited", 2, "curve")),
           ("bframe_plot_b", "sigControlPointChanged", (1, [3, 9]), ("_on_CurveEdit_range_changed", 1, [3, 9])),
           ("bframe_plot_b", "sigCurveEditorTypeChanged", ("Liner",), ("_on_CurveEditorType_Changed", "Liner")),
           ("bframe_plot_b", "sigMousePosChanged", ([0.5, 4.0],), ("onBframeBMousePos", [0.5, 4.0])),
           ("bframe_plot_b", "sigHoverLeft", (), ("onPlotHoverLeft",)),
           ("enface_plot", "sigIndicatorChanged", ([4, 4],), ("onIndicatorChanged", [4, 4])),
           ("enface_plot", "sigMousePosChanged", ([7.0, 1.0],), ("onEnfaceMousePos", [7.0, 1.0])),
           ("enface_plot", "sigHoverLeft", (), ("onPlotHoverLeft",))]


@pytest.mark.parametrize("plot, signal, args, received", SIGNALS)
def test_plot_signals(make_editor, calls, plot, signal, args, received):
    e = make_editor()
    getattr(getattr(e, plot), signal).emit(*args)
    assert calls == [received]


def test_slow_scan_marker(make_editor):
    e = make_editor()
    line = e._enface_bframe_b_line
    assert isinstance(line, pg.PlotDataItem) and line.zValue() == 30 and line.scene() is None
    pen = line.opts["pen"]
    assert pen.color().getRgb()[:3] == (0, 220, 70) and pen.widthF() == 2


REGISTRATIONS = [("bframe_plot_a", ["OCT", "OCTA overlay"], ["imgItem_bframe_oct_a", "imgItem_bframe_octa_a"]),
                 ("bframe_plot_b", ["OCT"], ["imgItem_bframe_oct_b"]),
                 ("enface_plot", ["Enface", "Interpolation line"], ["imgItem_enface", "imgItem_enface_interp_line"])]


@pytest.mark.parametrize("plot, labels, items", REGISTRATIONS)
def test_image_registrations(make_editor, plot, labels, items):
    e = make_editor()
    registry = getattr(e, plot).workspace_images
    assert registry.labels() == labels
    for label, item in zip(labels, items):
        assert registry.get(label) is None
        image = np.random.default_rng(1).random((5, 6))
        getattr(e, item).setImage(image)
        assert registry.get(label) is getattr(e, item).image
        newer = np.zeros((2, 3))
        getattr(e, item).setImage(newer)
        assert registry.get(label) is getattr(e, item).image and registry.get(label).shape == (2, 3)


# ------------------------------------------------------ stack saver binding --

@pytest.fixture
def saver_calls(monkeypatch):
    log = []

    def start(plot, save_type, filename, **kwargs):
        log.append((plot, save_type, filename, kwargs))
        return "host result"

    monkeypatch.setattr(ed.CurveEditorPlot, "_start_save_worker", start)
    monkeypatch.setattr(ed.Stratify, "_oct_volume_as_display_uint8", lambda self: self.display_volume)
    monkeypatch.setattr(ed.Stratify, "_slow_scan_volume_for_save", lambda self: self.slow_pair)
    monkeypatch.setattr(ed.Stratify, "_oct_display_levels", lambda self: (0.1, 0.9))
    return log


def test_display_levels_bound(make_editor, saver_calls):
    e = make_editor()
    for plot in (e.bframe_plot_a, e.bframe_plot_b):
        # Reaches the editor's method at each call, holding the editor weakly.
        assert plot._display_levels() == (0.1, 0.9)
    assert not hasattr(e.enface_plot, "_display_levels") or e.enface_plot._display_levels is None


SAVES = [  # plot, B mode, save type, caller kwargs, expected kwargs
    ("a", "Fast", "stack", {"volume_data": "raw", "x": 1}, {"volume_data": "u8", "levels": (0.0, 255.0), "x": 1}),
    ("a", "Slow", "stack_with_curve", {"volume_data": "raw"}, {"volume_data": "u8", "levels": (0.0, 255.0)}),
    ("a", "Fast", "stack", {}, {}),
    ("a", "Fast", "stack", {"volume_data": None}, {"volume_data": None}),
    ("b", "Fast", "video_stack", {"volume_data": "raw"}, {"volume_data": "u8", "levels": (0.0, 255.0)}),
    ("b", "Slow", "stack", {}, {"volume_data": "slow", "levels": (0.0, 255.0)}),
    ("b", "Slow", "stack_with_curve", {"levels": (1, 2)},
     {"volume_data": "slow", "levels": (0.0, 255.0), "gCurves_volume": "curves"}),
    ("b", "Slow", "video_stack_with_curve", {},
     {"volume_data": "slow", "levels": (0.0, 255.0), "gCurves_volume": "curves"}),
]


@pytest.mark.parametrize("plot, mode, save_type, given, expected", SAVES)
def test_stack_saver_wrapper(make_editor, saver_calls, plot, mode, save_type, given, expected):
    e = make_editor()
    e.display_volume, e.slow_pair, e.bframe_b_type = "u8", ("slow", "curves"), mode
    target = e.bframe_plot_a if plot == "a" else e.bframe_plot_b
    assert target._start_save_worker(save_type, filename="out.tif", **given) is None
    assert saver_calls == [(target, save_type, "out.tif", expected)]


def test_stack_saver_without_data_passes_arguments_on(make_editor, saver_calls):
    e = make_editor()
    e.display_volume, e.slow_pair, e.bframe_b_type = None, (None, None), "Slow"
    e.bframe_plot_b._start_save_worker("stack_with_curve", "f", volume_data="raw")
    e.bframe_plot_a._start_save_worker("stack", "f", volume_data="raw")
    e.slow_pair = ("slow", None)
    e.bframe_plot_b._start_save_worker("stack_with_curve", "f")
    assert [c[3] for c in saver_calls] == [{"volume_data": "raw"}, {"volume_data": "raw"},
                                           {"volume_data": "slow", "levels": (0.0, 255.0)}]


def test_invalidate_volume_cache(make_editor):
    e = make_editor()
    e._cached_volume_key, e._cached_octa_cmap, e._cached_octa_lut, e._last_browse_frame_idx = 1, 2, 3, 4
    for _ in range(2):
        assert e._invalidateVolumeCache() is None
        assert (e._cached_volume_key, e._cached_octa_cmap, e._cached_octa_lut, e._last_browse_frame_idx) == \
            (None, None, None, -1)
