"""En-face view of the editor: slab list per mode, square-display state, mode
cycle, slab surfaces, projection, square stretch, display windows and levels."""
import logging
import types

import numpy as np
import pytest

from editor_views_support import ed, editor, load, refreshes, window  # noqa: F401

KEYS = list(ed.ENFACE_SLAB_PRESETS)


def items(combo):
    return [combo.itemText(i) for i in range(combo.count())]


def show_only(editor, keys):  # noqa: F811
    for key, row in editor.curve_ui_mapping.items():
        row["visible"].blockSignals(True)
        row["visible"].setChecked(key in keys)
        row["visible"].blockSignals(False)


# ---- slab selection


def test_layer_list_follows_visibility(editor, refreshes):  # noqa: F811
    combo = editor.ui.comboBox_enfaceA_Slab
    show_only(editor, {"ILM", "GCLIPL", "RPEBM"})
    assert editor._sync_enface_slab_combobox() is False  # ILM stays selected
    assert items(combo) == ["1.ILM", "3.GCLIPL", "11.RPEBM"] and combo.currentText() == "1.ILM"

    show_only(editor, {"GCLIPL", "RPEBM"})  # the selected boundary is hidden
    assert editor._sync_enface_slab_combobox() is True
    assert combo.currentText() == "3.GCLIPL" and editor._last_slab_key == "GCLIPL"
    show_only(editor, {"ILM", "GCLIPL", "RPEBM"})
    assert editor._sync_enface_slab_combobox() is False and combo.currentText() == "3.GCLIPL"

    show_only(editor, set())
    assert editor._sync_enface_slab_combobox() is False
    assert combo.count() == 0 and editor._get_slab_key() == "GCLIPL"
    editor._populate_enface_slab_combobox()
    assert combo.count() == 0
    editor._remember_enface_slab_selection()  # empty combo: nothing stored
    assert editor._enface_slab_by_mode["layer"] == "ILM"
    assert refreshes == []  # rebuilds run with the combo's signals blocked


def test_set_slab_by_key_selects_listed_boundaries_in_layer_mode_only(editor, refreshes):  # noqa: F811
    show_only(editor, {"ILM", "RPEBM"})
    editor._sync_enface_slab_combobox()
    editor._set_slab_by_key("RPEBM")
    assert editor.ui.comboBox_enfaceA_Slab.currentText() == "11.RPEBM" and editor._last_slab_key == "RPEBM"
    assert refreshes == [("_refreshGUI", {"enfaceA_img", "enfaceA_interp", "enfaceB_img"})]

    refreshes.clear()
    editor._set_slab_by_key("GCLIPL")  # hidden: not listed
    editor._set_slab_by_key("NOPE")
    assert editor.ui.comboBox_enfaceA_Slab.currentText() == "11.RPEBM" and refreshes == []

    editor.onEnfaceModeButtonClicked()  # OCT mode
    refreshes.clear()
    editor._set_slab_by_key("ILM")
    assert editor.ui.comboBox_enfaceA_Slab.currentText() == "Whole"
    assert editor._last_slab_key == "RPEBM" and editor._get_slab_key() == "RPEBM"
    assert refreshes == []


def test_mode_cycle_restores_each_modes_choice(editor, refreshes):  # noqa: F811
    combo = editor.ui.comboBox_enfaceA_Slab
    show_only(editor, {"ILM", "GCLIPL"})
    editor._sync_enface_slab_combobox()
    editor._set_slab_by_key("GCLIPL")
    assert combo.currentText() == "3.GCLIPL"
    assert editor._get_enface_slab_preset() == "Superficial"  # a boundary label is no preset

    texts, cmaps = [], []
    for _ in range(3):
        refreshes.clear()
        editor.onEnfaceModeButtonClicked()
        texts.append(editor.ui.pushButton_enface_mode.text())
        cmaps.append(editor.enfaceA_cmpbar.colorMap())
        assert refreshes == [("_refreshGUI", {"enfaceA_img", "enfaceA_interp", "enfaceA_indicators"})]
        if editor._enface_mode == "oct":
            assert items(combo) == KEYS and combo.currentText() == "Whole"
            combo.setCurrentText("Deep")  # remembered at once by the slot
            assert refreshes[-1] == ("_refreshGUI", {"enfaceA_img", "enfaceA_interp"})
    assert texts == ["OCT", "OCTA", "Layer"] and editor._enface_mode == "layer"
    assert cmaps[0] is ed.ENFACE_MODE_CMAPS["oct"] and cmaps[1] is ed.ENFACE_MODE_CMAPS["octa"]
    assert cmaps[2].name == "turbo"
    assert combo.currentText() == "3.GCLIPL" and editor._enface_slab_by_mode["layer"] == "3.GCLIPL"
    assert editor._enface_slab_by_mode == {"layer": "3.GCLIPL", "oct": "Deep", "octa": "Whole"}

    editor.onEnfaceModeButtonClicked()
    assert combo.currentText() == "Deep" and editor._get_enface_slab_preset() == "Deep"


@pytest.mark.parametrize("shape, side, fs, as_", [((100, 400), 400, 4.0, 1.0), ((512, 256), 512, 1.0, 2.0),
                                                   ((0, 7), 1, 1.0, 1.0), ((5, 0), 1, 1.0, 1.0)])
def test_square_state(editor, shape, side, fs, as_):  # noqa: F811
    editor._update_enface_square_state(np.zeros(shape))
    assert (editor._enface_display_side, editor._enface_frame_scale, editor._enface_ascan_scale) == (side, fs, as_)


# ---- slab surfaces and projection


BOUNDARIES = ["PVD", "ILM", "NFLGCL", "GCLIPL", "IPLINL", "INLOPL", "OPLONL", "ELM", "EZ", "EZIZ", "IZRPE",
              "RPEBM", "SATHAL", "CHOROID"]


def curves_with(**values):
    return {k: np.full((1, 1), float(values.get(k, 0.0))) for k in BOUNDARIES}


def boundaries(editor, preset, curves, nrows=496, offsets=0):  # noqa: F811
    editor.onEnfaceModeButtonClicked()  # OCT mode lists the presets
    editor.ui.comboBox_enfaceA_Slab.setCurrentText(preset)
    return editor._enface_slab_boundaries(curves, nrows, offsets)


@pytest.mark.parametrize("preset, values, offsets, expected", [
    ("Superficial", dict(ILM=100.7, NFLGCL=130, IPLINL=160), 0, (99, 150)),
    ("Deep", dict(OPLONL=200.2, RPEBM=180.9), 0, (180, 181)),  # crossing boundaries
    ("Deep", dict(OPLONL=600, RPEBM=700), 0, (495, 495)),  # beyond the last row
    ("Whole", {}, 7, (0, 1)),  # an all-zero dictionary gets no offset
    ("Choroid", dict(RPEBM=10, CHOROID=20), 5, (14, 25)),
])
def test_slab_boundaries(editor, refreshes, preset, values, offsets, expected):  # noqa: F811
    upper, lower = boundaries(editor, preset, curves_with(**values), offsets=offsets)
    assert upper.dtype == np.int32 and lower.dtype == np.int32
    assert upper.flags.c_contiguous and lower.flags.c_contiguous
    assert (int(upper[0, 0]), int(lower[0, 0])) == expected


def test_slab_boundaries_deep_equals_outer_and_missing_boundary(editor, refreshes):  # noqa: F811
    rng = np.random.default_rng(1)
    curves = {k: rng.uniform(0, 60, (3, 4)) for k in curves_with()}
    deep = boundaries(editor, "Deep", curves, nrows=50)
    editor.ui.comboBox_enfaceA_Slab.setCurrentText("Outer")
    outer = editor._enface_slab_boundaries(curves, 50, 0)
    assert all(np.array_equal(a, b) for a, b in zip(deep, outer))
    assert ((deep[0] >= 0) & (deep[1] <= 49)).all()
    del curves["RPEBM"]
    assert editor._enface_slab_boundaries(curves, 50, 0) == (None, None)


def test_projection_refresh_shows_the_stretched_projection(window, editor, monkeypatch):  # noqa: F811
    rng = np.random.default_rng(2)
    oct_data = rng.random((4, 20, 8)).astype(np.float32)
    load(window, oct_data, curves={"ILM": 3.0, "CHOROID": 12.0})
    calls = []
    real = ed.dp.generate_enface_image

    def spy(volume, upper, lower, proj_type):
        calls.append((volume, upper.copy(), lower.copy(), proj_type))
        return real(volume, upper, lower, proj_type=proj_type)

    monkeypatch.setattr(ed.dp, "generate_enface_image", spy)
    editor.onEnfaceModeButtonClicked()  # OCT, "Whole": rows 2 .. 12
    (volume, upper, lower, proj_type), = calls
    assert volume is oct_data and proj_type == "Mean"
    assert (upper == 2).all() and (lower == 12).all()
    proj = editor._enface_proj_img
    assert proj.shape == (4, 8)
    expected = oct_data[:, 2:12, :].mean(axis=1)
    expected = (expected - expected.min()) / (expected.max() - expected.min()) * 255.0
    np.testing.assert_allclose(proj, expected, rtol=1e-5)
    shown = editor.imgItem_enface.image
    assert shown.shape == (8, 8) and np.array_equal(shown, ed._nearest_square_upsample(proj))
    assert (editor._enface_frame_scale, editor._enface_ascan_scale) == (2.0, 1.0)
    assert list(editor.imgItem_enface.levels) == [0.0, 255.0]

    editor.onTranspose()
    assert editor._enface_proj_img.shape == (4, 8) and (editor._enface_frame_scale, editor._enface_ascan_scale) == (2.0, 1.0)
    assert np.array_equal(editor.imgItem_enface.image, ed._nearest_square_upsample(proj.T))

    calls.clear()
    editor.onEnfaceModeButtonClicked()  # OCTA without an OCTA volume
    assert calls == [] and editor.imgItem_enface.image is None and editor._enface_proj_img is None


def test_projection_failure_is_logged_and_clears(window, editor, monkeypatch, caplog):  # noqa: F811
    load(window, np.ones((2, 10, 3), np.float32), curves={"ILM": 1.0, "CHOROID": 5.0})
    editor.onEnfaceModeButtonClicked()
    assert editor.imgItem_enface.image is not None

    def boom(*a, **k):
        raise RuntimeError("no projection")

    monkeypatch.setattr(ed.dp, "generate_enface_image", boom)
    with caplog.at_level(logging.WARNING, logger=ed.__name__):
        editor._refresh_enface_projection()
    rec, = [r for r in caplog.records if r.getMessage() == "Failed to generate enface projection"]
    assert rec.exc_info and "no projection" in str(rec.exc_info[1])
    assert editor.imgItem_enface.image is None and editor._enface_proj_img is None

    caplog.clear()
    del window.gCurve_data["curves"]["CHOROID"]  # missing boundary: cleared silently
    monkeypatch.undo()
    editor._refresh_enface_projection()
    assert editor.imgItem_enface.image is None and caplog.records == []


@pytest.mark.parametrize("shape, rows, cols", [((3, 5), [0, 0, 1, 2, 2], [0, 1, 2, 3, 4]),
                                                ((5, 2), [0, 1, 2, 3, 4], [0, 0, 0, 1, 1])])
def test_nearest_square_upsample(shape, rows, cols):
    img = np.arange(np.prod(shape), dtype=np.uint16).reshape(shape)
    out = ed._nearest_square_upsample(img)
    assert out.dtype == np.uint16 and np.array_equal(out, img[rows][:, cols])
    rgb = np.stack([img, img + 1, img + 2], axis=-1)
    assert np.array_equal(ed._nearest_square_upsample(rgb), rgb[rows][:, cols])


def test_nearest_square_upsample_leaves_others_alone():
    for img in (np.zeros((4, 4)), np.zeros(5), np.zeros((2, 3, 1, 1))):
        assert ed._nearest_square_upsample(img) is img
    with pytest.raises(ValueError):
        ed._nearest_square_upsample(np.zeros((0, 3)))


# ---- display windows


@pytest.mark.parametrize("data, stored, fractions, expected", [
    (np.array([10, 200], np.uint8), [0, 1], (0.0, 1.0), (10.0, 200.0)),
    (np.array([10, 200], np.uint8), [0, 1], (0.25, 0.75), (57.5, 152.5)),
    (np.array([3, 9], np.uint16), [0, 400], (0.0, 0.5), (0.0, 200.0)),
    (np.array([3.0, 9.0]), [0, 1], (0.2, 0.8), (0.2, 0.8)),
    (np.array([-3.0, np.nan, 9.0]), [5, 5], (0.0, 1.0), (-3.0, 9.0)),
    (np.array([-3.0, np.nan, 9.0]), [np.nan, 7], (0.0, 1.0), (-3.0, 9.0)),
    (np.array([-3.0, np.nan, 9.0]), [0, 1, 2], (0.0, 1.0), (-3.0, 9.0)),
    (np.array([-3.0, np.nan, 9.0]), None, (0.0, 1.0), (-3.0, 9.0)),
    (np.full(3, np.nan), None, (0.2, 0.8), (0.2, 0.8)),
    (np.full(3, 7, np.uint8), None, (0.0, 1.0), (0.0, 255.0)),
    (np.full(3, 7, np.uint16), None, (0.0, 1.0), (0.0, 65535.0)),
    (np.full(3, 3.5), None, (0.2, 0.8), (3.7, 4.3)),
    (np.zeros(0), None, (0.3, 0.4), (0.0, 1.0)),
])
def test_contrast_window(data, stored, fractions, expected):
    got = ed.Stratify._contrast_window(data, stored, *fractions)
    assert type(got) is tuple and all(type(v) is float for v in got)
    assert got == pytest.approx(expected)


def test_contrast_window_refuses_non_numbers():
    with pytest.raises(TypeError, match="spin_low"):
        ed.Stratify._contrast_window(np.zeros(2), None, "0.1", 1.0)
    with pytest.raises(TypeError):
        ed.Stratify._contrast_window(np.zeros(2), [None, 1], 0.0, 1.0)


def test_whole_volume_window_scan_is_kept_for_browse_ticks_only(window, editor, monkeypatch):  # noqa: F811
    # without a stored range the window is a scan of the volume; browse ticks
    # reuse the scan of the same volume, any other refresh scans again
    scans = []

    class CountingNumpy:
        def __getattr__(self, name):
            if name == "fmin":  # the scan's NaN-skipping minimum
                return types.SimpleNamespace(
                    reduce=lambda a, *args, **kw: (scans.append(a), np.fmin.reduce(a, *args, **kw))[1])
            return getattr(np, name)

    monkeypatch.setattr(ed, "np", CountingNumpy())
    big = np.zeros((2, 600, 1000), np.float32)  # big enough to be remembered
    big[0, 0, 0], big[1, 5, 5] = -4.0, np.nan
    big[1, 2, 3] = 12.0
    window_of = lambda v: ed.Stratify._contrast_window(v, None, 0.0, 1.0)  # noqa: E731
    browse_tick = lambda: editor._refreshGUI(ed.UpdateUIItems(), browse_mode=True)  # noqa: E731
    assert window_of(big) == (-4.0, 12.0) and len(scans) == 1
    browse_tick()
    assert window_of(big) == (-4.0, 12.0) and len(scans) == 1
    other = big.copy()
    other[0, 0, 0] = -8.0
    assert window_of(other) == (-8.0, 12.0) and len(scans) == 2  # another volume has its own scan
    big[1, 2, 3] = 20.0
    editor._refreshGUI(ed.UpdateUIItems())  # a full refresh forgets every scan
    assert window_of(big) == (-4.0, 20.0) and len(scans) == 3
    assert window_of(big[:, ::2]) == (-4.0, 20.0) and len(scans) == 4  # a view is not its base
    small = np.array([1.0, 3.0])
    assert window_of(small) == window_of(small) == (1.0, 3.0) and len(scans) == 6  # small ones are cheap


def test_oct_levels_and_8bit_volume(window, editor):  # noqa: F811
    assert editor._oct_display_levels() is None and editor._oct_volume_as_display_uint8() is None
    vol = np.array([[[0.0, 50.0, 100.0, np.nan]]], np.float32)
    load(window, vol)
    window.oct_data_range = [0.0, 100.0]
    editor.ui.doubleSpinBox_bframeB_cmbar_low.setValue(0.1)
    editor.ui.doubleSpinBox_bframeB_cmbar_high.setValue(0.9)
    assert editor._oct_display_levels() == pytest.approx((10.0, 90.0))
    u8 = editor._oct_volume_as_display_uint8()
    assert u8.dtype == np.uint8 and u8.shape == vol.shape
    assert u8.ravel().tolist() == [0, 127, 255, 0]  # truncated, NaN reads 0


def test_enface_levels_and_spin_pairs(editor, refreshes):  # noqa: F811
    low, high = editor.ui.doubleSpinBox_enfaceA_cmbar_low, editor.ui.doubleSpinBox_enfaceA_cmbar_high
    low.setValue(0.1)
    high.setValue(0.9)
    assert editor._enface_display_levels() == [25.5, 229.5]
    assert tuple(editor.enfaceA_cmpbar.levels()) == pytest.approx((25.5, 229.5))
    assert editor.imgItem_enface.image is None  # only the bar got the levels
    assert refreshes[-1] == ("_refreshGUI", {"enfaceA_img", "enfaceB_img"})

    refreshes.clear()
    low.setValue(0.9)  # equal to high: the low box gives way
    assert low.value() == pytest.approx(0.89)
    high.setValue(0.3)
    assert high.value() == pytest.approx(0.9)
    editor.onEnfaceModeButtonClicked()
    refreshes.clear()
    low.setValue(0.2)
    assert refreshes == [("_refreshGUI", {"enfaceA_img"})]

    b_low, b_high = editor.ui.doubleSpinBox_bframeB_cmbar_low, editor.ui.doubleSpinBox_bframeB_cmbar_high
    refreshes.clear()
    b_high.setValue(0.01)
    b_low.setValue(0.01)
    assert b_low.value() == 0.0 and refreshes[-1] == ("request_bframe_refresh", {"bframeA_oct", "bframeB_oct"})
    refreshes.clear()
    editor.ui.doubleSpinBox_bframeA_cmbar_low.setValue(0.5)
    assert refreshes == [("request_bframe_refresh", {"bframeA_octa"})]


def test_colour_map_changes(editor, refreshes, caplog):  # noqa: F811
    editor.onColormap_changed(editor.bframeA_cmpbar)
    assert refreshes == [("_refreshGUI", {"bframeA_octa"})]
    refreshes.clear()
    with caplog.at_level(logging.INFO, logger=ed.__name__):
        editor.onColormap_changed(editor.bframeB_cmpbar)
    assert refreshes == [] and [r.getMessage().startswith("BFrame A: ") for r in caplog.records] == [True]
    editor.onColormap_changed(editor.enfaceA_cmpbar)  # layer mode: the 3-D view follows
    assert refreshes == [("_refreshGUI", {"enfaceB_img"})]
    editor.onEnfaceModeButtonClicked()
    refreshes.clear()
    editor.onColormap_changed(editor.enfaceA_cmpbar)
    editor.onColormap_changed(object())
    assert refreshes == []


@pytest.mark.parametrize("gray", [
    np.array([[[-0.5, 0.0, 0.5, 0.999, 1.0, 1.5, np.nan]]], np.float32),
    np.array([[[-0.5, 0.0, 0.5, 0.999, 1.0, 1.5, np.nan]]], np.float64)[:, :, ::-1],  # not contiguous
    np.array([[[0, 1, 1, 0, 1, 0, 1]]], np.int64),
])
def test_8bit_volume_matches_the_numpy_formula(window, editor, monkeypatch, gray):  # noqa: F811
    load(window, np.zeros((1, 1, 7), np.float32))
    monkeypatch.setattr(ed.dp, "mat2gray", lambda volume, limits: gray)
    with np.errstate(invalid="ignore"):
        expected = np.nan_to_num(np.clip(gray * 255.0, 0, 255), nan=0.0).astype(np.uint8)
    got = editor._oct_volume_as_display_uint8()
    assert got.dtype == np.uint8 and np.array_equal(got, expected)
