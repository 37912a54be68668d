"""View transforms, region of interest, redraw slots and orientation selectors
of the workspace window, with a fake editor."""
import logging

import numpy as np
import pytest

import tarvex_ext_durivud_stratify.DurivudStratify as ws
from tvx_testing import FLAGS

PERMUTES = ["0,1,2", "0,2,1", "1,0,2", "1,2,0", "2,0,1", "2,1,0"]
FLIPS = {"None": None, "Left-Right": 2, "Up-Down": 1}


def retina(frames=4, rows=40, cols=24, dtype=np.float32, seed=0):
    """A small volume with a bright band of rows, like a retina in a B-frame."""
    rng = np.random.default_rng(seed)
    vol = rng.uniform(0, 10, size=(frames, rows, cols)).astype(dtype)
    vol[:, rows // 3: rows // 2] += 200
    return vol


def load(window, oct=None, octa=None):
    """Puts volumes into the window's state the way the loaders do."""
    vol = oct if oct is not None else octa
    window.oct_data = window.oct_data_raw = oct
    window.octa_data = window.octa_data_raw = octa
    window.volume_size = vol.shape
    window.curve_data_dict = ws.dp.create_zero_curve_dict(*vol.shape)
    window.gCurve_data = window.curve_data_dict["None_012"]


def select(combo, text):
    """Sets a selector without running its slots."""
    combo.blockSignals(True)
    combo.setCurrentText(text)
    combo.blockSignals(False)
    assert combo.currentText() == text


@pytest.fixture
def status(make_window):
    """A window whose status-bar messages are recorded as (text, ms)."""
    window = make_window()
    messages = []
    window.ui.statusbar.showMessage = lambda text, ms=0: messages.append((text, ms))
    window.status_messages = messages
    return window


def editor_calls(window, name=None):
    return [c for c in window.Stratify.calls if name is None or c[0] == name]


def test_no_volume_does_nothing(status, monkeypatch):
    window = status
    monkeypatch.setattr(ws.dp, "generate_curve_dict_key", lambda *a: pytest.fail("host called"))
    monkeypatch.setattr(ws.dp, "flatten_oct_octa", lambda *a, **k: pytest.fail("host called"))
    select(window.ui.comboBox_flatten, "Fitting")
    window.Stratify.calls.clear()
    shape_text = window.status_data_shape.text()
    window.onTransform_changed()
    assert window.Stratify.calls == [] and window.status_data_shape.text() == shape_text
    assert window.status_messages == []
    window.onAutoROI()
    assert window.status_messages == [("No data is loaded", 5000)]
    assert (window.ui.spinBox_roi_top.value(), window.ui.spinBox_roi_bot.value()) == (0, 0)


def test_identity_reuses_stored_objects(make_window):
    window = make_window()
    load(window, retina(), retina(seed=1))
    window.Stratify.calls.clear()
    window.onTransform_changed()
    assert window.oct_data is window.oct_data_raw and window.octa_data is window.octa_data_raw
    assert window.gCurve_data is window.curve_data_dict["None_012"]
    assert window.ui.lineEdit_totalFrame.text() == "4" and window.ui.spinBox_frameIdx.maximum() == 4
    assert window.status_data_shape.text() != "No data loaded"
    assert editor_calls(window, "onTabChanged")[-1][2] == {"autoRange": True, "roi_update": False}


@pytest.mark.parametrize("flip", FLIPS)
@pytest.mark.parametrize("permute", PERMUTES)
def test_orientation_gives_views(make_window, permute, flip):
    window = make_window()
    oct, octa = retina(4, 40, 24), retina(4, 40, 24, seed=1)
    load(window, oct, octa)
    flat = np.arange(oct.size, dtype=np.float32).reshape(oct.shape)
    window.oct_data_flatten_raw = flat
    select(window.ui.comboBox_permute, permute)
    select(window.ui.comboBox_flip, flip)
    window.onTransform_changed()

    order = [int(p) for p in permute.split(",")]
    for shown, stored in ((window.oct_data, oct), (window.octa_data, octa), (window.oct_data_flatten, flat)):
        expected = np.transpose(stored, order)
        if FLIPS[flip]:
            expected = np.flip(expected, axis=FLIPS[flip])
        np.testing.assert_array_equal(shown, expected)
        assert np.shares_memory(shown, stored)
    assert window.octa_data_flatten is None
    key = ws.dp.generate_curve_dict_key(permute, flip)
    assert window.gCurve_data is window.curve_data_dict[key]
    frames, rows = window.oct_data.shape[:2]
    ui = window.ui
    assert ui.lineEdit_totalFrame.text() == str(frames) and ui.spinBox_frameIdx.maximum() == frames
    assert (ui.spinBox_roi_top.maximum(), ui.spinBox_roi_bot.maximum()) == (rows - 1, rows)


def test_flip_elements_and_no_accumulation(make_window):
    window = make_window()
    oct = retina(3, 20, 7)
    load(window, oct)
    select(window.ui.comboBox_flip, "Left-Right")
    for _ in range(2):  # runs again from the stored volume, never from the last result
        window.onTransform_changed()
        assert window.oct_data[1, 5, 0] == oct[1, 5, 6] and window.oct_data[2, 3, 6] == oct[2, 3, 0]
    select(window.ui.comboBox_flip, "Up-Down")
    window.onTransform_changed()
    assert window.oct_data[1, 0, 2] == oct[1, 19, 2]


def test_selector_signals_run_transform_then_orientation_slot(make_window):
    window = make_window()
    load(window, retina())
    window.Stratify.calls.clear()
    window.ui.comboBox_flip.setCurrentText("Up-Down")
    names = [c[0] for c in window.Stratify.calls]
    assert names[-2:] == ["onTabChanged", "_refreshGUI"]
    items = editor_calls(window, "_refreshGUI")[-1][1][0]
    assert isinstance(items, ws.UpdateUIItems) and not any(getattr(items, f) for f in FLAGS)
    assert window.gCurve_data is window.curve_data_dict[ws.dp.generate_curve_dict_key("0,1,2", "UpDown")]
    window.Stratify.calls.clear()
    window.ui.comboBox_permute.setCurrentText("1,0,2")
    assert [c[0] for c in window.Stratify.calls][-2:] == ["onTabChanged", "_refreshGUI"]
    assert window.oct_data.shape == (40, 4, 24)


@pytest.mark.parametrize("combo, text", [("comboBox_permute", "0,2,1"), ("comboBox_flip", "Left-Right")])
def test_one_orientation_change_redraws_the_editor_once(make_window, combo, text):
    window = make_window()
    oct = retina()
    load(window, oct)
    window.Stratify.calls.clear()
    getattr(window.ui, combo).setCurrentText(text)
    # the automatic region is set, but its curve redraw is left to the transform's full one
    assert [c[0] for c in window.Stratify.calls] == ["onTabChanged", "_refreshGUI"]
    assert editor_calls(window, "onTabChanged")[0][2] == {"autoRange": True, "roi_update": False}
    roi = (window.ui.spinBox_roi_top.value(), window.ui.spinBox_roi_bot.value())
    assert roi == ws.dp.calculate_roi(window.oct_data)
    # outside a transform the region's own redraw runs as before
    window.Stratify.calls.clear()
    window.onAutoROI()
    assert [c[2] for c in editor_calls(window)] == [{"autoRange": True, "roi_update": True}]


@pytest.mark.parametrize("slot", ["onPermute_changed", "onFlip_changed"])
def test_orientation_slots_without_editor(make_window, slot):
    window = make_window()
    editor, window.Stratify = window.Stratify, None
    editor.calls.clear()
    assert getattr(window, slot)("1,0,2") is None
    assert editor.calls == []
    window.Stratify = editor
    getattr(window, slot)("")
    assert [c[0] for c in editor.calls] == ["_refreshGUI"]


def test_missing_orientation_key_leaves_shown_volumes(make_window):
    window = make_window()
    load(window, retina())
    del window.curve_data_dict["UpDown_012"]
    before = window.oct_data
    select(window.ui.comboBox_flip, "Up-Down")
    with pytest.raises(KeyError):
        window.onTransform_changed()
    assert window.oct_data is before
    window.Stratify.calls.clear()
    window.onROIChanged()  # a failed transform leaves no redraw held back
    assert [c[0] for c in window.Stratify.calls] == ["onTabChanged"]


@pytest.fixture
def flatten_spy(monkeypatch):
    calls = []
    real = ws.dp.flatten_oct_octa

    def spy(*args, **kwargs):
        calls.append((args, kwargs))
        return real(*args, **kwargs)

    monkeypatch.setattr(ws.dp, "flatten_oct_octa", spy)
    return calls


def test_flatten_cached_per_method(make_window, flatten_spy, monkeypatch):
    window = make_window()
    oct, octa = retina(), retina(seed=1)
    load(window, oct, octa)
    dialogs = []
    real_create = window._create_progress_dialog
    monkeypatch.setattr(window, "_create_progress_dialog",
                        lambda *a, **k: dialogs.append(real_create(*a, **k)) or dialogs[-1])
    none_entry = window.curve_data_dict["None_012"]
    window.ui.comboBox_flatten.setCurrentText("Fitting")
    assert len(flatten_spy) == 1
    args, kwargs = flatten_spy[0]
    assert args[0] is oct and args[1] is octa
    assert kwargs["permute"] == "auto" and kwargs["method"] == "Fitting"
    assert kwargs["reference_curve"] is none_entry["curves"]["RPEBM"]
    assert [d.windowTitle() for d in dialogs] == ["Flatten Data"] and not dialogs[0].isVisible()
    assert window.current_flatten_method == "Fitting" and window.flatten_baseline != -1
    assert window.oct_data_flatten is window.oct_data_flatten_raw and window.oct_data_flatten.shape == oct.shape
    assert window.gCurve_data is window.curve_data_dict["None_012"] is none_entry

    window.ui.comboBox_flatten.setCurrentText("None")
    window.ui.comboBox_permute.setCurrentText("0,2,1")
    np.testing.assert_array_equal(window.oct_data_flatten, np.transpose(window.oct_data_flatten_raw, (0, 2, 1)))
    window.ui.comboBox_flatten.setCurrentText("Fitting")
    assert len(flatten_spy) == 1 and len(dialogs) == 1
    window.ui.comboBox_flatten.setCurrentText("RPE-BM")
    assert len(flatten_spy) == 2 and window.current_flatten_method == "RPE-BM"


@pytest.mark.parametrize("failing", ["flatten_oct_octa", "add_flatten_parameters_in_curve_dict"])
def test_failed_flattening_keeps_earlier_state(status, monkeypatch, failing):
    window = status
    load(window, retina())
    window.ui.comboBox_flatten.setCurrentText("Fitting")
    earlier = {n: getattr(window, n) for n in ("oct_data", "oct_data_flatten", "flatten_offset", "flatten_baseline",
                                               "curve_data_dict", "gCurve_data", "current_flatten_method")}
    dialogs = []
    real_create = window._create_progress_dialog
    monkeypatch.setattr(window, "_create_progress_dialog",
                        lambda *a, **k: dialogs.append(real_create(*a, **k)) or dialogs[-1])

    def broken(*a, **k):
        raise RuntimeError("no surface")

    monkeypatch.setattr(ws.dp, failing, broken)
    select(window.ui.comboBox_flatten, "RPE-BM")
    with pytest.raises(RuntimeError, match="no surface"):
        window.onTransform_changed()
    assert len(dialogs) == 1 and not dialogs[0].isVisible()
    for name, value in earlier.items():
        assert getattr(window, name) is value, name
    assert window.status_messages[-1] == ("Flattening failed: no surface", 5000)


def test_only_octa_keeps_frame_controls(make_window, monkeypatch):
    window = make_window()
    ui = window.ui
    ui.spinBox_frameIdx.setMaximum(9)
    ui.lineEdit_totalFrame.setText("9")
    octa = retina()
    load(window, octa=octa)
    monkeypatch.setattr(window, "_calculate_roi_safe", lambda v: pytest.fail("region computed"))
    select(ui.comboBox_permute, "1,0,2")
    window.Stratify.calls.clear()
    window.onTransform_changed()
    assert window.oct_data is None and window.octa_data.shape == (40, 4, 24)
    assert ui.spinBox_frameIdx.maximum() == 9 and ui.lineEdit_totalFrame.text() == "9"
    assert [c[0] for c in window.Stratify.calls] == ["onTabChanged"]
    assert "40" in window.status_data_shape.text()


def test_region_clamped_before_maximums_then_automatic(make_window):
    window = make_window()
    ui = window.ui
    for box, value in ((ui.spinBox_roi_top, 500), (ui.spinBox_roi_bot, 600)):
        box.setMaximum(1000)
        box.setValue(value)
    seen = []
    ui.spinBox_roi_top.valueChanged.connect(lambda v: seen.append(("top", v, ui.spinBox_roi_top.maximum())))
    ui.spinBox_roi_bot.valueChanged.connect(lambda v: seen.append(("bot", v, ui.spinBox_roi_bot.maximum())))
    oct = retina(4, 400, 24)
    load(window, oct)
    window.onTransform_changed()
    assert seen == [("top", 399, 1000), ("bot", 400, 1000)]  # the automatic region is written blocked
    assert (ui.spinBox_roi_top.value(), ui.spinBox_roi_bot.value()) == ws.dp.calculate_roi(oct)


def test_auto_roi_messages_and_single_redraw(status, monkeypatch):
    window = status
    oct = retina()
    load(window, oct)
    roi_calls = []
    monkeypatch.setattr(window, "onROIChanged", lambda: roi_calls.append(1))
    emitted = []
    window.ui.spinBox_roi_top.valueChanged.connect(emitted.append)
    window.ui.spinBox_roi_bot.valueChanged.connect(emitted.append)
    window.ui.spinBox_roi_top.setMaximum(39)
    window.ui.spinBox_roi_bot.setMaximum(40)
    emitted.clear()
    window.onAutoROI()
    assert roi_calls == [1] and emitted == []
    assert window.status_messages == [("Computing ROI...", 5000), ("ROI updated", 5000)]
    assert (window.ui.spinBox_roi_top.value(), window.ui.spinBox_roi_bot.value()) == ws.dp.calculate_roi(oct)


def test_auto_roi_redraws_curves_once(make_window):
    window = make_window()
    load(window, retina())
    window.Stratify.calls.clear()
    window.onAutoROI()
    assert [c[2] for c in editor_calls(window)] == [{"autoRange": True, "roi_update": True}]


ROI_CASES = {
    "all nan": (np.full((2, 10, 5), np.nan), "insufficient bright pixels", "max=nan"),
    "all zero": (np.zeros((2, 10, 5)), "insufficient bright pixels", "max=0.0"),
    "all negative": (np.full((2, 10, 5), -3.0), "insufficient bright pixels", "max=-3.0"),
    "positive infinity": (np.where(np.arange(10)[None, :, None] == 3, np.inf, 1.0) * np.ones((2, 10, 5)),
                          "insufficient bright pixels", "max=inf"),
    "no contrast": (np.ones((2, 10, 5)), "calculate_roi failed", "no contrast"),
}


@pytest.mark.parametrize("volume, warning, detail", ROI_CASES.values(), ids=ROI_CASES.keys())
def test_roi_falls_back_to_full_height(make_window, caplog, volume, warning, detail):
    window = make_window()
    with caplog.at_level(logging.WARNING, logger=ws.logger.name):
        assert tuple(window._calculate_roi_safe(volume)) == (0, 10)
    (record,) = [r for r in caplog.records if r.name == ws.logger.name]
    assert record.levelno == logging.WARNING and warning in record.getMessage() and detail in record.getMessage()


def test_roi_passes_host_answer_unchanged(make_window, monkeypatch):
    window = make_window()
    answer = (np.int64(3), np.int64(7))
    monkeypatch.setattr(ws.dp, "calculate_roi", lambda v: answer)
    assert window._calculate_roi_safe(retina()) is answer
    assert ws.DurivudStratify._calculate_roi_safe.__doc__ == (
        "Compute ROI, falling back to full height when surface fitting has no samples.")


def reference_roi(volume):
    """The region as computed before the C++ pass: NumPy figures, then the host
    on the volume with NaN and infinities set to 0 (here on a copy)."""
    rows = volume.shape[1]
    with np.errstate(all="ignore"):
        peak = float(np.nanmax(volume)) if volume.size else float("nan")
        if not np.isfinite(peak) or not np.any(np.nanmax(volume, axis=1) > 0.6 * peak):
            return (0, rows)
    try:
        return ws.dp.calculate_roi(np.nan_to_num(volume, copy=True, nan=0.0, posinf=0.0, neginf=0.0))
    except ValueError:
        return (0, rows)


def holes(vol):
    vol[:, 14:16, :10] = np.nan  # untraced part of the bright band lowers its rows' means
    vol[1, 30, 3] = -np.inf
    return vol


LAYOUTS = {
    "as stored": lambda v: v,
    "left-right": lambda v: np.flip(v, axis=2),
    "up-down": lambda v: np.flip(v, axis=1),
    "0,2,1": lambda v: v.transpose(0, 2, 1),
    "2,1,0 flipped": lambda v: np.flip(v.transpose(2, 1, 0), axis=2),
}
DTYPES = [np.float32, np.float64, np.uint8, np.uint16, np.int16, np.int64, np.float16, ">f4"]
# Every type with finite values; the floating ones with NaN and -inf too.
CONTENTS = [pytest.param(d, lambda v: v, id=f"{np.dtype(d).str}-finite") for d in DTYPES] + [
    pytest.param(d, holes, id=f"{np.dtype(d).str}-holes") for d in DTYPES if np.dtype(d).kind == "f"]


@pytest.mark.parametrize("layout", LAYOUTS.values(), ids=LAYOUTS.keys())
@pytest.mark.parametrize("dtype, content", CONTENTS)
def test_roi_equals_the_numpy_figures_and_never_writes_the_volume(make_window, layout, dtype, content):
    window = make_window()
    stored = content(retina(rows=40, cols=24, dtype=dtype))
    shown = layout(stored)
    before = stored.copy()
    assert tuple(window._calculate_roi_safe(shown)) == reference_roi(shown)
    np.testing.assert_array_equal(stored, before)  # NaN where it was, in the same places


def test_roi_leaves_the_stored_volume_as_loaded(make_window):
    window = make_window()
    oct = holes(retina())
    before = oct.copy()
    load(window, oct)
    select(window.ui.comboBox_flip, "Left-Right")
    window.onTransform_changed()  # the region runs on a flipped view of the stored volume
    assert window.oct_data_raw is oct
    np.testing.assert_array_equal(oct, before)
    roi = (window.ui.spinBox_roi_top.value(), window.ui.spinBox_roi_bot.value())
    assert roi == reference_roi(np.flip(before, axis=2)) != (0, 40)


def test_roi_other_errors_propagate(make_window, monkeypatch):
    window = make_window()

    def broken(v):
        raise RuntimeError("host broke")

    monkeypatch.setattr(ws.dp, "calculate_roi", broken)
    with pytest.raises(RuntimeError, match="host broke"):
        window._calculate_roi_safe(retina())


TAB_CASES = [
    ({}, {"autoRange": False, "roi_update": False}),
    ({"autoRange": 1}, {"autoRange": True, "roi_update": False}),
    ({"roi_update": "yes"}, {"autoRange": False, "roi_update": True}),
    ({"autoRange": True, "roi_update": True}, {"autoRange": True, "roi_update": True}),
]


@pytest.mark.parametrize("kwargs, expected", TAB_CASES)
def test_on_tab_changed(make_window, kwargs, expected):
    window = make_window()
    ui = window.ui
    for group in (ui.groupBox_4, ui.groupBox_frame, ui.groupBox_5):
        group.setVisible(False)
    window.Stratify.calls.clear()
    window.onTabChanged(**kwargs)
    assert ui.stackedWidget.currentIndex() == list(window.tab_initializers).index("Stratify")
    assert all(not g.isHidden() for g in (ui.groupBox_4, ui.groupBox_frame, ui.groupBox_5))
    ((name, args, got),) = window.Stratify.calls
    assert name == "onTabChanged" and got == expected
    assert all(type(v) is bool for v in got.values())


def test_on_tab_changed_without_editor(make_window):
    window = make_window()
    window.Stratify = None
    assert window.onTabChanged(autoRange=True) is None


def test_roi_spin_boxes_redraw_only_with_oct(make_window):
    window = make_window()
    window.Stratify.calls.clear()
    window.ui.spinBox_roi_top.setValue(5)
    assert window.Stratify.calls == []
    load(window, retina())
    window.ui.spinBox_roi_bot.setValue(30)
    assert [c[2] for c in window.Stratify.calls] == [{"autoRange": True, "roi_update": True}]


def test_octa_box_redraws_everything_without_data(make_window):
    window = make_window()
    window.Stratify.calls.clear()
    window.ui.checkBox_OCTA.setChecked(not window.ui.checkBox_OCTA.isChecked())
    assert [(c[0], c[2]) for c in window.Stratify.calls] == [
        ("onTabChanged", {"autoRange": True, "roi_update": False})]


def test_traceback_names_the_method(make_window):
    window = make_window()
    load(window, retina())
    select(window.ui.comboBox_permute, "0,1,2")
    window.curve_data_dict = {}
    with pytest.raises(KeyError) as info:
        window.onTransform_changed()
    names = [entry.name for entry in info.traceback]
    assert any("DurivudStratify.onTransform_changed" in n for n in names)
