"""Construction, wiring, tabs, status bar, lists, reset, cleanup and close of
the workspace window, with a fake editor."""
import logging

import numpy as np
import pytest
from PySide6.QtCore import QEvent, QPoint, QPointF, Qt
from PySide6.QtGui import QKeyEvent, QWheelEvent
from PySide6.QtWidgets import QApplication, QLabel, QProgressDialog

import tarvex_ext_durivud_stratify.DurivudStratify as ws

DEFAULT_SETTINGS = "[DATA_PAIRS]\nOCTExtensions = .foct\nOCTAExtensions = .ssada\nSegExtensions = .json\n"


def combo_items(combo):
    return [combo.itemText(i) for i in range(combo.count())]


def test_construction_shape(make_window, fake_editor, app_context):
    window = make_window(DEFAULT_SETTINGS, wait_editor=False)
    assert window.Stratify is None and window.ui.stackedWidget.count() == 0
    assert window._frame_browse_timer.isSingleShot() and window._frame_browse_timer.interval() == 16
    assert window._frame_browse_timer.parent() is window
    assert window.ui.tabWidget_dataSource.count() == 2
    for name in ("label_25", "label_26", "label_27", "comboBox_flatten", "comboBox_flip", "comboBox_permute"):
        assert getattr(window.ui, name).isHidden(), name
    assert window.ui.statusbar.styleSheet() == "background-color: #16825d;color: #ffffff;font-size: 9pt;"
    assert not window.windowIcon().isNull()
    assert window.ui.centralwidget.contextMenuPolicy() == Qt.ContextMenuPolicy.PreventContextMenu
    assert window.acceptDrops() and window.ui.centralwidget.acceptDrops()

    QApplication.processEvents()
    editor = fake_editor[0]
    assert window.Stratify is editor and window.current_tab_index == 1
    assert editor.parentWindow is window and editor.kwargs == {"app_context": app_context, "theme": "dark"}
    layout = window.ui.horizontalLayout_15
    assert layout.indexOf(editor) == layout.indexOf(window.ui.widget_side_panel) + 1
    assert window.ui.stackedWidget.currentWidget() is editor.LayerSegCtrlPanelWidget
    QApplication.processEvents()
    assert window.current_tab_index == 1 and len(fake_editor) == 1


def test_status_readouts(make_window):
    window = make_window(DEFAULT_SETTINGS)
    window.resize(1200, 600)
    window.show()
    QApplication.processEvents()
    bar = window.ui.statusbar
    assert window._status_labels == (window.status_mouse_pos, window.status_pixel_value_pos,
                                     window.status_data_shape, window.status_data_dtype)
    labels = sorted((w for w in bar.findChildren(QLabel) if w.isVisible()), key=lambda w: w.geometry().x())
    seps = [w for w in labels if w.text() == "|"]
    readouts = [w for w in labels if w.text() != "|"]
    assert readouts == list(window._status_labels) and len(seps) == 3
    assert [labels.index(s) for s in seps] == [1, 3, 5]
    assert window.status_data_shape.text() == "No data loaded" and window.status_data_dtype.text() == ""
    assert window.status_mouse_pos.toolTip() == "Pointer position in the hovered image"
    assert window.status_data_shape.alignment() == Qt.AlignmentFlag.AlignRight | Qt.AlignmentFlag.AlignVCenter
    assert seps[0].width() == 12 and seps[0].styleSheet() == "color: rgba(255, 255, 255, 130);"


@pytest.mark.parametrize(
    "oct, octa, shape, dtype",
    [
        (None, None, "No data loaded", ""),
        (np.zeros((128, 10, 5), np.uint8), np.zeros((2, 2, 2), np.float32), "128x10x5", "uint8"),
        (None, np.zeros((3, 4, 5), np.float32), "3x4x5", "float32"),
        (type("Odd", (), {"shape": property(lambda s: 1 / 0), "dtype": None})(), None, "?", ""),
    ],
)
def test_data_status_bar(make_window, oct, octa, shape, dtype):
    window = make_window(DEFAULT_SETTINGS)
    window.oct_data, window.octa_data = oct, octa
    window._update_data_status_bar()
    assert (window.status_data_shape.text(), window.status_data_dtype.text()) == (shape, dtype)


def test_data_status_bar_before_labels(qtbot, monkeypatch):
    monkeypatch.setattr(ws.DurivudStratify, "setupUI", lambda self: ws.QMainWindow.__init__(self))
    window = ws.DurivudStratify()
    qtbot.addWidget(window)
    assert window._update_data_status_bar() is None


def test_status_label_argument_checks(make_window):
    window = make_window(DEFAULT_SETTINGS)
    with pytest.raises(TypeError):
        window._make_status_label(0, "tip")
    with pytest.raises(TypeError, match="Argument 'tooltip' has incorrect type"):
        window._make_status_label(min_width=0, tooltip=3)
    assert window._make_status_label(min_width=2.7, tooltip="t").minimumWidth() == 2


SETTINGS_CASES = {
    "missing file": (None, {
        "oct_file_extensions": [".foct", ".dcm", ".img", ".mat", ".tif", ".tiff"],
        "seg_file_extensions": [".json", ".tvximage", ".tvximg", ".ti"],
        "seg_file_filters": "Segmentation Files (*.json *.tvximage *.tvximg *.ti);;All Files (*)",
        "data_extension_pairs": {".foct": ".ssada"},
    }, True),
    "only OCT key": ("[DATA_PAIRS]\nOCTExtensions = .A, .b\n", {
        "oct_file_extensions": [".a", " .b"],
        "oct_file_filters": "OCT Files (*.a * .b);;All Files (*)",
        "octa_file_extensions": [".ssada", ".dcm", ".img", ".mat", ".tif", ".tiff"],
        "seg_file_extensions": [".json", ".tvximage", ".tvximg", ".ti"],
        "data_extension_pairs": {".foct": ".ssada"},
    }, True),
    "empty value and pairs": ("[DATA_PAIRS]\noctextensions =\nOCTAExtensions = .x\nSEGEXTENSIONS = .ti,.json\n", {
        "oct_file_extensions": [""],
        "oct_file_filters": "OCT Files (*);;All Files (*)",
        "data_extension_pairs": {"": ".x"},
        "seg_file_extensions": [".ti", ".json", ".tvximage", ".tvximg"],
    }, False),
    "more OCT than OCTA, repeated OCT": ("[DATA_PAIRS]\nOCTExtensions = .a,.b,.a,.c\nOCTAExtensions = .x,.y,.z\n"
                                         "SegExtensions = .json\n", {
        "data_extension_pairs": {".a": ".z", ".b": ".y"},
    }, False),
    "broken file": ("[DATA_PAIRS]\nOCTExtensions = 100%\n", {
        "oct_file_extensions": [".foct", ".dcm", ".img", ".mat", ".tif", ".tiff"],
    }, True),
}


@pytest.mark.parametrize("text, expected, fails", SETTINGS_CASES.values(), ids=SETTINGS_CASES.keys())
def test_settings_ini(make_window, caplog, text, expected, fails):
    caplog.set_level(logging.ERROR)
    window = make_window(text, wait_editor=False)
    for name, value in expected.items():
        assert getattr(window, name) == value, name
    root_errors = [r for r in caplog.records if r.name == "root" and r.getMessage().startswith("Failed to load settings.ini: ")]
    assert bool(root_errors) == fails
    assert (window.ui.statusbar.currentMessage() == "Failed to load settings.ini") == fails


def test_shipped_settings_pair_up():
    import configparser
    from pathlib import Path

    parser = configparser.ConfigParser()
    parser.read(Path(ws.__file__).parent / "settings.ini")
    oct = parser["DATA_PAIRS"]["OCTExtensions"].split(",")
    octa = parser["DATA_PAIRS"]["OCTAExtensions"].split(",")
    assert oct[0] == ".foct" and octa[0] == ".ssada" and len(oct) == len(octa)


def test_connections_run_in_order(make_window, monkeypatch):
    calls = []
    for name in ("onPermute_changed", "onFlip_changed", "on_transferData", "on_openFileDialog"):
        monkeypatch.setattr(ws.DurivudStratify, name, lambda self, arg, *, _n=name: calls.append((_n, arg)))
    for name in ("onTransform_changed", "onROIChanged", "onFrameIdx_changed", "on_changedOCTAVisibility",
                 "_on_OCTFile_changed"):
        monkeypatch.setattr(ws.DurivudStratify, name, lambda self, *, _n=name: calls.append((_n,)))
    window = make_window(DEFAULT_SETTINGS)
    ui = window.ui
    ui.comboBox_permute.setCurrentIndex(1)
    ui.comboBox_flip.setCurrentIndex(1)
    assert calls == [("onTransform_changed",), ("onPermute_changed", ui.comboBox_permute.currentText()),
                     ("onTransform_changed",), ("onFlip_changed", ui.comboBox_flip.currentText())]
    calls.clear()
    for button in ("pushButton_transfer_oct", "pushButton_transfer_octa", "pushButton_transfer_seg",
                   "pushButton_openOCT", "pushButton_openOCTA", "pushButton_openSeg"):
        getattr(ui, button).click()
    assert calls == [("on_transferData", "OCT"), ("on_transferData", "OCTA"), ("on_transferData", "Seg"),
                     ("on_openFileDialog", "OCT"), ("on_openFileDialog", "OCTA"), ("on_openFileDialog", "Seg")]
    calls.clear()
    ui.spinBox_roi_top.setMaximum(10)
    ui.spinBox_roi_top.setValue(3)
    ui.checkBox_OCTA.setChecked(not ui.checkBox_OCTA.isChecked())
    ui.lineEdit_OCTFilename.setText("x")
    assert [c[0] for c in calls] == ["onROIChanged", "on_changedOCTAVisibility", "_on_OCTFile_changed"]


def test_replaced_event_handlers_ignore_input(make_window, monkeypatch):
    changed = []
    monkeypatch.setattr(ws.DurivudStratify, "onTransform_changed", lambda self: changed.append(1))
    monkeypatch.setattr(ws.DurivudStratify, "onFrameIdx_changed", lambda self: changed.append(2))
    window = make_window(DEFAULT_SETTINGS)
    flatten, frame = window.ui.comboBox_flatten, window.ui.spinBox_frameIdx
    frame.setMaximum(10)
    wheel = QWheelEvent(QPointF(5, 5), QPointF(5, 5), QPoint(0, -120), QPoint(0, -120), Qt.MouseButton.NoButton,
                        Qt.KeyboardModifier.NoModifier, Qt.ScrollPhase.NoScrollPhase, False)
    QApplication.sendEvent(flatten, wheel)
    for widget in (flatten, frame):
        QApplication.sendEvent(widget, QKeyEvent(QEvent.Type.KeyPress, Qt.Key.Key_Down, Qt.KeyboardModifier.NoModifier))
        QApplication.sendEvent(widget, QKeyEvent(QEvent.Type.KeyPress, Qt.Key.Key_5, Qt.KeyboardModifier.NoModifier, "5"))
    assert flatten.currentIndex() == 0 and frame.value() == 1 and changed == []
    assert not wheel.isAccepted()


def test_deferred_editor_failure_keeps_window_usable(make_window, fake_editor, caplog, monkeypatch):
    def broken(**kw):
        raise RuntimeError("no OpenGL today")

    monkeypatch.setattr(ws, "Stratify", broken)
    window = make_window(DEFAULT_SETTINGS, wait_editor=False)
    caplog.set_level(logging.ERROR, logger=ws.__name__)
    QApplication.processEvents()
    QApplication.processEvents()
    assert window.Stratify is None and window.current_tab_index == 0
    assert window.ui.statusbar.currentMessage() == "Failed to create the Layer Segmentation tab"
    record = next(r for r in caplog.records if r.name == ws.__name__)
    assert record.exc_info and "no OpenGL today" in str(record.exc_info[1])


def test_initialize_tabs_again_builds_new_editor(make_window, fake_editor):
    window = make_window(DEFAULT_SETTINGS)
    window.initialize_tabs()
    assert len(fake_editor) == 2 and window.Stratify is fake_editor[1] and window.current_tab_index == 1


# --- progress dialogs -------------------------------------------------------

def test_progress_dialog_lifecycle(make_window):
    window = make_window(DEFAULT_SETTINGS)
    dlg = window._create_progress_dialog("Flatten Data", "Flattening Data...")
    assert isinstance(dlg, QProgressDialog) and dlg.isVisible() and dlg.value() == 0
    assert dlg.windowTitle() == "Flatten Data" and dlg.windowModality() == Qt.WindowModality.WindowModal
    assert dlg.findChild(ws.QApplication.instance().__class__) is None
    window._update_progress_dialog(dlg, 99.9, "almost")
    assert dlg.value() == 99 and dlg.labelText() == "almost" and dlg.isVisible()
    window._update_progress_dialog(dlg, 100)
    assert not dlg.isVisible()

    small = window._create_progress_dialog("t", "x", max_value=50)
    window._update_progress_dialog(small, 100)
    assert not small.isVisible()


def test_progress_dialog_cancel(make_window, qtbot):
    from PySide6.QtWidgets import QPushButton

    window = make_window(DEFAULT_SETTINGS)
    cancelled = []
    dlg = window._create_progress_dialog("Loading Data", "Loading Data...", cancelable=True,
                                         cancel_callback=lambda: cancelled.append(1))
    dlg.findChild(QPushButton).click()
    assert cancelled == [1]
    plain = window._create_progress_dialog("t", "x", cancelable=True)
    plain.findChild(QPushButton).click()
    assert not plain.isVisible()
    none = window._create_progress_dialog("t", "x", cancelable=False, cancel_callback=lambda: None)
    assert none.findChild(QPushButton) is None
    for d in (dlg, plain, none):
        d.close()


def test_progress_dialog_argument_errors_and_deleted_dialog(make_window, monkeypatch):
    window = make_window(DEFAULT_SETTINGS)
    before = len(window.findChildren(QProgressDialog))
    with pytest.raises(TypeError):
        window._create_progress_dialog(None, "x")
    with pytest.raises(TypeError):
        window._create_progress_dialog("t", "x", max_value="big")
    assert len(window.findChildren(QProgressDialog)) == before
    dlg = window._create_progress_dialog("t", "x")
    import shiboken6

    shiboken6.delete(dlg)
    pumped = []
    monkeypatch.setattr(ws, "pump_events_once", lambda: pumped.append(1))
    window._update_progress_dialog(dlg, 50)
    assert pumped == []


# --- host-workspace lists -----------------------------------------------------

def workspace_sample():
    curve = ws.dp.create_zero_curve_dict(2, 3, 4)["None_012"]
    return {"a": np.zeros((2, 3, 4)), "b": np.zeros((3, 4)), "c": curve, "d": {"curve": curve}, "e": "text"}


def test_datasource_lists(make_window, app_context, monkeypatch):
    app_context.get_component("workspace_manager").update_workspace_data(workspace_sample())
    handled = []
    for name in ("_on_OCTData_changed", "_on_OCTAData_changed", "_on_SegData_changed"):
        monkeypatch.setattr(ws.DurivudStratify, name, lambda self, _n=name: handled.append(_n))
    window = make_window(DEFAULT_SETTINGS)
    ui = window.ui
    assert combo_items(ui.comboBox_OCT) == ["Select OCT Data", "a"]
    assert combo_items(ui.comboBox_OCTA) == ["Select OCTA Data", "a"]
    assert combo_items(ui.comboBox_Seg) == ["Select Segmentation Data", "c", "d"]
    ui.comboBox_OCT.setCurrentIndex(1)
    handled.clear()
    window._update_datasource_dropdown()
    assert handled == [] and ui.comboBox_OCT.currentIndex() == 0
    assert not any(c.signalsBlocked() for c in (ui.comboBox_OCT, ui.comboBox_OCTA, ui.comboBox_Seg))


@pytest.mark.parametrize("with_context, parent", [(False, None), (True, None)])
def test_datasource_lists_without_host(make_window, app_context, with_context, parent):
    app_context.get_component("workspace_manager").update_workspace_data(workspace_sample())
    window = make_window(DEFAULT_SETTINGS, parentWindow=parent, app_context=app_context if with_context else None,
                         wait_editor=False)
    assert combo_items(window.ui.comboBox_OCT) == ["Select OCT Data"]
    assert combo_items(window.ui.comboBox_Seg) == ["Select Segmentation Data"]


def test_datasource_lists_unblocked_after_host_failure(make_window, monkeypatch):
    window = make_window(DEFAULT_SETTINGS)

    class Broken:
        def get_workspace_data(self):
            raise OSError("host gone")

    window.app_context = None
    window.parentWindow = Broken()
    with pytest.raises(OSError):
        window._update_datasource_dropdown()
    ui = window.ui
    assert not any(c.signalsBlocked() for c in (ui.comboBox_OCT, ui.comboBox_OCTA, ui.comboBox_Seg))


# --- reset, cleanup, close ------------------------------------------------------

def fill(window):
    ui = window.ui
    for field, text in (("lineEdit_OCTFilename", "/no/such.foct"), ("lineEdit_OCTAFilename", "b"),
                        ("lineEdit_SegFilename", "c"), ("lineEdit_transfer_oct_name", "v1"),
                        ("lineEdit_transfer_octa_name", "v2"), ("lineEdit_transfer_seg_name", "v3")):
        getattr(ui, field).setText(text)
    ui.spinBox_frameIdx.setMaximum(9)
    ui.spinBox_frameIdx.setValue(5)
    ui.lineEdit_totalFrame.setText("9")
    ui.spinBox_roi_top.setMaximum(50)
    ui.spinBox_roi_bot.setMaximum(50)
    ui.spinBox_roi_top.setValue(4)
    ui.spinBox_roi_bot.setValue(40)
    window.oct_data = np.zeros((9, 50, 5))
    window.oct_data_range = [1, 2]
    window.curve_data_dict = {"x": 1}
    window.current_flatten_method = "RPE-BM"
    window.resolution_width = 3
    window.last_opened_dir = "/data"
    window.status_mouse_pos.setText("1, 2")


@pytest.fixture
def quiet_slots(monkeypatch):
    ran = []
    for name in ("onTransform_changed", "onPermute_changed", "onFlip_changed", "onFrameIdx_changed",
                 "onROIChanged", "_on_OCTData_changed", "_on_OCTAData_changed", "_on_SegData_changed",
                 "on_changedOCTAVisibility", "on_octNameChanged", "on_octaNameChanged", "on_segNameChanged",
                 "_on_OCTFile_changed"):
        monkeypatch.setattr(ws.DurivudStratify, name, lambda self, *a, _n=name: ran.append(_n))
    return ran


def test_reset_keeps_paths_and_restores_state(make_window, fake_editor, quiet_slots):
    window = make_window(DEFAULT_SETTINGS)
    fill(window)
    old_range = window.oct_data_range
    window.ui.checkBox_OCTA.setChecked(False)
    quiet_slots.clear()
    window._reset_for_new_data()
    ui = window.ui
    assert quiet_slots == ["on_changedOCTAVisibility"]
    assert ui.lineEdit_OCTFilename.text() == "/no/such.foct" and ui.lineEdit_transfer_seg_name.text() == "v3"
    assert (ui.spinBox_frameIdx.value(), ui.spinBox_frameIdx.maximum(), ui.lineEdit_totalFrame.text()) == (1, 1, "")
    assert (ui.spinBox_roi_top.value(), ui.spinBox_roi_bot.value(), ui.spinBox_roi_bot.maximum()) == (0, 0, 50)
    assert ui.checkBox_OCTA.isChecked() and ui.statusbar.currentMessage() == ""
    assert [l.text() for l in window._status_labels] == ["x , y ", "index: ", "No data loaded", ""]
    assert window.oct_data is None and window.curve_data_dict is None and window.resolution_width == 1
    assert window.current_flatten_method == "None" and window.oct_data_range == [0, 1]
    assert old_range == [1, 2] and window.oct_data_range is not old_range
    assert window.last_opened_dir == "/data" and window.Stratify is fake_editor[0]
    assert [c[0] for c in fake_editor[0].calls] == ["reset_state"]
    assert not any(getattr(ui, n).signalsBlocked() for n in ("comboBox_OCT", "spinBox_frameIdx", "spinBox_roi_bot"))


def test_reset_with_paths_cleared(make_window, quiet_slots):
    window = make_window(DEFAULT_SETTINGS)
    fill(window)
    window._reset_for_new_data(clear_file_paths=True)
    ui = window.ui
    assert [ui.lineEdit_OCTFilename.text(), ui.lineEdit_SegFilename.text(), ui.lineEdit_transfer_oct_name.text()] == [
        "", "", ""]
    assert ui.comboBox_OCT.currentIndex() == 0 and ui.statusbar.currentMessage() == ""
    assert "_on_OCTData_changed" not in quiet_slots and "on_octNameChanged" in quiet_slots


def test_reset_survives_widget_and_editor_failures(make_window, fake_editor, quiet_slots, caplog, monkeypatch):
    window = make_window(DEFAULT_SETTINGS)
    fill(window)
    fake_editor[0].fail.add("reset_state")
    monkeypatch.setattr(window.ui.lineEdit_totalFrame, "clear", lambda: 1 / 0)
    caplog.set_level(logging.DEBUG, logger=ws.__name__)
    window._reset_for_new_data()
    messages = [r.getMessage() for r in caplog.records if r.name == ws.__name__]
    assert messages[0].startswith("Error resetting UI elements in _reset_for_new_data: division by zero")
    assert messages[1] == "Error resetting Stratify state: reset_state failed"
    assert messages[-1] == "DurivudStratify state reset complete."
    ui = window.ui
    assert ui.spinBox_frameIdx.value() == 1 and ui.spinBox_roi_top.value() == 4  # later steps skipped
    assert window.oct_data is None and not ui.spinBox_roi_top.signalsBlocked()


def test_reset_before_editor(make_window, caplog):
    window = make_window(DEFAULT_SETTINGS, wait_editor=False)
    caplog.set_level(logging.DEBUG, logger=ws.__name__)
    window._reset_for_new_data()
    assert [r.getMessage() for r in caplog.records if r.name == ws.__name__] == ["DurivudStratify state reset complete."]


def test_cleanup(make_window, fake_editor, quiet_slots):
    window = make_window(DEFAULT_SETTINGS, wait_editor=False)
    window.last_opened_dir = "/keep"
    window.cleanup()
    assert window.last_opened_dir == "/keep" and window.ui.statusbar.currentMessage() == ""

    QApplication.processEvents()
    old = window.Stratify
    fill(window)
    window.cleanup()
    new = window.Stratify
    assert new is not old and new is fake_editor[-1]
    assert [c[0] for c in old.calls] == ["reset_state", "closeEvent"] and old.calls[1][1] == (None,)
    stack = window.ui.stackedWidget
    assert stack.indexOf(old.LayerSegCtrlPanelWidget) == -1 and stack.indexOf(new.LayerSegCtrlPanelWidget) == 0
    assert window.last_opened_dir == "" and window.ui.lineEdit_OCTFilename.text() == ""
    assert window.ui.statusbar.currentMessage() == "Layer Segmentation reset successfully"


def test_close_forwards_to_editor(make_window, fake_editor, caplog):
    window = make_window(DEFAULT_SETTINGS)
    window.show()
    fake_editor[0].fail.add("closeEvent")
    caplog.set_level(logging.WARNING, logger=ws.__name__)
    assert window.close()
    assert fake_editor[0].calls[-1][0] == "closeEvent"
    assert any(r.getMessage() == "Error during Stratify closeEvent: closeEvent failed" for r in caplog.records)
    assert not window.isVisible()


def test_icons(make_window):
    assert ws.DurivudStratify.getIcon("windowIcon").availableSizes()[0].width() == 48
    for name in ("curves-on", "curves-off", "WindowIcon", ""):
        assert ws.DurivudStratify.getIcon(name) is None
    a, b = ws.DurivudStratify.getIcon("reset"), ws.DurivudStratify.getIcon("reset")
    assert a is not b and a.pixmap(32, 32).toImage() == b.pixmap(32, 32).toImage()
    with pytest.raises(TypeError, match="Argument 'iconName' has incorrect type"):
        ws.DurivudStratify.getIcon(None)
