import numpy as np
import pytest
from PySide6.QtCore import Qt
from PySide6.QtWidgets import QDialog, QWidget

from tarvex.utils.fileIO import FileIO
from tarvex.utils.loadMatDataDlg import LoadMatData
from tarvex.utils.loadTvxDataDlg import LoadTvxData
from tarvex.utils.loaderSettingsForm import LoadDataSettings


def _names(dlg):
    lw = dlg.ui.listWidget
    return [lw.item(i).data(Qt.ItemDataRole.UserRole) for i in range(lw.count())]


@pytest.mark.parametrize("cls, suffix, write", [
    (LoadTvxData, ".tvx", FileIO.write_tvx_file),
    (LoadMatData, ".mat", FileIO.write_mat_file),
])
def test_picker_reads_file_and_returns_chosen_field(qtbot, tmp_path, cls, suffix, write):
    path = tmp_path / f"data{suffix}"
    oct_vol = np.arange(24, dtype=np.uint8).reshape(2, 3, 4)
    write(path, {"oct": oct_vol, "curve": {"curves": {"ILM": np.ones((2, 4))}}})
    parent = QWidget()
    qtbot.addWidget(parent)
    dlg = cls(parentWindow=parent)
    qtbot.addWidget(dlg)
    assert dlg.parentWindow is parent and dlg.parent() is parent
    dlg.ui.lineEdit_filename.setText(str(path))
    assert set(_names(dlg)) == {"oct", "curve", "curve.curves", "curve.curves.ILM"}

    dlg.ui.listWidget.setCurrentRow(_names(dlg).index("oct"))
    dlg.accept()
    assert dlg.result() == QDialog.DialogCode.Accepted
    np.testing.assert_array_equal(dlg.selected_data, oct_vol)

    dlg.ui.listWidget.setCurrentRow(_names(dlg).index("curve"))
    dlg.accept()
    np.testing.assert_array_equal(dlg.selected_data["curves"]["ILM"], np.ones((2, 4)))


def test_picker_with_data_and_unreadable_file(qtbot, tmp_path):
    dlg = LoadTvxData(parentWindow=object(), data={"a": 1, "b": np.zeros(3)}, title="Pick")
    qtbot.addWidget(dlg)
    assert dlg.windowTitle() == "Pick" and dlg.parent() is None
    assert _names(dlg) == ["a", "b"]
    bad = tmp_path / "bad.tvx"
    bad.write_bytes(b"junk")
    dlg.ui.lineEdit_filename.setText(str(bad))
    assert _names(dlg) == [] and "Cannot read" in dlg.ui.label_info.text()
    dlg.accept()
    assert dlg.selected_data is None


def test_picker_rejected_keeps_no_selection(qtbot):
    dlg = LoadMatData(data={"a": 1})
    qtbot.addWidget(dlg)
    dlg.reject()
    assert dlg.result() == QDialog.DialogCode.Rejected and dlg.selected_data is None


def test_load_data_settings_base(qtbot):
    parent = QWidget()
    qtbot.addWidget(parent)
    dlg = LoadDataSettings(parentWindow=parent)
    qtbot.addWidget(dlg)
    assert isinstance(dlg, QDialog) and dlg.parentWindow is parent and dlg.get_settings() == {}
