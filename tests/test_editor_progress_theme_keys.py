"""The editor's progress dialogs, its following of the host theme and its arrow keys."""
import pytest
from PySide6.QtCore import QEvent, Qt
from PySide6.QtGui import QKeyEvent
from PySide6.QtWidgets import QProgressDialog, QPushButton

from test_editor_construction import DARK, LIGHT
from editor_support import ed, make_editor  # noqa: F401
from tarvex.core.app_context import AppContext

BARS = ("bframeA_cmpbar", "bframeB_cmpbar", "enfaceA_cmpbar")


# --------------------------------------------------------- progress dialogs --

@pytest.fixture
def pumps(monkeypatch):
    count = []
    real = ed.pump_events_once
    monkeypatch.setattr(ed, "pump_events_once", lambda: (count.append(1), real())[1])
    return count


def test_progress_dialog(make_editor, pumps):
    e = make_editor()
    dlg = e._create_progress_dialog("AI Segmentation", "Loading AI model...")
    try:
        assert isinstance(dlg, QProgressDialog) and dlg.parent() is e and dlg.isVisible()
        assert dlg.windowTitle() == "AI Segmentation" and dlg.labelText() == "Loading AI model..."
        assert (dlg.minimum(), dlg.maximum(), dlg.value()) == (0, 100, 0)
        assert dlg.windowModality() == Qt.WindowModality.WindowModal
        assert not [b for b in dlg.findChildren(QPushButton) if b.isVisible()]
        assert len(pumps) == 1
        e._update_progress_dialog(dlg, 99)
        assert dlg.isVisible() and dlg.value() == 99 and dlg.labelText() == "Loading AI model..."
        e._update_progress_dialog(dlg, 40, text="")
        assert dlg.labelText() == "" and dlg.value() == 40 and dlg.isVisible()
        e._update_progress_dialog(dlg, 100, "Done")
        assert not dlg.isVisible() and dlg.labelText() == "Done"
        assert len(pumps) == 4
    finally:
        dlg.close()
        dlg.deleteLater()


CANCEL_CASES = [(True, True, 1), (True, False, 0), (False, True, 0)]


@pytest.mark.parametrize("cancelable, with_callback, expected", CANCEL_CASES)
def test_progress_cancel_connection(make_editor, cancelable, with_callback, expected):
    e = make_editor()
    called = []
    callback = (lambda: called.append(1)) if with_callback else None
    dlg = e._create_progress_dialog("t", "x", cancelable=cancelable, cancle_callback=callback)
    try:
        dlg.canceled.emit()
        assert len(called) == expected
    finally:
        dlg.close()
        dlg.deleteLater()


def test_progress_arguments_are_checked(make_editor):
    e = make_editor()
    with pytest.raises(TypeError, match="Argument 'title' has incorrect type"):
        e._create_progress_dialog(None, "x")


# ------------------------------------------------------------------- theme --

def menu_styles(e):
    return [getattr(e, b).colorMapMenu.styleSheet() for b in BARS]


THEME_EVENTS = [({"theme_id": "light"}, "light", LIGHT), ({"theme_id": "dark"}, "dark", DARK),
                ({}, "dark", DARK), ({"theme_id": "high-contrast"}, "high-contrast", LIGHT)]


@pytest.mark.parametrize("event, theme, style", THEME_EVENTS)
def test_theme_handler(make_editor, event, theme, style):
    e = make_editor(theme="light" if style == DARK else "dark")
    assert e._on_theme_changed(event) is None
    assert e.theme == theme and menu_styles(e) == [style] * 3
    e._on_theme_changed(event)
    assert e.theme == theme and menu_styles(e) == [style] * 3


def test_theme_handler_restyles_the_dock_area_when_present(make_editor, monkeypatch):
    e = make_editor()
    styled = []
    monkeypatch.setattr(ed.Stratify, "_apply_view_dock_style", lambda self: styled.append(self.theme))
    e._on_theme_changed({"theme_id": "light"})
    assert styled == ["light"]


def test_theme_handler_skips_missing_bars(make_editor):
    e = make_editor()
    e.bframeB_cmpbar = None
    del e.enfaceA_cmpbar
    e._on_theme_changed({"theme_id": "light"})
    assert e.theme == "light" and e.bframeA_cmpbar.colorMapMenu.styleSheet() == LIGHT


def test_editor_follows_host_theme(make_editor, tmp_path):
    ctx = AppContext(root_path=str(tmp_path), theme="dark")
    e = make_editor(app_context=ctx)
    assert len(ctx.event_bus.handlers("theme_changed")) == 1
    ctx.get_component("theme_manager").set_theme("light")
    assert e.theme == "light" and menu_styles(e) == [LIGHT] * 3
    ctx.get_component("theme_manager").set_theme("dark")
    assert e.theme == "dark" and menu_styles(e) == [DARK] * 3


def test_editor_without_context_does_not_follow(make_editor):
    e = make_editor(theme="light")
    assert e.app_context is None and e.theme == "light"


def test_theme_change_after_the_editor_is_gone(make_editor, tmp_path, caplog, qtbot):
    import shiboken6

    ctx = AppContext(root_path=str(tmp_path))
    e = make_editor(app_context=ctx)
    shiboken6.delete(e)
    assert not shiboken6.isValid(e)
    with caplog.at_level("ERROR"):
        ctx.get_component("theme_manager").set_theme("light")
        e._on_theme_changed({"theme_id": "light"})
    assert not [r for r in caplog.records if r.levelname == "ERROR"]
    assert e.theme == "dark"


# -------------------------------------------------------------------- keys --

def release(e, key):
    e.keyReleaseEvent(QKeyEvent(QEvent.Type.KeyRelease, key, Qt.KeyboardModifier.NoModifier))


KEYS = [  # key, start frame, interpolation step, expected frame (range 1..10)
    (Qt.Key.Key_Down, 4, 10, 5), (Qt.Key.Key_Down, 10, 10, 10), (Qt.Key.Key_Up, 4, 10, 3), (Qt.Key.Key_Up, 1, 10, 1),
    (Qt.Key.Key_Left, 3, 5, 1), (Qt.Key.Key_Left, 9, 5, 4), (Qt.Key.Key_Right, 8, 5, 10), (Qt.Key.Key_Right, 2, 5, 7),
    (Qt.Key.Key_Space, 4, 5, 4), (Qt.Key.Key_Return, 4, 5, 4), (Qt.Key.Key_PageUp, 4, 5, 4), (Qt.Key.Key_Home, 4, 5, 4),
]


@pytest.mark.parametrize("key, start, step, expected", KEYS)
def test_arrow_keys(make_editor, key, start, step, expected):
    e = make_editor()
    frame = e.parentWindow.ui.spinBox_frameIdx
    frame.setValue(start)
    e.controlPanel.spinBox_Interp_step.setValue(step)
    seen = []
    frame.valueChanged.connect(seen.append)
    release(e, key)
    assert frame.value() == expected
    assert seen == ([expected] if expected != start else [])


def test_key_release_through_qt(make_editor, qtbot):
    e = make_editor()
    window = e.parentWindow
    window.ui.horizontalLayout_15.addWidget(e)
    window.show()
    window.ui.spinBox_frameIdx.setValue(2)
    qtbot.keyRelease(e, Qt.Key.Key_Down)
    assert window.ui.spinBox_frameIdx.value() == 3
