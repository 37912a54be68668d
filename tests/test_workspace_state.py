"""The workspace window's constructor and data state."""
import inspect

import pytest

import tarvex_ext_durivud_stratify.DurivudStratify as ws

INITIAL = [
    ("extension_name", "DurivudStratify"),
    ("oct_data", None), ("octa_data", None), ("volume_size", (1, 1, 1)),
    ("oct_data_raw", None), ("octa_data_raw", None), ("oct_data_flatten", None),
    ("octa_data_flatten", None), ("oct_data_flatten_raw", None), ("octa_data_flatten_raw", None),
    ("flatten_offset", 0), ("flatten_baseline", -1), ("flatten_permute", (0, 1, 2)),
    ("curve_data_dict", None), ("oct_data_range", [0, 1]), ("octa_data_range", [0, 1]),
    ("resolution_width", 1), ("scan_width_mm", 1), ("resolution_height", 1), ("scan_height_mm", 1),
    ("resolution_depth", 1), ("tab_initializers", None), ("current_tab_index", 0), ("last_opened_dir", ""),
    ("oct_file_filters", "OCT Files (*.foct *.oct *.dcm *.img *.mat *.tif *.tiff);;All Files (*)"),
    ("octa_file_filters", "OCTA Files (*.ssada *.octa *.dcm *.img *.mat *.tif *.tiff);;All Files (*)"),
    ("seg_file_filters", "Segmentation Files (*.json *.dcm *.mat);;All Files (*)"),
    ("data_extension_pairs", {".foct": ".ssada"}),
    ("oct_file_extensions", [".foct", ".dcm", ".img", ".mat", ".tif", ".tiff"]),
    ("octa_file_extensions", [".ssada", ".dcm", ".img", ".mat", ".tif", ".tiff"]),
    ("seg_file_extensions", [".json"]),
    ("current_flatten_method", "None"), ("data_loader_settings", None),
    ("status_data_shape", None), ("status_data_dtype", None), ("status_mouse_pos", None),
    ("status_pixel_value_pos", None), ("Stratify", None), ("gCurve_data", None),
    ("_drag_active", False), ("_frame_browse_pending", False), ("_frame_browse_ctrl_active", False),
    ("_volume_load_worker", None), ("_volume_load_progress", None), ("_volume_load_ctx", None),
]


@pytest.fixture
def snapshot_setup(monkeypatch):
    """Replaces the window's own construction with a snapshot of its state,
    taken when the constructor hands over."""
    snaps = []

    def setupUI(self):
        snaps.append(dict(vars(self)))
        ws.QMainWindow.__init__(self)

    monkeypatch.setattr(ws.DurivudStratify, "setupUI", setupUI)
    return snaps


def test_signature():
    assert str(inspect.signature(ws.DurivudStratify.__init__)) == (
        "(self, parentWindow=None, app_context=None, theme='dark', **kwargs)")


def test_initial_state_in_order(qtbot, snapshot_setup):
    ctx, parent = object(), object()
    window = ws.DurivudStratify(parent, ctx)
    qtbot.addWidget(window)
    (state,) = snapshot_setup
    assert list(state)[:3] == ["app_context", "parentWindow", "theme"]
    assert (state["app_context"], state["parentWindow"], state["theme"]) == (ctx, parent, "dark")
    names = [n for n, _ in INITIAL]
    assert [n for n in state if n in names] == names
    assert {n: state[n] for n in names} == dict(INITIAL)
    assert "ui" in state and state["ui"] is None


def test_mutable_state_is_fresh_per_window(qtbot, snapshot_setup):
    a, b = ws.DurivudStratify(), ws.DurivudStratify(theme="light")
    qtbot.addWidget(a)
    qtbot.addWidget(b)
    for name in ("oct_data_range", "octa_data_range", "data_extension_pairs", "oct_file_extensions",
                 "octa_file_extensions", "seg_file_extensions"):
        assert getattr(a, name) is not getattr(b, name), name
    a.oct_data_range.append(5)
    a.data_extension_pairs[".x"] = ".y"
    assert b.oct_data_range == [0, 1] and b.data_extension_pairs == {".foct": ".ssada"}
    assert b.theme == "light"


def test_setup_failure_reaches_caller_with_state_kept(monkeypatch):
    made = []

    def setupUI(self):
        made.append(self)
        raise RuntimeError("no form")

    monkeypatch.setattr(ws.DurivudStratify, "setupUI", setupUI)
    with pytest.raises(RuntimeError, match="no form"):
        ws.DurivudStratify()
    assert made[0].flatten_baseline == -1


def test_further_keywords_are_accepted(qtbot, snapshot_setup):
    window = ws.DurivudStratify(theme="light", colour="red")
    qtbot.addWidget(window)
    assert window.theme == "light" and not hasattr(window, "colour")
