"""The editor's refresh dispatcher and volume binding, inside a real workspace
window holding a tiny volume."""
import numpy as np
import pytest
from PySide6.QtCore import Qt

from tvx_testing import editor_module, open_workspace

ed = editor_module()
KEYS = ["PVD", "ILM", "NFLGCL", "GCLIPL", "IPLINL", "INLOPL", "OPLONL", "ELM", "EZ", "EZIZ", "IZRPE", "RPEBM",
        "SATHAL", "CHOROID"]


@pytest.fixture
def win(qtbot, app_context):
    w = open_workspace(qtbot, app_context)
    yield w
    w.close()


def set_quietly(widget, value):
    widget.blockSignals(True)
    try:
        if hasattr(widget, "setMaximum") and value > widget.maximum():
            widget.setMaximum(value)
        widget.setValue(value)
    finally:
        widget.blockSignals(False)


def set_frame(w, frame):
    set_quietly(w.ui.spinBox_frameIdx, frame)


def load(w, shape=(3, 10, 6), octa=False, curves=True, rng_seed=0):
    """Puts a uint8 volume (and optionally an OCTA volume and zero curves)
    into the window state, with stored ranges that fix the display windows."""
    import tarvex_ext_durivud_stratify.DurivudStratify as ws

    rng = np.random.default_rng(rng_seed)
    vol = rng.integers(0, 200, size=shape, dtype=np.uint8)
    w.oct_data = w.oct_data_raw = vol
    w.oct_data_range = [0, 200]
    w.volume_size = shape
    if octa:
        w.octa_data = w.octa_data_raw = rng.integers(0, 100, size=shape, dtype=np.uint8)
        w.octa_data_range = [0, 100]
    if curves:
        w.curve_data_dict = ws.dp.create_zero_curve_dict(*shape)
        w.gCurve_data = w.curve_data_dict["None_012"]
    w.ui.spinBox_frameIdx.blockSignals(True)
    w.ui.spinBox_frameIdx.setMaximum(shape[0])
    w.ui.spinBox_frameIdx.blockSignals(False)
    set_frame(w, 1)
    return vol


def gray(image, lo, hi):
    return ed.dp.mat2gray(image, [lo, hi]) * 255


def items(**flags):
    return ed.UpdateUIItems(**flags)


def show_flatten(w, oct_flat=None, octa_flat=None):
    combo = w.ui.comboBox_flatten
    combo.blockSignals(True)
    if combo.findText("Fitting") < 0:
        combo.addItem("Fitting")
    combo.setCurrentText("Fitting")
    combo.blockSignals(False)
    w.oct_data_flatten, w.octa_data_flatten = oct_flat, octa_flat


# ------------------------------------------------------------ binding --


def test_shown_volumes_follow_the_flatten_selector(win):
    vol = load(win, octa=True)
    e = win.Stratify
    oct_, octa = e._getOctVolumeData()
    assert oct_ is vol and octa is win.octa_data
    show_flatten(win)
    assert e._getOctVolumeData() == (None, None)
    flat = vol.copy()
    show_flatten(win, flat, None)
    oct_, octa = e._getOctVolumeData()
    assert oct_ is flat and octa is None


def test_binding_is_by_identity_and_moves_the_slow_column(win, qtbot, monkeypatch):
    e = win.Stratify
    given, equalized = [], []
    for plot in (e.bframe_plot_a, e.bframe_plot_b):
        monkeypatch.setattr(plot, "setVolumeData", lambda v, _p=plot: given.append((_p, v)))
    monkeypatch.setattr(e, "_equalize_bframe_dock_widths", lambda: equalized.append(1))

    vol = load(win, shape=(3, 10, 7))
    e._ensureVolumeDataOnPlots(vol)
    assert [(p, v) for p, v in given] == [(e.bframe_plot_a, vol), (e.bframe_plot_b, vol)]
    assert e._cached_volume_key == id(vol) and e._bframe_b_slow_idx == 3
    assert equalized == []  # deferred to a later turn of the event loop
    qtbot.waitUntil(lambda: equalized == [1])

    e._ensureVolumeDataOnPlots(vol)  # same object: nothing at all
    qtbot.wait(1)
    assert len(given) == 2 and equalized == [1]

    twin = vol.copy()  # equal contents, another object
    e._ensureVolumeDataOnPlots(twin)
    assert given[-1][1] is twin and len(given) == 4

    e._bframe_b_slow_idx = 1
    flat = np.zeros((4, 5), np.uint8)  # fewer than three dimensions: column kept
    e._ensureVolumeDataOnPlots(flat)
    assert given[-1][1] is flat and e._bframe_b_slow_idx == 1

    e._ensureVolumeDataOnPlots(None)
    empty = given[-1][1]
    assert empty.shape == (0, 0, 0) and empty.dtype == np.uint8 and len(given) == 8
    assert e._cached_volume_key is None and e._bframe_b_slow_idx == 1
    e._ensureVolumeDataOnPlots(None)
    assert len(given) == 8
    qtbot.waitUntil(lambda: len(equalized) == 4)


def test_no_volume_after_reset_binds_nothing(win, monkeypatch):
    e = win.Stratify
    given = []
    monkeypatch.setattr(e.bframe_plot_a, "setVolumeData", given.append)
    e.reset_state()  # the plots let go of the old volume at once
    assert len(given) == 1 and given[0].size == 0
    e._ensureVolumeDataOnPlots(None)
    assert len(given) == 1
    vol = load(win)
    e._refreshGUI()
    e.reset_state()  # the key is forgotten: the same volume is bound again
    e._refreshGUI()
    assert [v is vol for v in given] == [False, True, False, True] and given[2].size == 0


@pytest.mark.parametrize("spin, curves, row", [
    (1, {"ILM": np.zeros((10, 4))}, 0),
    (12, {"ILM": np.zeros((10, 4)), "RPEBM": np.zeros((20, 4))}, 9),
    (12, None, 11),
    (12, {}, 11),
    (12, {"ILM": np.zeros((0, 4))}, 11),
    (0, {"ILM": np.zeros((10, 4))}, 0),
])
def test_curve_frame_row(win, spin, curves, row):
    win.ui.spinBox_frameIdx.blockSignals(True)
    win.ui.spinBox_frameIdx.setRange(0, 50)
    win.ui.spinBox_frameIdx.setValue(spin)
    win.ui.spinBox_frameIdx.blockSignals(False)
    cd = None if curves is None else {"curves": curves}
    got = win.Stratify._curve_frame_idx(cd)
    assert got == row and type(got) is int


def test_camera_read_out_is_logged(win, caplog):
    class Cam:
        def GetPosition(self):
            return (1, 2.345, -3)

        def GetFocalPoint(self):
            return (0.0, 0.5, 0.125)

        def GetViewUp(self):
            return (-1, 0, 0)

    with caplog.at_level("DEBUG", logger=ed.logger.name):
        assert win.Stratify.update_camera_parameters(Cam(), "ModifiedEvent") is None
    assert caplog.records[-1].getMessage() == (
        "Position: 1.00, 2.35, -3.00\nFocal Point: 0.00, 0.50, 0.12\nView Up: -1.00, 0.00, 0.00")


# --------------------------------------------------------- B-frames --


def test_call_without_flags_binds_and_draws_nothing(win):
    vol = load(win)
    e = win.Stratify
    e._refreshGUI()
    assert e.bframe_plot_a.volume_data is vol and e.bframe_plot_b.volume_data is vol
    for name in ("imgItem_bframe_oct_a", "imgItem_bframe_octa_a", "imgItem_bframe_oct_b", "imgItem_enface"):
        assert getattr(e, name).image is None
    assert e.bframe_plot_a.current_curves() == []


def test_all_flags_draw_both_bframes_from_one_image(win):
    vol = load(win, shape=(3, 10, 6))
    set_frame(win, 2)
    e = win.Stratify
    e.ui.doubleSpinBox_bframeB_cmbar_low.setValue(0.25)
    e._refreshGUI(items(all=True))
    lo, hi = 0.25 * 200, 200.0
    np.testing.assert_array_equal(e.imgItem_bframe_oct_a.image, gray(vol[1], lo, hi))
    assert np.shares_memory(e.imgItem_bframe_oct_b.image, e.imgItem_bframe_oct_a.image)
    assert list(e.imgItem_bframe_oct_a.levels) == [0, 255]
    # curves: one per boundary, current frame's row, in the curve set's order
    assert len(e.bframe_plot_a.current_curves()) == 14 and e.bframe_plot_a.gCurves is win.gCurve_data["curves"]
    assert e.bframe_plot_b.gCurves is win.gCurve_data["curves"]


def _frames(dtype, order="C"):
    rng = np.random.default_rng(3)
    vol = np.asarray(rng.integers(0, 200, size=(2, 9, 7)), dtype=dtype, order=order)
    if np.dtype(dtype).kind == "f":
        vol[0, 0, :5] = [np.nan, np.inf, -np.inf, -0.0, 0.0]
    return vol


@pytest.mark.parametrize("vol", [
    _frames(np.float32), _frames(np.float64), _frames(np.uint8), _frames(np.uint16), _frames(np.int16),
    _frames(np.int32), _frames(">f4"), _frames(np.int64), _frames(np.float32, order="F"),
], ids=["f4", "f8", "u1", "u2", "i2", "i4", "big-endian", "i8", "fortran"])
@pytest.mark.parametrize("window", [(10.0, 150.0), (0.0, 200.0), (60.0, 60.0), (80.0, 20.0)])
def test_the_shown_bframe_is_the_mat2gray_formula(win, monkeypatch, vol, window):
    load(win, shape=vol.shape)
    win.oct_data = win.oct_data_raw = vol
    e = win.Stratify
    monkeypatch.setattr(e, "_contrast_window", lambda *a: window)
    e._refreshGUI(items(bframeA_oct=True))
    shown = e.imgItem_bframe_oct_a.image
    expected = gray(vol[0], *window)
    assert shown.dtype == expected.dtype and shown.shape == expected.shape
    np.testing.assert_array_equal(shown, expected)
    assert np.array_equal(np.signbit(shown), np.signbit(expected))


def test_bframe_b_alone_computes_the_same_image(win):
    vol = load(win)
    e = win.Stratify
    e._refreshGUI(items(bframeB_oct=True))
    assert e.imgItem_bframe_oct_a.image is None
    np.testing.assert_array_equal(e.imgItem_bframe_oct_b.image, gray(vol[0], 0, 200))


def test_missing_volume_clears_both_images_but_curves_are_drawn(win):
    load(win)
    e = win.Stratify
    e._refreshGUI(items(all=True))
    win.oct_data = None
    e._refreshGUI(items(bframeA_oct=True, bframeB_oct=True, bframeA_curve=True))
    assert e.imgItem_bframe_oct_a.image is None and e.imgItem_bframe_oct_b.image is None
    assert len(e.bframe_plot_a.current_curves()) == 14


def test_slow_mode_clamps_the_column_for_image_and_curves(win):
    vol = load(win, shape=(3, 10, 6))
    curves = win.gCurve_data["curves"]
    curves["ILM"][:] = np.arange(18, dtype=float).reshape(3, 6) + 2
    e = win.Stratify
    e._refreshGUI()  # binds: middle column
    e.bframe_b_type = "Slow"
    e._bframe_b_slow_idx = 99
    e._refreshGUI(items(bframeB_oct=True, bframeB_curve=True))
    assert e._bframe_b_slow_idx == 5
    np.testing.assert_array_equal(e.imgItem_bframe_oct_b.image, gray(vol[:, :, 5].T, 0, 200))
    got = e.bframe_plot_b.current_curves()
    np.testing.assert_array_equal(got[KEYS.index("ILM")], curves["ILM"][:, 5])
    assert got[0].shape == (3,)


def test_overlay_colours_and_opacity_and_its_table_cache(win, monkeypatch):
    load(win, octa=True)
    octa = win.octa_data
    octa[0, 0, :3] = (0, 50, 100)
    e = win.Stratify
    win.ui.checkBox_OCTA.setChecked(False)
    e._refreshGUI(items(bframeA_octa=True))
    assert e.imgItem_bframe_octa_a.image is None

    win.ui.checkBox_OCTA.setChecked(True)  # the window's own redraw may fill the cache
    e._invalidateVolumeCache()
    made = []
    cmap = e.bframeA_cmpbar.colorMap()
    original = type(cmap).getLookupTable
    monkeypatch.setattr(type(cmap), "getLookupTable",
                        lambda self, *a, **k: made.append(k) or original(self, *a, **k))
    e._refreshGUI(items(bframeA_octa=True))
    rgba = e.imgItem_bframe_octa_a.image
    intensity = gray(octa[0], 0, 100)
    lut = e._cached_octa_lut
    assert rgba.shape == (10, 6, 4) and made == [{"nPts": 256}] and e._cached_octa_cmap is cmap
    np.testing.assert_array_equal(rgba[..., :3], np.asarray(lut)[intensity.astype(np.uint8)][..., :3])
    np.testing.assert_array_equal(rgba[..., 3], intensity)
    assert rgba[0, 0, 3] == 0 and rgba[0, 2, 3] == 255  # low end transparent, high end opaque

    e._refreshGUI(items(bframeA_octa=True))
    assert len(made) == 1 and e._cached_octa_lut is lut
    e.bframeA_cmpbar.setColorMap(ed.pg.colormap.get("viridis"))
    made.clear()  # the bar makes tables of its own
    e._refreshGUI(items(bframeA_octa=True))
    e._refreshGUI(items(bframeA_octa=True))
    assert made == [{"nPts": 256}] and e._cached_octa_cmap is e.bframeA_cmpbar.colorMap()
    assert e._cached_octa_lut is not lut


def test_flattening_shifts_only_traced_boundaries(win):
    vol = load(win, shape=(3, 10, 6))
    set_frame(win, 2)
    cd = win.gCurve_data
    cd["curves"]["ILM"][:] = 4.0
    cd["curves"]["RPEBM"][:] = 1.0  # nothing above 1: not traced
    offset = np.arange(18, dtype=float).reshape(3, 6)
    cd["flatten_offset"] = offset
    show_flatten(win, vol, None)
    e = win.Stratify
    e._refreshGUI(items(bframeA_curve=True, bframeB_curve=True))
    a, b = e.bframe_plot_a.current_curves(), e.bframe_plot_b.current_curves()
    for got in (a, b):
        np.testing.assert_array_equal(got[KEYS.index("ILM")], 4.0 + offset[1])
        np.testing.assert_array_equal(got[KEYS.index("RPEBM")], np.ones(6))
        np.testing.assert_array_equal(got[KEYS.index("PVD")], np.zeros(6))
    cd["flatten_offset"] = 3  # a number is added as it is
    e._refreshGUI(items(bframeA_curve=True))
    np.testing.assert_array_equal(e.bframe_plot_a.current_curves()[KEYS.index("ILM")], np.full(6, 7.0))


@pytest.mark.parametrize("mode", ["Fast", "Slow"])
def test_bframe_b_shifts_only_the_frames_whose_row_is_traced(win, mode):
    vol = load(win, shape=(3, 10, 6))
    cd = win.gCurve_data
    ilm = cd["curves"]["ILM"]
    ilm[0], ilm[1], ilm[2] = 4.0, 0.0, 6.0  # frame 1 never traced
    offset = np.arange(18, dtype=float).reshape(3, 6) - 5
    cd["flatten_offset"] = offset
    show_flatten(win, vol, None)
    e = win.Stratify
    e.bframe_b_type = mode
    e._refreshGUI()  # binds: middle column
    e._bframe_b_slow_idx = 4
    set_frame(win, 2)  # the frame at index 1
    e._refreshGUI(items(bframeB_curve=True))
    got = e.bframe_plot_b.current_curves()[KEYS.index("ILM")]
    if mode == "Fast":
        np.testing.assert_array_equal(got, np.zeros(6))
    else:
        np.testing.assert_array_equal(got, [4.0 + offset[0, 4], 0.0, 6.0 + offset[2, 4]])


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.int64])
@pytest.mark.parametrize("offset_kind", ["per-frame", "per-ascan", "number"])
def test_slow_column_of_a_flattened_boundary(win, dtype, offset_kind):
    vol = load(win, shape=(3, 10, 6))
    cd = win.gCurve_data
    ilm = (np.arange(18).reshape(3, 6) % 5).astype(dtype)  # a value above 1 somewhere in the middle
    cd["curves"] = {"ILM": ilm, "RPEBM": np.zeros((3, 6), dtype)}
    offset = {"per-frame": np.arange(18, dtype=float).reshape(3, 6) * 0.5,
              "per-ascan": np.arange(6, dtype=float), "number": 2.5}[offset_kind]
    cd["flatten_offset"] = offset
    show_flatten(win, vol, None)
    e = win.Stratify
    e.bframe_b_type = "Slow"
    e._refreshGUI()
    e._bframe_b_slow_idx = 4
    e._refreshGUI(items(bframeB_curve=True))
    ilm_got, rpe_got = e.bframe_plot_b.current_curves()
    np.testing.assert_array_equal(ilm_got, (ilm + offset)[:, 4])
    np.testing.assert_array_equal(rpe_got, np.zeros(3))


def test_pens_follow_the_boundary_rows(win):
    load(win)
    e = win.Stratify
    row = e.curve_ui_mapping["ILM"]
    row["line"].setCurrentIndex(0)
    row["visible"].setChecked(False)
    e.curve_ui_mapping["RPEBM"]["line"].setCurrentIndex(1)
    e._refreshGUI(items(bframeA_curve=True, bframeB_curve=True))
    pens_a, pens_b = e.bframe_plot_a._pens, e.bframe_plot_b._pens
    ilm, rpe = pens_a[KEYS.index("ILM")], pens_a[KEYS.index("RPEBM")]
    assert list(ilm) == ["color", "width", "style", "connect", "is_visible"]
    assert ilm["color"] == row["color"].color().getRgb() and ilm["width"] == 3 and ilm["connect"] == "finite"
    assert ilm["style"] == Qt.PenStyle.DashLine and rpe["style"] == Qt.PenStyle.SolidLine
    assert ilm["is_visible"] is False and rpe["is_visible"] is True
    e._bframeA_curves_visible = False
    e._refreshGUI(items(bframeA_curve=True, bframeB_curve=True))
    assert not any(p["is_visible"] for p in e.bframe_plot_a._pens)
    assert e.bframe_plot_b._pens[KEYS.index("RPEBM")]["is_visible"] is True


def test_region_of_interest_goes_to_bframe_a_only(win):
    load(win)
    set_quietly(win.ui.spinBox_roi_bot, 8)
    set_quietly(win.ui.spinBox_roi_top, 2)
    e = win.Stratify
    e._refreshGUI(items(bframeA_curve=True, bframeB_curve=True))
    assert e.bframe_plot_a.roi == [2.0, 8.0] and e.bframe_plot_b.roi is None


def test_nan_depths_are_handed_on_for_gaps(win):
    load(win)
    win.gCurve_data["curves"]["ILM"][0, 2] = np.nan
    e = win.Stratify
    e._refreshGUI(items(bframeA_curve=True))
    assert np.isnan(e.bframe_plot_a.current_curves()[KEYS.index("ILM")][2])


def test_empty_and_missing_curve_sets(win):
    vol = load(win)
    e = win.Stratify
    win.gCurve_data = dict(win.gCurve_data, curves={})
    e._refreshGUI(items(bframeA_curve=True, bframeB_curve=True))
    assert e.bframe_plot_a.current_curves() == [] and e.bframe_plot_b.current_curves() == []
    win.gCurve_data = None
    e._refreshGUI(items(all=True))
    assert e.bframe_plot_a.gCurves is None and e.bframe_plot_b.gCurves is None
    np.testing.assert_array_equal(e.imgItem_bframe_oct_a.image, gray(vol[0], 0, 200))
    assert e.imgItem_bframe_oct_b.image is not None
    assert e.imgItem_enface.image is None and e._enface_indicator_ready is False


def test_a_failing_step_ends_the_call_with_earlier_steps_applied(win):
    vol = load(win)
    win.gCurve_data = dict(win.gCurve_data, curves={"NOSUCH": np.zeros((3, 6))})
    e = win.Stratify
    with pytest.raises(KeyError, match="NOSUCH"):
        e._refreshGUI(items(bframeA_oct=True, bframeA_curve=True, bframeB_oct=True))
    np.testing.assert_array_equal(e.imgItem_bframe_oct_a.image, gray(vol[0], 0, 200))
    assert e.imgItem_bframe_oct_b.image is None


# ----------------------------------------------------------- en-face --


def layer_data(win, frames=4, ascans=8):
    load(win, shape=(frames, 12, ascans))
    win.gCurve_data["curves"]["ILM"][:] = np.arange(frames * ascans, dtype=float).reshape(frames, ascans) % 7 + 2
    return win.gCurve_data["curves"]["ILM"]


def test_layer_image_is_squared_and_indicator_scaled(win):
    depth = layer_data(win)
    e = win.Stratify
    e._set_slab_by_key("ILM")
    assert e._get_slab_key() == "ILM"
    e._refreshGUI(items(enfaceA_img=True, enfaceA_indicators=True))
    expected = ed._nearest_square_upsample(ed.dp.mat2gray(4 - depth) * 255)
    np.testing.assert_array_equal(e.imgItem_enface.image, expected)
    assert e.imgItem_enface.image.shape == (8, 8)
    assert e._enface_frame_scale == 2.0 and e._enface_display_side == 8
    assert e.enface_plot.indicatorPos == [2.0, 2.0] and e.enface_plot.plotSize == [8.0, 8.0]
    assert e._enface_indicator_ready is True

    e.isTranspose = True
    e._refreshGUI(items(enfaceA_img=True))
    expected = ed._nearest_square_upsample((ed.dp.mat2gray(4 - depth) * 255).T)
    np.testing.assert_array_equal(e.imgItem_enface.image, expected)
    assert e._enface_frame_scale == 2.0  # square state from frames x A-scans


def test_projection_modes_hand_over_to_the_projection(win, monkeypatch):
    layer_data(win)
    e = win.Stratify
    called = []
    monkeypatch.setattr(e, "_refresh_enface_projection", lambda: called.append(1))
    e._enface_mode = "oct"
    e._refreshGUI(items(enfaceA_img=True))
    assert called == [1]
    win.gCurve_data = None
    e.imgItem_enface.setImage(np.ones((2, 2)))
    e._refreshGUI(items(enfaceA_img=True))
    assert called == [1] and e.imgItem_enface.image is None


def test_interpolation_marks_are_magenta_dots(win):
    layer_data(win)
    e = win.Stratify
    e._set_slab_by_key("ILM")
    mask = np.zeros((4, 8), np.uint8)
    mask[1, 3] = 1
    e.interp_key_curve_ranges = {"ILM": mask}
    e._refreshGUI(items(enfaceA_interp=True))
    img = e.imgItem_enface_interp_line.image
    assert img.shape == (8, 8, 4)
    marked = np.argwhere(img[..., 3] == 255)
    assert len(marked) == 2 and set(map(tuple, img[tuple(marked.T)].tolist())) == {(255, 0, 255, 255)}
    assert img[..., 3].sum() == 2 * 255 and img[img[..., 3] == 0].max() == 0
    e._enface_mode = "octa"
    e._refreshGUI(items(enfaceA_interp=True))
    assert e.imgItem_enface_interp_line.image is None


def test_indicator_takes_the_short_path_while_browsing_once_ready(win, monkeypatch):
    layer_data(win)
    e = win.Stratify
    sizes = []
    monkeypatch.setattr(e.enface_plot, "setPlotSize", lambda s: sizes.append(list(s)))
    e.reset_state()
    e._refreshGUI(items(enfaceA_indicators=True), browse_mode=True)
    assert sizes == [[8, 8]] and e._enface_indicator_ready is True
    set_frame(win, 3)
    e._refreshGUI(items(enfaceA_indicators=True), browse_mode=True)
    assert sizes == [[8, 8]] and e.enface_plot.indicatorPos == [6.0, 6.0]


@pytest.mark.parametrize("browse", [False, True])
def test_indicator_failure_leaves_signals_unblocked(win, monkeypatch, browse):
    layer_data(win)
    e = win.Stratify
    e._enface_indicator_ready = browse

    def boom(pos):
        assert e.enface_plot.signalsBlocked()
        raise RuntimeError("indicator")

    monkeypatch.setattr(e.enface_plot, "setIndicatorPos", boom)
    with pytest.raises(RuntimeError, match="indicator"):
        e._refreshGUI(items(enfaceA_indicators=True), browse_mode=True)
    assert not e.enface_plot.signalsBlocked()
    assert e._enface_indicator_ready is browse


# ---------------------------------------------------------------- 3-D --

needs_vtk = pytest.mark.skipif(not ed.VTK_AVAILABLE, reason="VTK not importable")


@needs_vtk
def test_single_surface_takes_the_enface_window_and_opaque_colours(win, monkeypatch):
    depth = layer_data(win)
    e = win.Stratify
    cameras, renders = [], []
    monkeypatch.setattr(e, "_apply_default_3d_camera", lambda: cameras.append(1))
    monkeypatch.setattr(e.glView.GetRenderWindow(), "Render", lambda: renders.append(1), raising=False)
    e.ui.doubleSpinBox_enfaceA_cmbar_high.setValue(0.8)
    e.ui.doubleSpinBox_enfaceA_cmbar_low.setValue(0.2)
    e.ui.checkBox_all_curves_3d.setChecked(False)
    e._set_slab_by_key("ILM")
    del cameras[:], renders[:]  # the controls above redraw on their own
    e._refreshGUI(items(enfaceB_img=True))
    mapper = e.curve_vtk_mapper
    surface = mapper.GetInput()
    assert surface.GetNumberOfPoints() == 64  # squared 4 x 8 -> 8 x 8
    assert mapper.GetScalarRange() == pytest.approx((0.2, 0.8))
    table = mapper.GetLookupTable()
    assert table.GetNumberOfTableValues() == 256
    lut = np.asarray(e.enfaceA_cmpbar.colorMap().getLookupTable(nPts=256))
    assert table.GetTableValue(10) == pytest.approx(tuple(lut[10, :3] / 255.0) + (1.0,), abs=1e-6)
    assert e.curve_vtk_actor.GetVisibility() and not any(
        a.GetVisibility() for a, _m in e._multi_curve_vtk_actors.values())
    height = ed._nearest_square_upsample(4 - depth)  # S: first axis of "volume_size"
    points = ed.numpy_support.vtk_to_numpy(surface.GetPoints().GetData())
    expected = ed.numpy_support.vtk_to_numpy(e._create_surface_from_image(height).GetPoints().GetData())
    np.testing.assert_array_equal(points, expected)
    assert cameras == [1] and renders == [1]


@needs_vtk
def test_a_few_untraced_points_leave_the_rest_of_the_surface_coloured(win, monkeypatch):
    depth = layer_data(win)
    depth[1, 3] = np.nan
    e = win.Stratify
    monkeypatch.setattr(e, "_apply_default_3d_camera", lambda: None)
    e.ui.checkBox_all_curves_3d.setChecked(False)
    e._set_slab_by_key("ILM")
    e._refreshGUI(items(enfaceB_img=True))
    scalars = ed.numpy_support.vtk_to_numpy(e.curve_vtk_mapper.GetInput().GetPointData().GetScalars())
    untraced = np.isnan(ed._nearest_square_upsample(4 - depth)).ravel()
    assert 0 < untraced.sum() < untraced.size // 4
    assert np.isnan(scalars[untraced]).all() and np.isfinite(scalars[~untraced]).all()
    assert scalars[~untraced].min() == 0.0 and 0.99 < scalars[~untraced].max() < 1.0


@needs_vtk
def test_all_curves_shows_one_coloured_surface_per_visible_boundary(win, monkeypatch):
    layer_data(win)
    e = win.Stratify
    monkeypatch.setattr(e, "_apply_default_3d_camera", lambda: None)
    for key, row in e.curve_ui_mapping.items():
        row["visible"].setChecked(key in ("ILM", "RPEBM"))
    e.ui.checkBox_all_curves_3d.blockSignals(True)
    e.ui.checkBox_all_curves_3d.setChecked(True)
    e.ui.checkBox_all_curves_3d.blockSignals(False)
    e._refreshGUI(items(enfaceB_img=True))
    shown = [k for k, (a, _m) in e._multi_curve_vtk_actors.items() if a.GetVisibility()]
    assert sorted(shown) == ["ILM", "RPEBM"] and not e.curve_vtk_actor.GetVisibility()
    actor, mapper = e._multi_curve_vtk_actors["RPEBM"]
    r, g, b, _ = e.curve_ui_mapping["RPEBM"]["color"].color().getRgbF()
    assert actor.GetProperty().GetColor() == pytest.approx((r, g, b))
    assert not mapper.GetScalarVisibility() and mapper.GetInput().GetNumberOfPoints() == 64
    e.curve_ui_mapping["RPEBM"]["visible"].setChecked(False)
    e._refreshGUI(items(enfaceB_img=True))
    assert not actor.GetVisibility() and mapper.GetInput().GetNumberOfPoints() == 0


@needs_vtk
def test_no_curve_set_empties_every_surface(win, monkeypatch):
    layer_data(win)
    e = win.Stratify
    cameras = []
    monkeypatch.setattr(e, "_apply_default_3d_camera", lambda: cameras.append(1))
    e._refreshGUI(items(enfaceB_img=True))
    win.gCurve_data = None
    e._refreshGUI(items(enfaceB_img=True))
    assert e.curve_vtk_mapper.GetInput() is None and cameras == [1]
    assert all(not a.GetVisibility() and m.GetInput().GetNumberOfPoints() == 0
               for a, m in e._multi_curve_vtk_actors.values())


def test_without_a_vtk_scene_the_surface_step_does_nothing(win, monkeypatch):
    layer_data(win)
    e = win.Stratify
    monkeypatch.setattr(e, "curve_vtk_mapper", None)
    monkeypatch.setattr(e, "_apply_default_3d_camera", lambda: pytest.fail("no scene: no camera"))
    e._refreshGUI(items(enfaceB_img=True))
