"""The editor inside the real workspace window."""

import pytest
from PySide6.QtCore import QEvent, Qt
from PySide6.QtGui import QKeyEvent

from test_editor_construction import LIGHT
from editor_support import ed


@pytest.fixture
def window(extension, qtbot):
    w = extension.create_widget(theme="dark")
    qtbot.addWidget(w)
    qtbot.waitUntil(lambda: w.Stratify is not None)
    yield w
    w.close()


def test_window_holds_a_working_editor(window, qtbot):
    editor = window.Stratify
    assert type(editor) is ed.Stratify and editor.parentWindow is window
    assert editor.app_context is window.app_context
    assert window.ui.horizontalLayout_15.indexOf(editor) >= 0
    assert window.ui.stackedWidget.indexOf(editor.LayerSegCtrlPanelWidget) >= 0
    window.show()
    qtbot.waitExposed(window)
    for view in (editor.imgView_bframe_a, editor.imgView_bframe_b, editor.imgView_enface):
        assert view.isVisible() and view.width() > 0 and view.height() > 0


def test_editor_follows_the_host_theme_in_the_window(window, extension):
    editor = window.Stratify
    assert editor.theme == "dark"
    extension.app_context.get_component("theme_manager").set_theme("light")
    assert editor.theme == "light"
    assert editor.enfaceA_cmpbar.colorMapMenu.styleSheet() == LIGHT


def test_save_button_reaches_the_window(window, monkeypatch):
    shown = []
    monkeypatch.setattr(window.ui.statusbar, "showMessage", lambda *a: shown.append(a))
    window.Stratify.controlPanel.pushButton_save_to_file.click()
    assert shown == [("No data to save", 5000)]


def test_arrow_keys_browse_the_window_frames(window, monkeypatch):
    handled, redraws = [], []
    # The display pipeline is not part of these tests: record the window's redraw requests.
    for name in ("request_bframe_refresh", "_refreshGUI"):
        monkeypatch.setattr(window.Stratify, name, lambda *a, _n=name, **k: redraws.append(_n))
    # The window's own frame handler is connected to the spin box; record what it gets.
    window.ui.spinBox_frameIdx.valueChanged.connect(handled.append)
    frame = window.ui.spinBox_frameIdx
    frame.blockSignals(True)
    frame.setMaximum(5)
    frame.setValue(2)
    frame.blockSignals(False)
    window.Stratify.keyReleaseEvent(QKeyEvent(QEvent.Type.KeyRelease, Qt.Key.Key_Down, Qt.KeyboardModifier.NoModifier))
    assert frame.value() == 3 and handled == [3] and redraws
