"""Transfer to the host's variable workspace, transfer-name checks and the
window's folder memory."""
import numpy as np
import pytest

import tarvex_ext_durivud_stratify.DurivudStratify as ws
from ai_edit_support import make_env  # noqa: F401


class Host:
    """A workspace provider (manager or host widget) that records hand-backs."""

    def __init__(self, data=None):
        self.data = dict(data or {})
        self.updates = []

    def __bool__(self):
        return True

    def get_workspace_data(self):
        return self.data

    def update_workspace_data(self, mapping, source=None):
        self.updates.append((mapping, source))


class Context:
    def __init__(self, manager):
        self.manager = manager

    def get_component(self, name):
        assert name == "workspace_manager"
        return self.manager


@pytest.fixture
def loaded(make_window):
    def make(app_context=None, parentWindow=None):
        window = make_window()
        window.app_context, window.parentWindow = app_context, parentWindow
        oct = np.arange(2 * 6 * 5, dtype=np.float32).reshape(2, 6, 5)
        octa = oct + 100
        window.oct_data = window.oct_data_raw = oct
        window.octa_data = window.octa_data_raw = octa
        window.curve_data_dict = ws.dp.create_zero_curve_dict(*oct.shape)
        window.gCurve_data = window.curve_data_dict["None_012"]
        window.clicks = []
        window.ui.pushButton_refreshDatalist.clicked.connect(lambda *a: window.clicks.append(1))
        window.messages = []
        window.ui.statusbar.showMessage = lambda *a: window.messages.append(a)
        return window

    return make


def test_volumes_go_as_loaded_copies_and_curves_as_shown(loaded):
    manager = Host({"other": 1})
    window = loaded(app_context=Context(manager))
    window.ui.comboBox_permute.setCurrentText("1,0,2")
    window.ui.comboBox_flip.setCurrentText("Left-Right")
    window.messages.clear()
    for kind in ("OCT", "OCTA", "Seg"):
        window.on_transferData(kind)
    sent = manager.data
    assert set(sent) == {"other", "oct_data", "octa_data", "seg_data"}
    for name, raw in (("oct_data", window.oct_data_raw), ("octa_data", window.octa_data_raw)):
        np.testing.assert_array_equal(sent[name], raw)
        assert not np.shares_memory(sent[name], raw)
    seg = sent["seg_data"]
    assert seg is not window.gCurve_data and seg.keys() == window.gCurve_data.keys()
    assert type(seg) is type(window.gCurve_data) and type(seg["curves"]) is type(window.gCurve_data["curves"])
    assert seg["curves"].keys() == window.gCurve_data["curves"].keys()
    for name, curve in window.gCurve_data["curves"].items():
        np.testing.assert_array_equal(seg["curves"][name], curve)
        assert not np.shares_memory(seg["curves"][name], curve)
    assert window.gCurve_data is window.curve_data_dict[ws.dp.generate_curve_dict_key("1,0,2", "LeftRight")]
    assert [(m is manager.data, s) for m, s in manager.updates] == [(True, "Stratify")] * 3
    assert window.clicks == [1, 1, 1] and window.messages == []


def test_sent_segmentation_keeps_its_values_after_edits(make_env, app_context):
    env = make_env()
    workspace = app_context.get_component("workspace_manager").get_workspace_data()
    env.w.ui.pushButton_transfer_seg.click()
    sent = workspace["seg_data"]
    before = {name: curve.copy() for name, curve in sent["curves"].items()}
    env.e.bframe_plot_b.sigCurveChanged.emit(1, np.full(8, 20.0))  # a hand edit of ILM on frame 1
    assert np.all(env.curves["ILM"][0] == 20.0)
    for name, curve in sent["curves"].items():
        np.testing.assert_array_equal(curve, before[name])
    env.w.ui.pushButton_transfer_seg.click()
    assert workspace["seg_data"] is not sent and np.all(workspace["seg_data"]["curves"]["ILM"][0] == 20.0)


@pytest.mark.parametrize("kind, attribute, message", [
    ("OCT", "oct_data_raw", "No OCT data to transfer"),
    ("OCTA", "octa_data_raw", "No OCTA data to transfer"),
    ("Seg", "gCurve_data", "No segmentation data to transfer"),
])
def test_nothing_to_send(loaded, kind, attribute, message):
    manager = Host()
    window = loaded(app_context=Context(manager))
    setattr(window, attribute, None)
    window.on_transferData(kind)
    assert window.messages == [(message, 5000)] and manager.updates == [] and window.clicks == []


def test_same_name_replaces_host_entry(loaded):
    manager = Host({"oct_data": "old"})
    window = loaded(app_context=Context(manager))
    window.on_transferData("OCT")
    first = manager.data["oct_data"]
    window.oct_data_raw = window.oct_data_raw * 2
    window.on_transferData("OCT")
    assert manager.data["oct_data"] is not first
    np.testing.assert_array_equal(manager.data["oct_data"], window.oct_data_raw)


def test_name_taken_from_field(loaded):
    manager = Host()
    window = loaded(app_context=Context(manager))
    window.ui.lineEdit_transfer_octa_name.setText("angio")
    window.on_transferData("OCTA")
    assert list(manager.data) == ["angio"]


PROVIDERS = {
    "manager": ("manager", None, "manager", {"keep": 1}),
    "no manager, host widget": (None, "parent", "parent", {}),
    "no context, host widget": ("no context", "parent", "parent", {"keep": 1}),
    "nobody": ("no context", None, None, None),
}


@pytest.mark.parametrize("context, parent, receiver, base", PROVIDERS.values(), ids=PROVIDERS.keys())
def test_providers(loaded, context, parent, receiver, base):
    manager, host_widget = Host({"keep": 1}), Host({"keep": 1})
    app_context = None if context == "no context" else Context(manager if context == "manager" else None)
    window = loaded(app_context=app_context, parentWindow=host_widget if parent else None)
    window.on_transferData("Seg")
    got = {"manager": manager.updates, "parent": host_widget.updates}
    for name, updates in got.items():
        if name == receiver:
            ((mapping, source),) = updates
            assert source == "Stratify" and set(mapping) == set(base) | {"seg_data"}
        else:
            assert updates == []
    assert window.clicks == [1]


def test_kind_checks(loaded):
    manager = Host()
    window = loaded(app_context=Context(manager))
    with pytest.raises(TypeError, match="data_type"):
        window.on_transferData(b"OCT")
    with pytest.raises(ValueError, match="oct"):
        window.on_transferData("oct")
    assert manager.updates == [] and window.clicks == []


@pytest.mark.parametrize("field, default", [
    ("lineEdit_transfer_oct_name", "oct_data"),
    ("lineEdit_transfer_octa_name", "octa_data"),
    ("lineEdit_transfer_seg_name", "seg_data"),
])
def test_name_check(make_window, monkeypatch, qtbot, field, default):
    window = make_window()
    edit = getattr(window.ui, field)
    seen = []
    real = ws.dp.validate_variable_name
    monkeypatch.setattr(ws.dp, "validate_variable_name", lambda t, d: seen.append((t, d)) or real(t, d))
    edit.setText("good_name")
    assert seen == [("good_name", default)] and edit.text() == "good_name"
    seen.clear()
    edit.setText("")
    assert edit.text() == default and seen == [("", default), (default, default)]
    edit.selectAll()  # emptied, the field would take the default at once
    qtbot.keyClicks(edit, "1 a")
    assert edit.text() == "_1_a"


def test_folder_memory(make_window, monkeypatch, tmp_path):
    window = make_window()
    asked = []
    monkeypatch.setattr(ws, "last_folder", lambda app_id, fallback: asked.append((app_id, fallback)) or "X")
    assert window._dialog_dir() == "X" and asked == [(ws.APP_ID, "")]
    (tmp_path / "a").mkdir()
    window._remember_dir(str(tmp_path / "a" / "scan.foct"))
    assert window.last_opened_dir == str(tmp_path / "a")
    window._dialog_dir()
    assert asked[-1] == (ws.APP_ID, str(tmp_path / "a"))
    for answer in ("", None):
        monkeypatch.setattr(ws, "remember_file", lambda app_id, path: answer)
        window._remember_dir("/nowhere/file")
        assert window.last_opened_dir == str(tmp_path / "a")


class TooLarge(np.ndarray):
    """A volume whose copy finds no memory left."""

    def copy(self, *args, **kwargs):
        raise MemoryError("Unable to allocate 96.0 GiB for an array")


def deepcopy_without_memory(value, memo=None):
    raise MemoryError()


@pytest.mark.parametrize("button, kind, reason", [
    ("pushButton_transfer_oct", "OCT", "Unable to allocate 96.0 GiB for an array"),
    ("pushButton_transfer_octa", "OCTA", "Unable to allocate 96.0 GiB for an array"),
    ("pushButton_transfer_seg", "segmentation", "MemoryError"),
])
def test_a_transfer_without_memory_for_its_copy_says_so(make_env, app_context, monkeypatch, caplog, button, kind,
                                                        reason):
    """Through the real window: the copy fails, the user is told, the host's
    workspace gets nothing and the window goes on."""
    import copy

    from drop_testing import install_boxes

    env = make_env(record=False)
    w = env.w
    w.oct_data_raw = env.oct.view(TooLarge)
    w.octa_data_raw = (env.oct + 1).view(TooLarge)
    real_deepcopy = copy.deepcopy
    monkeypatch.setattr(copy, "deepcopy", deepcopy_without_memory)
    boxes = install_boxes(monkeypatch)
    host = app_context.get_component("workspace_manager")
    before = list(host.get_workspace_data())
    refreshed = []
    w.ui.pushButton_refreshDatalist.clicked.connect(lambda *a: refreshed.append(1))
    getattr(w.ui, button).click()
    said = f"Failed to transfer {kind} data"
    assert w.ui.statusbar.currentMessage() == f"{said}: {reason}"
    assert boxes.shown == [("critical", "Transfer Error", f"{said} to the workspace:\n{reason}")]
    assert [r.getMessage() for r in caplog.records if r.name == ws.logger.name] == [f"{said}: {reason}"]
    assert list(host.get_workspace_data()) == before and refreshed == []
    monkeypatch.setattr(copy, "deepcopy", real_deepcopy)
    w.oct_data_raw = env.oct
    w.ui.pushButton_transfer_oct.click()
    assert np.array_equal(host.get_workspace_data()["oct_data"], env.oct) and refreshed == [1]
