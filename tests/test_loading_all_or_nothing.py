"""A load or drop is applied entirely or not at all, and a drop says how it
ended: through the real window with the real editor, real files and the real
background loader."""
import numpy as np
import pytest
from scipy.io import savemat

import tarvex_ext_durivud_stratify.DurivudStratify as ws
from drop_testing import drop, install_boxes, mime
from tarvex.utils.fileIO import FileIO
from tarvex.utils.utilsDataProcessing import DataProcessing as dp
from tarvex.utils.variablePicker import VariablePicker
from tvx_testing import load_data as load, status, volume_file, wait_idle

A = np.arange(3 * 8 * 6, dtype=np.uint8).reshape(3, 8, 6)
B = np.arange(2 * 5 * 4, dtype=np.uint8).reshape(2, 5, 4) + 7
NO = ws.QMessageBox.StandardButton.No
FIELDS = ("lineEdit_OCTFilename", "lineEdit_OCTAFilename", "lineEdit_SegFilename")


@pytest.fixture
def window(load_window):
    return load_window


def sideways_curve(shape):
    curve = dp.create_zero_curve(*shape)
    curve["flip"] = "Sideways"
    return curve


def loaded_with_edits(qtbot, w, tmp_path):
    """OCT and OCTA of A loaded, one boundary hand-edited and shown on frame 2."""
    oct_path, octa_path = volume_file(tmp_path, "a.foct", A), volume_file(tmp_path, "a.ssada", A // 2)
    assert load(qtbot, w, oct_path, octa_path) == "Data Loaded"
    w.curve_data_dict["None_012"]["curves"]["ILM"][1, :] = 4.0
    w.ui.spinBox_frameIdx.setValue(2)
    assert edited_curve_shown(w)
    return snapshot(w)


def edited_curve_shown(w):
    return any(np.all(c == 4.0) for c in w.Stratify.bframe_plot_a.current_curves())


def snapshot(w):
    ui, d = w.ui, w.curve_data_dict
    return {
        "attrs": {n: getattr(w, n) for n in ("oct_data", "oct_data_raw", "octa_data", "octa_data_raw",
                                             "curve_data_dict", "gCurve_data", "volume_size")},
        "entries": dict(d),
        "ilm": d["None_012"]["curves"]["ILM"].copy(),
        "fields": [getattr(ui, f).text() for f in FIELDS],
        "selectors": [ui.comboBox_permute.currentText(), ui.comboBox_flip.currentText(),
                      ui.comboBox_flatten.currentText()],
        "frame": (ui.spinBox_frameIdx.value(), ui.spinBox_frameIdx.maximum(), ui.lineEdit_totalFrame.text()),
        "roi": (ui.spinBox_roi_top.value(), ui.spinBox_roi_bot.value()),
        "readout": w.status_data_shape.text(),
    }


def assert_unchanged(w, before, typed=None):
    """`typed`: the fields of a Load Data, which keep what the user typed."""
    after = snapshot(w)
    if typed is not None:
        before = dict(before, fields=[str(t) for t in typed])
    for name, value in before["attrs"].items():
        assert after["attrs"][name] is value, name
    assert after["entries"].keys() == before["entries"].keys()
    for key, entry in before["entries"].items():
        assert after["entries"][key] is entry, key
    np.testing.assert_array_equal(after["ilm"], before["ilm"])
    for key in ("fields", "selectors", "frame", "roi", "readout"):
        assert after[key] == before[key], key
    # the editor shows the window's own volume and the hand-edited curve again
    assert w.Stratify.bframe_plot_a.volume_data is w.oct_data
    assert edited_curve_shown(w)


# ------------------------------------------------ a segmentation of unknown flip

def seg_file(tmp_path, curve):
    path = tmp_path / "sideways.json"
    FileIO.write_curve_json_file(str(path), curve)
    return path


def by_load_data(qtbot, w, tmp_path, monkeypatch):
    path = seg_file(tmp_path, sideways_curve(A.shape))
    load(qtbot, w, seg=path)
    return "", "", path


def by_drop(qtbot, w, tmp_path, monkeypatch):
    drop(w, mime([seg_file(tmp_path, sideways_curve(A.shape))]))
    wait_idle(qtbot, w)


def by_group(qtbot, w, tmp_path, monkeypatch):
    path = tmp_path / "eye.tvx"
    FileIO.write_tvx_file(path, {"oct": B, "curve": sideways_curve(B.shape)})
    finished_drop(qtbot, w, path)


@pytest.mark.parametrize("road", [by_load_data, by_drop, by_group])
def test_a_segmentation_of_unknown_flip_changes_nothing(qtbot, window, tmp_path, monkeypatch, road):
    before = loaded_with_edits(qtbot, window, tmp_path)
    install_boxes(monkeypatch)
    typed = road(qtbot, window, tmp_path, monkeypatch)
    assert status(window) == "Segmentation not loaded: unknown flip 'Sideways'"
    assert_unchanged(window, before, typed)


def curve_without(key):
    curve = dp.create_zero_curve(*A.shape)
    del curve[key]
    return curve


def named_by_mat(qtbot, w, tmp_path, curve):
    path = tmp_path / "lines.mat"
    FileIO.write_mat_file(path, {"curve": curve})
    load(qtbot, w, seg=path)
    return "", "", path


def named_by_bundle(qtbot, w, tmp_path, curve):
    from tarvex.core.tvximage.ext_results import BundleField, make_bundle, save_extension_data

    path = tmp_path / "lines.tvximage"
    save_extension_data(make_bundle([BundleField("curve", "curve", curve)], ext_id=ws.APP_ID), path)
    load(qtbot, w, seg=path)
    return "", "", path


def named_by_list(qtbot, w, tmp_path, curve):
    w.app_context.get_component("workspace_manager").update_workspace_data({"lines": curve})
    w._update_datasource_dropdown()
    w.ui.comboBox_Seg.setCurrentText("lines")


@pytest.mark.parametrize("road, said", [(named_by_mat, "Segmentation not loaded: "),
                                        (named_by_bundle, "Segmentation not loaded: "),
                                        (named_by_list, "Segmentation not loaded from 'lines': ")])
@pytest.mark.parametrize("missing", ["permute", "flip"])
def test_a_segmentation_that_names_no_orientation_changes_nothing(qtbot, window, tmp_path, monkeypatch, road, said,
                                                                  missing):
    """Which view a curve set belongs to is not guessed: one without "permute"
    or "flip" (a MATLAB file, a bundle or a host variable may lack them) is
    refused, whatever road it comes by."""
    before = loaded_with_edits(qtbot, window, tmp_path)
    install_boxes(monkeypatch)
    typed = road(qtbot, window, tmp_path, curve_without(missing))
    assert status(window) == f"{said}the segmentation names no {missing}"
    assert_unchanged(window, before, typed)


# ------------------------------------------------ a step that fails inside an apply

class FailingDp:
    """The host's data processing with one member that raises."""

    def __init__(self, name):
        self.name = name

    def __getattr__(self, name):
        if name == self.name:
            def fail(*a, **k):
                raise RuntimeError(f"{name} broke")
            return fail
        return getattr(dp, name)


def oct_by_load_data(qtbot, w, tmp_path):
    path = volume_file(tmp_path, "b.foct", B)
    load(qtbot, w, path)
    return path, "", ""


def oct_by_drop(qtbot, w, tmp_path):
    ws.QMessageBox.answers[:] = ["default"]  # the kind asked for is the suggested OCT
    drop(w, mime([volume_file(tmp_path, "b.foct", B)]))
    wait_idle(qtbot, w)


def finished_drop(qtbot, w, path):
    drop(w, mime([path]))
    qtbot.waitUntil(lambda: status(w) != "Loading Data..." and w._volume_load_worker is None, timeout=10000)


def oct_by_group(qtbot, w, tmp_path):
    path = tmp_path / "b.mat"
    savemat(path, {"oct": B, "octa": B})
    finished_drop(qtbot, w, path)


def take_the_field(monkeypatch):
    """The user takes the first variable in the host's field picker."""
    accepted = ws.QDialog.DialogCode.Accepted
    monkeypatch.setattr(VariablePicker, "exec_", lambda self: self.accept() or accepted)


def seg_by_question(qtbot, w, tmp_path):
    """A curve dictionary in a data file, taken after the Load Segmentation question."""
    path = tmp_path / "c.tvx"
    FileIO.write_tvx_file(path, {"seg": {"curve": dp.create_zero_curve(*A.shape)}})
    ws.QMessageBox.answers[:] = [ws.QMessageBox.StandardButton.Yes]
    finished_drop(qtbot, w, path)


def labels_as_dropped(shape):
    lab = np.zeros(shape[::-1], np.uint8)  # columns, rows, frames
    lab[:, shape[1] // 2:, :] = 1
    return lab


def seg_by_label_conversion(qtbot, w, tmp_path):
    path = tmp_path / "labels.tvx"
    FileIO.write_tvx_file(path, labels_as_dropped(A.shape))
    ws.QMessageBox.answers[:] = ["Seg"]
    finished_drop(qtbot, w, path)


def oct_by_variable(qtbot, w, tmp_path):
    w.app_context.get_component("workspace_manager").update_workspace_data({"scan": B})
    w._update_datasource_dropdown()
    ws.QMessageBox.answers[:] = ["OCT"]
    drop(w, mime(text="ws.scan"))


@pytest.mark.parametrize("road, failing, said", [
    (oct_by_load_data, "create_zero_curve_dict", None), (oct_by_load_data, "calculate_roi", None),
    (oct_by_drop, "create_zero_curve_dict", None), (oct_by_drop, "calculate_roi", None),
    (oct_by_group, "create_zero_curve_dict", None), (oct_by_group, "calculate_roi", None),
    (seg_by_question, "calculate_roi", None),
    (seg_by_label_conversion, "calculate_roi", ("critical", "Conversion Error")),
    (oct_by_variable, "calculate_roi", ("critical", "Load Error")),
])
def test_a_failure_inside_an_apply_puts_the_window_back(qtbot, window, tmp_path, monkeypatch, road, failing, said):
    before = loaded_with_edits(qtbot, window, tmp_path)
    boxes = install_boxes(monkeypatch)
    take_the_field(monkeypatch)
    monkeypatch.setattr(ws, "dp", FailingDp(failing))
    typed = road(qtbot, window, tmp_path)
    if said is None:
        assert status(window) == f"Failed to apply loaded data: {failing} broke"
    else:
        assert said in [b[:2] for b in boxes.shown]
    assert_unchanged(window, before, typed)
    # and the window takes the next load as usual
    monkeypatch.setattr(ws, "dp", dp)
    assert load(qtbot, window, volume_file(tmp_path, "b2.foct", B)) == "Data Loaded"
    np.testing.assert_array_equal(window.oct_data_raw, B)


def test_a_failure_inside_an_apply_on_an_empty_window_leaves_it_empty(qtbot, window, tmp_path, monkeypatch):
    monkeypatch.setattr(ws, "dp", FailingDp("calculate_roi"))
    oct_by_load_data(qtbot, window, tmp_path)
    assert status(window) == "Failed to apply loaded data: calculate_roi broke"
    for name in ("oct_data", "oct_data_raw", "octa_data", "curve_data_dict", "gCurve_data"):
        assert getattr(window, name) is None, name
    assert window.volume_size == (1, 1, 1) and window.status_data_shape.text() == "No data loaded"
    assert window.Stratify.bframe_plot_a.current_curves() == []


def break_after_the_roi(monkeypatch, w):
    """The data read-outs break once, at their first update after "ROI updated"."""
    real = w._update_data_status_bar

    def update():
        if status(w) == "ROI updated" and not broke:
            broke.append(1)
            raise RuntimeError("_update_data_status_bar broke")
        real()

    broke = []
    monkeypatch.setattr(w, "_update_data_status_bar", update)


def break_the_curve_container(monkeypatch, w):
    monkeypatch.setattr(ws, "dp", FailingDp("create_zero_curve_dict"))


@pytest.mark.parametrize("breaking, said_on_the_way, failing", [
    (break_the_curve_container, "Loaded OCT data from 'scan'", "create_zero_curve_dict"),
    (break_after_the_roi, "ROI updated", "_update_data_status_bar"),
])
def test_a_failed_variable_drop_ends_with_the_failure(qtbot, window, tmp_path, monkeypatch, breaking,
                                                      said_on_the_way, failing):
    """The window is put back, so what the steps said on the way is no
    longer so: the status bar ends with the failure."""
    before = loaded_with_edits(qtbot, window, tmp_path)
    boxes = install_boxes(monkeypatch)
    said = []
    show = window.ui.statusbar.showMessage
    monkeypatch.setattr(window.ui.statusbar, "showMessage", lambda *a: said.append(a[0]) or show(*a))
    breaking(monkeypatch, window)
    oct_by_variable(qtbot, window, tmp_path)
    assert said_on_the_way in said
    assert status(window) == f"Failed to apply loaded data: {failing} broke"
    assert boxes.shown == [("critical", "Load Error", f"Failed to load variable 'scan':\n{failing} broke")]
    assert_unchanged(window, before)


# ------------------------------------------------ a refused OCTA of another size

def octa_by_mat_question(qtbot, w, tmp_path):
    path = tmp_path / "other.mat"
    savemat(path, {"data": B})
    ws.QMessageBox.answers[:] = ["OCTA", NO]
    finished_drop(qtbot, w, path)


def octa_by_ssada_drop(qtbot, w, tmp_path):
    path = volume_file(tmp_path, "other.ssada", B)
    ws.QMessageBox.answers[:] = ["default", NO]
    drop(w, mime([path]))
    wait_idle(qtbot, w)


@pytest.mark.parametrize("road", [octa_by_mat_question, octa_by_ssada_drop])
def test_a_refused_octa_of_another_size_keeps_the_earlier_one(qtbot, window, tmp_path, monkeypatch, road):
    before = loaded_with_edits(qtbot, window, tmp_path)
    boxes = install_boxes(monkeypatch)
    road(qtbot, window, tmp_path)
    assert ("question", "Data Size Mismatch") in [s[:2] for s in boxes.shown]
    assert status(window) == "OCTA not loaded: size does not match OCT"
    assert_unchanged(window, before)
    assert window.ui.lineEdit_OCTAFilename.text() == str(tmp_path / "a.ssada")


# ------------------------------------------------ how a drop of a data file ended

def write_tvx(tmp_path, content):
    path = tmp_path / "v.tvx"
    FileIO.write_tvx_file(path, content)
    return path


def write_mat(tmp_path, content):
    path = tmp_path / "v.mat"
    savemat(path, content)
    return path


@pytest.mark.parametrize("make, answers, said", [
    (lambda p: write_tvx(p, np.zeros((2, 3, 4, 2), np.uint8)), [], "No data was loaded"),
    (lambda p: write_mat(p, {"data": np.zeros((5, 6))}), [], "No data was loaded"),
    (lambda p: write_mat(p, {"note": "some text"}), [], "No data was loaded"),
    (lambda p: write_tvx(p, B), ["Seg"], "No data was loaded"),
    (lambda p: write_tvx(p, B), ["Cancel"], "Load cancelled"),
    (lambda p: write_mat(p, {"data": B}), [None], "Load cancelled"),
    (lambda p: write_tvx(p, {"seg": {"curve": dp.create_zero_curve(*A.shape)}}), [NO], "Load cancelled"),
], ids=["4-D", "bare 2-D", "text", "not labels", "cancel", "escape", "segmentation declined"])
def test_a_drop_of_a_data_file_says_how_it_ended(qtbot, window, tmp_path, monkeypatch, make, answers, said):
    before = loaded_with_edits(qtbot, window, tmp_path)
    install_boxes(monkeypatch, answers)
    take_the_field(monkeypatch)
    finished_drop(qtbot, window, make(tmp_path))
    assert status(window) == said
    assert_unchanged(window, before)


def test_a_field_picker_that_cannot_open_says_nothing_was_loaded(qtbot, window, tmp_path, monkeypatch):
    before = loaded_with_edits(qtbot, window, tmp_path)
    boxes = install_boxes(monkeypatch)

    def broken(parentWindow):
        raise RuntimeError("no picker")

    monkeypatch.setattr(ws, "LoadMatData", broken)
    finished_drop(qtbot, window, write_mat(tmp_path, {"note": "some text"}))
    assert [b[:2] for b in boxes.shown] == [("critical", "Error")]
    assert status(window) == "No data was loaded"
    assert_unchanged(window, before)


# ------------------------------------------------ the editor's own state after a failed apply

def editor_state(w):
    e, panel = w.Stratify, w.Stratify.controlPanel
    masks = e.interp_key_curve_ranges
    return {
        "interpolation": e.enableInterpolation, "masks": masks,
        "marked": None if masks is None else {k: m.copy() for k, m in masks.items()},
        "transpose": (e.isTranspose, e.indicatorDirection),
        "buttons": (panel.pushButton_Switch_Interp.text(), panel.pushButton_Restart_Interp.isEnabled(),
                    panel.spinBox_Interp_step.isEnabled(), e.ui.pushButton_transp.toolTip()),
    }


def with_editor_state(qtbot, w):
    """Interpolation ON with a key region marked on the frame shown, the en-face transposed."""
    e = w.Stratify
    e.controlPanel.pushButton_Switch_Interp.click()
    e.bframe_plot_b.sigControlPointChanged.emit(1, [1, 4])
    e.ui.pushButton_transp.click()
    state = editor_state(w)
    assert state["interpolation"] and state["transpose"] == (True, 0)
    assert np.any(state["marked"]["ILM"])
    assert state["buttons"] == ("Interpolation: ON", True, False, "Transpose ON")
    return state


def assert_editor_state(w, before):
    after = editor_state(w)
    assert after["masks"] is before["masks"]
    for key, mask in before["marked"].items():
        np.testing.assert_array_equal(after["masks"][key], mask, err_msg=key)
    for key in ("interpolation", "transpose", "buttons"):
        assert after[key] == before[key], key
    # and the en-face shows the key regions again
    assert w.Stratify.imgItem_enface_interp_line.image is not None


def curves_alone(qtbot, w, tmp_path):
    """A segmentation of A loaded alone, one boundary hand-edited."""
    assert load(qtbot, w, seg=seg_file(tmp_path, dp.create_zero_curve(*A.shape))) == "Data Loaded"
    w.Stratify.bframe_plot_b.sigCurveChanged.emit(1, np.full(A.shape[2], 4.0))
    assert edited_curve_shown(w)
    return w.gCurve_data, w.curve_data_dict


def octa_of_a_by_load_data(qtbot, w, tmp_path):
    load(qtbot, w, octa=volume_file(tmp_path, "a2.ssada", A))
    return "", w.ui.lineEdit_OCTAFilename.text(), ""


@pytest.mark.parametrize("road, failing", [
    (oct_by_load_data, "create_zero_curve_dict"), (oct_by_drop, "calculate_roi"),
    (oct_by_group, "create_zero_curve_dict"), (oct_by_variable, "calculate_roi"),
])
def test_a_failed_apply_puts_the_editor_state_of_a_volume_back(qtbot, window, tmp_path, monkeypatch, road, failing):
    before = loaded_with_edits(qtbot, window, tmp_path)
    editor_before = with_editor_state(qtbot, window)
    install_boxes(monkeypatch)
    take_the_field(monkeypatch)
    monkeypatch.setattr(ws, "dp", FailingDp(failing))
    typed = road(qtbot, window, tmp_path)
    assert_unchanged(window, before, typed)
    assert_editor_state(window, editor_before)


@pytest.mark.parametrize("road, failing", [
    (oct_by_load_data, "create_zero_curve_dict"), (oct_by_drop, "calculate_roi"),
    (octa_of_a_by_load_data, "generate_curve_dict_key"),
])
def test_a_failed_apply_puts_the_editor_state_of_curves_alone_back(qtbot, window, tmp_path, monkeypatch, road,
                                                                   failing):
    curves, container = curves_alone(qtbot, window, tmp_path)
    editor_before = with_editor_state(qtbot, window)
    install_boxes(monkeypatch)
    monkeypatch.setattr(ws, "dp", FailingDp(failing))
    road(qtbot, window, tmp_path)
    assert status(window) == f"Failed to apply loaded data: {failing} broke"
    assert window.oct_data is None and window.octa_data is None
    assert window.gCurve_data is curves and window.curve_data_dict is container
    assert edited_curve_shown(window)
    shown = window.Stratify.bframe_plot_a.volume_data
    assert shown is None or shown.size == 0
    assert_editor_state(window, editor_before)
