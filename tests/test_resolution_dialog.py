"""Scan resolution: the window's two methods and the calculator dialog."""
import numpy as np
import pytest
from PySide6.QtWidgets import QApplication, QDialog, QDialogButtonBox

import tarvex_ext_durivud_stratify.DurivudStratify as ws
import tarvex_ext_durivud_stratify.ResolutionHelper.ResolutionCalcMain as rc
from tarvex_ext_durivud_stratify.ResolutionHelper import CalculateResolution
from tvx_testing import MessageBoxes

GEOMETRY = ("resolution_width", "resolution_height", "resolution_depth", "scan_width_mm", "scan_height_mm")
INVALID_TEXTS = ["", "-", ".", "+", "1e", "e5", "1,5", "abc", "inf", "nan", "1_0", "0x10", "1.2.3"]


class Window:
    """The part of the workspace window the dialog reads and reports to."""

    def __init__(self, shape=(4, 40, 512), **values):
        self.oct_data = np.zeros(shape, np.uint8)
        for name in GEOMETRY:
            setattr(self, name, values.get(name, 1))
        self.reports = []

    def updateResolution(self, resolution, scan_size):
        self.reports.append((resolution, scan_size))


@pytest.fixture
def boxes(monkeypatch):
    b = MessageBoxes()
    monkeypatch.setattr(rc, "QMessageBox", b)
    return b


@pytest.fixture
def dialog(qtbot, boxes):
    def make(window=None):
        dlg = CalculateResolution(window or Window())
        qtbot.addWidget(dlg)
        return dlg

    return make


def fields(dlg):
    ui = dlg.ui
    return [ui.lineEdit.text(), ui.lineEdit_2.text(), ui.lineEdit_6.text(), ui.lineEdit_5.text(), ui.lineEdit_8.text()]


def ok(dlg):
    dlg.ui.buttonBox.button(QDialogButtonBox.StandardButton.Ok).click()


def test_class_shape():
    assert CalculateResolution.__doc__ == "Dialog for calculating and updating OCT image resolution."
    assert issubclass(CalculateResolution, QDialog)
    assert CalculateResolution.__module__ == rc.__name__


def test_opens_with_window_values_and_fresh_results(dialog, boxes):
    window = Window(shape=(8, 40, 512))
    dlg = dialog(window)
    assert dlg.parentWindow is window and dlg.windowTitle() == "Scan Resolution"
    # results follow the volume at once, not the stored lateral values
    assert fields(dlg) == ["1", "1", "1", "0.002", "0.125"]
    assert (dlg.resolution_w, dlg.resolution_h, dlg.resolution_d) == (0.002, 0.125, 1.0)
    assert window.reports == [] and boxes.shown == []
    assert dlg.ui.lineEdit.selectedText() == "1"
    assert dlg.ui.lineEdit_5.isReadOnly() and dlg.ui.lineEdit_8.isReadOnly() and not dlg.ui.lineEdit_6.isReadOnly()


def test_number_texts_of_stored_values(dialog):
    window = Window(shape=(10, 40, 600), scan_width_mm=6.0, scan_height_mm=np.float64(3.0),
                    resolution_depth=0.00390625)
    dlg = dialog(window)
    assert fields(dlg)[:3] == ["6.0", "3.0", "0.00390625"]
    assert fields(dlg)[3:] == ["0.01", "0.3"]


@pytest.mark.parametrize("field, text, expected", [
    ("lineEdit", "6", ("0.0117", "0.25")),
    ("lineEdit_2", "3", ("0.002", "0.75")),
    ("lineEdit", " 2 ", ("0.0039", "0.25")),
    ("lineEdit", "+1e1", ("0.0195", "0.25")),
    ("lineEdit", ".5", ("0.001", "0.25")),
    ("lineEdit", "0.001", ("0.0", "0.25")),
    ("lineEdit", "-6", ("-0.0117", "0.25")),  # accepted while editing, refused at OK
])
def test_recomputation(dialog, boxes, field, text, expected):
    dlg = dialog()
    getattr(dlg.ui, field).setText(text)
    assert (dlg.ui.lineEdit_5.text(), dlg.ui.lineEdit_8.text()) == expected and boxes.shown == []


def test_axial_value_kept_exactly(dialog):
    window = Window()
    dlg = dialog(window)
    dlg.ui.lineEdit_6.setText("0.00390625")
    assert dlg.resolution_d == 0.00390625
    ok(dlg)
    assert window.reports[0][0][2] == 0.00390625


@pytest.mark.parametrize("text", INVALID_TEXTS)
def test_invalid_text_warns_and_changes_nothing(dialog, boxes, text):
    dlg = dialog()
    dlg.ui.lineEdit.setText("6")
    before = (dlg.resolution_w, dlg.resolution_h, dlg.resolution_d, dlg.ui.lineEdit_5.text())
    boxes.shown.clear()
    dlg.ui.lineEdit_6.setText(text)
    assert boxes.shown == [("warning", dlg, "Invalid Input", "Please enter valid positive numbers.")]
    assert (dlg.resolution_w, dlg.resolution_h, dlg.resolution_d, dlg.ui.lineEdit_5.text()) == before
    assert dlg.ui.lineEdit_6.text() == text


def test_ok_hands_values_and_closes(dialog, qtbot):
    window = Window()
    dlg = dialog(window)
    dlg.show()
    dlg.ui.lineEdit.setText("6")
    dlg.ui.lineEdit_2.setText("6")
    ok(dlg)
    ((resolution, scan_size),) = window.reports
    assert resolution == [0.0117, 1.5, 1.0] and scan_size == [6.0, 6.0]
    assert all(type(v) is float for v in resolution + scan_size)
    assert not dlg.isVisible() and dlg.result() == QDialog.DialogCode.Accepted


@pytest.mark.parametrize("field", ["lineEdit", "lineEdit_2", "lineEdit_6"])
@pytest.mark.parametrize("text", ["", "abc", "0", "0.0", "-1", "1e999"])
def test_ok_refuses_invalid_values_and_stays_open(dialog, boxes, field, text):
    window = Window()
    dlg = dialog(window)
    dlg.show()
    getattr(dlg.ui, field).setText(text)
    boxes.shown.clear()
    ok(dlg)
    assert window.reports == [] and dlg.isVisible()
    assert boxes.shown == [("warning", dlg, "Invalid Input", "Please enter valid positive numbers.")]
    getattr(dlg.ui, field).setText("2")
    ok(dlg)
    assert len(window.reports) == 1 and not dlg.isVisible()


@pytest.mark.parametrize("field", ["lineEdit", "lineEdit_2", "lineEdit_6"])
@pytest.mark.parametrize("enter", ["setText", "paste"])
def test_very_long_number_is_refused_at_ok(dialog, boxes, field, enter):
    window = Window()
    dlg = dialog(window)
    dlg.show()
    edit = getattr(dlg.ui, field)
    digits = "1" * 40_000
    if enter == "paste":
        QApplication.clipboard().setText(digits)
        edit.selectAll()
        edit.paste()
    else:
        edit.setText(digits)
    assert edit.text() == digits[:edit.maxLength()] and len(edit.text()) > 30_000
    ok(dlg)
    assert window.reports == [] and dlg.isVisible()
    assert boxes.shown[-1] == ("warning", dlg, "Invalid Input", "Please enter valid positive numbers.")


def test_cancel_hands_nothing(dialog):
    window = Window()
    dlg = dialog(window)
    dlg.show()
    dlg.ui.lineEdit.setText("6")
    dlg.ui.buttonBox.button(QDialogButtonBox.StandardButton.Cancel).click()
    assert window.reports == [] and dlg.result() == QDialog.DialogCode.Rejected


def test_help(dialog, boxes):
    dlg = dialog()
    dlg.ui.pushButton_help.click()
    ((kind, parent, title, text),) = boxes.shown
    assert (kind, parent, title) == ("information", dlg, "Help")
    assert text.startswith("The axial resolution is defined by the technical design of the OCT device.")


def test_zero_sized_volume_computes_nothing(dialog, boxes):
    window = Window(shape=(4, 40, 0))
    dlg = dialog(window)
    dlg.ui.lineEdit.setText("6")
    assert fields(dlg)[3:] == ["1", "1"] and boxes.shown == []
    ok(dlg)
    assert window.reports == []


# ------------------------------------------------------------ the window side


def test_update_resolution_stores_as_given(make_window):
    window = make_window()
    message = window.ui.statusbar.currentMessage()
    window.updateResolution([0.01, 0.02, 0.003], [6.0, 6.0])
    assert [getattr(window, n) for n in GEOMETRY] == [0.01, 0.02, 0.003, 6.0, 6.0]
    assert window.ui.statusbar.currentMessage() == message


def test_update_resolution_short_sequence_keeps_what_was_stored(make_window):
    window = make_window()
    with pytest.raises(IndexError):
        window.updateResolution([0.5, 0.25], [6.0, 6.0])
    assert [getattr(window, n) for n in GEOMETRY] == [0.5, 0.25, 1, 1, 1]


def test_dialog_without_volume(make_window, monkeypatch):
    window = make_window()
    monkeypatch.setattr(ws, "CalculateResolution", lambda **k: pytest.fail("dialog opened"))
    messages = []
    window.ui.statusbar.showMessage = lambda *a: messages.append(a)
    window.ui.pushButton_update_resolution.click()
    assert messages == [("No data is loaded", 5000)]


@pytest.mark.parametrize("answer", ["ok", "cancel", "empty width"])
def test_window_opens_real_dialog(make_window, boxes, monkeypatch, answer):
    window = make_window()
    window.oct_data = np.zeros((5, 30, 200), np.uint8)
    opened = []

    class Driven(CalculateResolution):
        def exec_(self):
            opened.append(self)
            assert self.parent() is window and self.parentWindow is window
            if answer == "ok":
                ok(self)
            elif answer == "empty width":
                self.ui.lineEdit.setText("")
                ok(self)
                self.reject()
            else:
                self.reject()
            return self.result()

    monkeypatch.setattr(ws, "CalculateResolution", Driven)
    window.updateResolutionDlg()
    assert len(opened) == 1
    values = [getattr(window, n) for n in GEOMETRY]
    if answer == "ok":
        assert values == [0.005, 0.2, 1.0, 1.0, 1.0]
    else:
        assert values == [1, 1, 1, 1, 1]


# The dialog's close leaves its deletion to the event loop. A host that runs
# none lets its window go meanwhile, with the dialog's link to the window
# the last reference to it; a later nested loop (another modal dialog) then
# deletes the dialog while its window may go with it.
CLOSED_DIALOG_THEN_LET_GO = r"""
import gc, os, sys, weakref
import numpy as np
from PySide6.QtCore import QEventLoop, QTimer
from PySide6.QtWidgets import QApplication
app = QApplication([])
import launcher
from tarvex.core.app_context import AppContext
from tarvex.utils.fileIO import FileIO
from tvx_testing import set_fields

folder, embedded = sys.argv[1], sys.argv[2] == "embedded"
path = os.path.join(folder, "scan.foct")
FileIO.write_volume_file(path, np.ones((4, 40, 32), np.float32))
ctx = AppContext(root_path=folder)
ext = launcher.load_extension(ctx)
gc.disable()


def pump(until):
    while not until():
        app.processEvents()


host = launcher.HostMainWindow(ctx) if embedded else None
w = ext.create_widget(parent=host)
w.updateResolutionDlg = lambda: None
if host is not None:
    host.setCentralWidget(w)
    host.workspace_widget = w
(host or w).show()
pump(lambda: w.Stratify is not None)
set_fields(w, oct=path)
w.ui.pushButton_loadData.click()
pump(lambda: launcher.loading_done(w))
QTimer.singleShot(50, lambda: app.activeModalWidget().reject())
type(w).updateResolutionDlg(w)
(host or w).close()
ref = weakref.ref(w)
del w, host
loop = QEventLoop()
QTimer.singleShot(1500, loop.quit)
loop.exec()
print("freed" if ref() is None else "alive", flush=True)
"""


@pytest.mark.timeout(120)
@pytest.mark.parametrize("road", ["top-level", "embedded"])
def test_a_window_let_go_while_its_closed_dialog_awaits_deletion_is_freed_without_a_crash(tmp_path, road):
    from tvx_testing import run_python

    (tmp_path / "home").mkdir()
    proc = run_python(CLOSED_DIALOG_THEN_LET_GO, args=[tmp_path, road], timeout=100,
                      env={"QT_QPA_PLATFORM": "offscreen", "HOME": str(tmp_path / "home"),
                           "TARVEX_HOME": str(tmp_path / "home")})
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout.split() == ["freed"], proc.stdout
