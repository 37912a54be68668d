"""B-frame B fast/slow mode with its corrector controls, en-face transpose,
permute and flip slots, and the stack saves of both B-frame plots."""
import numpy as np
import pytest

from editor_views_support import ed, editor, load, refreshes, window  # noqa: F401

MODE_REDRAW = ("_refreshGUI", {"bframeB_oct", "bframeA_octa", "bframeB_curve", "enfaceA_indicators"})


def menu_state(plot, prefix):
    return [(a.isVisible(), a.isEnabled(), a.isChecked()) for a in plot.menu.actions() if a.text().startswith(prefix)]


def test_fast_slow_round_trip(window, editor, refreshes, monkeypatch):  # noqa: F811
    load(window, np.zeros((3, 4, 10), np.float32))
    plot, combo = editor.bframe_plot_b, editor.controlPanel.comboBox_corrector
    types = []
    monkeypatch.setattr(plot, "setEditorType", types.append)
    combo.setCurrentText("Liner")
    types.clear()
    editor._bframe_b_slow_idx = 40

    editor.onChangeBframeType()
    assert editor.bframe_b_type == "Slow" and editor.ui.pushButton_bframe_type.toolTip() == "Change to Fast Scan View"
    assert combo.currentText() == "None" and not combo.isEnabled() and types == ["None"]
    assert not plot.editorMenuEnabled() and editor._bframe_b_slow_idx == 9
    assert set(menu_state(plot, "Corrector:")) == {(False, False, False)}
    # hidden and disabled; the plot's own return to "auto" marks its entry again
    assert menu_state(plot, "correction:") == [(False, False, True), (False, False, False)]
    assert plot.curve_selection_mode == "auto"
    assert any(a.isVisible() for a in plot.menu.actions() if a.text().startswith("Save"))
    assert refreshes == [MODE_REDRAW]

    editor._bframe_b_slow_idx = -5
    editor.onChangeBframeType()
    assert editor.bframe_b_type == "Fast" and editor.ui.pushButton_bframe_type.toolTip() == "Change to Slow Scan View"
    assert combo.isEnabled() and combo.currentText() == "None" and plot.editorMenuEnabled()
    assert {s[:2] for s in menu_state(plot, "Corrector:")} == {(True, True)}
    assert {s[:2] for s in menu_state(plot, "correction:")} == {(True, True)}
    assert [s[2] for s in menu_state(plot, "correction:")] == [True, False]  # synced to "auto"
    assert editor._bframe_b_slow_idx == 0 and refreshes == [MODE_REDRAW] * 2

    editor.onChangeBframeType()  # already "None": no second editor-type call
    assert types == ["None"]


def test_corrector_menu_without_menu_or_mode_sync(editor, monkeypatch):  # noqa: F811
    plot = editor.bframe_plot_b
    calls = []
    monkeypatch.setattr(plot, "setCurveSelectionMode", calls.append)
    editor.bframe_b_type = "Slow"
    monkeypatch.setattr(plot, "menu", None)
    editor._sync_bframe_b_corrector_menu()
    assert calls == []
    monkeypatch.undo()

    class Plot:
        menu = plot.menu

        def setCurveSelectionMode(self, mode):
            calls.append(mode)

    monkeypatch.setattr(editor, "bframe_plot_b", Plot())
    editor._sync_bframe_b_corrector_menu()
    assert calls == [] and set(menu_state(Plot, "Corrector:")) == {(False, False, False)}


def test_transpose_round_trip(editor, refreshes, monkeypatch):  # noqa: F811
    resets, ranges = [], []
    monkeypatch.setattr(editor, "onResetCamera", lambda: resets.append(len(refreshes)))
    monkeypatch.setattr(editor.enface_plot.vb, "autoRange", lambda: ranges.append(len(refreshes)))
    redraw = ("_refreshGUI", {"enfaceA_img", "enfaceA_interp", "enfaceB_img", "enfaceA_indicators"})
    editor.onTranspose()
    assert (editor.isTranspose, editor.indicatorDirection) == (True, 0)
    assert editor.ui.pushButton_transp.toolTip() == "Transpose ON"
    editor.onTranspose()
    assert (editor.isTranspose, editor.indicatorDirection) == (False, 1)
    assert editor.ui.pushButton_transp.toolTip() == "Transpose OFF"
    assert refreshes == [redraw] * 2 and resets == [0, 1] and ranges == [1, 2]
    assert editor.ui.pushButton_transp.icon().cacheKey() != 0


@pytest.mark.parametrize("slot", ["onPermute_changed", "onFlip_changed"])
def test_permute_and_flip_refresh_without_flags(editor, refreshes, slot):  # noqa: F811
    getattr(editor, slot)(2)
    assert refreshes == [("_refreshGUI", set())]


# ---- stack saves


@pytest.fixture
def saver(editor, monkeypatch):  # noqa: F811
    """The plots' own saver replaced by a recorder, then both plots bound again."""
    calls = []

    def record(plot, save_type, filename, **kwargs):
        calls.append((plot, save_type, filename, kwargs))
        return "started"

    monkeypatch.setattr(ed.CurveEditorPlot, "_start_save_worker", record)
    for plot in (editor.bframe_plot_a, editor.bframe_plot_b):
        del plot._start_save_worker
        editor._bind_plot_stack_save_window(plot)
    return calls


def loaded(window, editor):  # noqa: F811
    vol = np.arange(2 * 3 * 4, dtype=np.float32).reshape(2, 3, 4)
    load(window, vol, curves={"ILM": np.array([[0.5, 2, 3, 4], [1, 2, 3, 4]]), "RPEBM": 1.0})
    window.oct_data_range = [0.0, 23.0]
    return vol


def test_fast_saves_get_the_windowed_volume(window, editor, saver):  # noqa: F811
    vol = loaded(window, editor)
    expected = (vol / 23.0 * 255.0).astype(np.uint8)
    for plot in (editor.bframe_plot_a, editor.bframe_plot_b):
        assert plot._start_save_worker("stack_with_curve", "f.tif", volume_data=vol, other=1) is None
        _, save_type, name, kwargs = saver[-1]
        assert (save_type, name, kwargs["levels"], kwargs["other"]) == ("stack_with_curve", "f.tif", (0.0, 255.0), 1)
        assert np.array_equal(kwargs["volume_data"], expected) and "gCurves_volume" not in kwargs
        plot._start_save_worker("stack", "g.tif")
        plot._start_save_worker("stack", "g.tif", volume_data=None)
        assert [c[3] for c in saver[-2:]] == [{}, {"volume_data": None}]


@pytest.mark.parametrize("save_type, with_curves", [("stack_with_curve", True), ("video_stack_with_curve", True),
                                                     ("stack", False), ("video_stack", False)])
def test_slow_save_gets_the_slow_stack(window, editor, saver, save_type, with_curves):  # noqa: F811
    vol = loaded(window, editor)
    editor.bframe_b_type = "Slow"
    editor.bframe_plot_b._start_save_worker(save_type, "s.tif")
    kwargs = saver[-1][3]
    u8 = (vol / 23.0 * 255.0).astype(np.uint8)
    assert kwargs["volume_data"].shape == (4, 3, 2) and kwargs["levels"] == (0.0, 255.0)
    for i in range(4):
        assert np.array_equal(kwargs["volume_data"][i], u8[:, :, i].T)
    if with_curves:
        curves = kwargs["gCurves_volume"]
        assert len(curves) == 14 and all(c.dtype == np.float64 and c.shape == (4, 2) for c in curves)
        assert curves[1].tolist() == [[0.5, 1], [2, 2], [3, 3], [4, 4]]
    else:
        assert "gCurves_volume" not in kwargs


def test_slow_save_with_flattening_and_without_data(window, editor, saver, monkeypatch):  # noqa: F811
    loaded(window, editor)
    editor.bframe_b_type = "Slow"
    monkeypatch.setattr(window.ui.comboBox_flatten, "currentText", lambda: "Fitting")
    window.oct_data_flatten = window.oct_data
    window.gCurve_data["flatten_offset"] = 10
    stack, curves = editor._slow_scan_volume_for_save()
    assert curves[1][0].tolist() == [10.5, 11] and not curves[0].any()  # the zero curve stays
    assert curves[11].tolist() == [[1, 1]] * 4  # RPEBM at 1: not above 1, unshifted

    window.gCurve_data["curves"].clear()
    assert editor._slow_scan_volume_for_save()[1] is None
    window.gCurve_data = None
    assert editor._slow_scan_volume_for_save()[1] is None
    window.oct_data_flatten = np.zeros((3, 4))
    assert editor._slow_scan_volume_for_save() == (None, None)
    editor.bframe_plot_b._start_save_worker("stack_with_curve", "x.tif", volume_data="caller's")
    assert saver[-1][3] == {"volume_data": "caller's"}
