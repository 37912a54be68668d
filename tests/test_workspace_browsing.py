"""Frame browsing of the workspace window: arrow keys, the refresh after a
frame change and the Ctrl/Meta browse mode on the 16 ms timer."""
import numpy as np
import pyqtgraph as pg
import pytest
from PySide6.QtCore import QEvent, Qt, QTimer
from PySide6.QtGui import QKeyEvent
from PySide6.QtWidgets import QLineEdit

import tarvex_ext_durivud_stratify.DurivudStratify as ws

M = Qt.KeyboardModifier
FULL_FLAGS = {"bframeA_oct": True, "bframeA_curve": True, "bframeA_octa": True, "bframeB_oct": True,
              "bframeB_curve": True, "enfaceA_img": False, "enfaceA_indicators": True, "enfaceB_img": False,
              "bframeA_indicators": False, "bframeB_indicators": False, "enfaceA_interp": False,
              "enfaceB_indicators": False}


class Keys:
    """Stands in for QApplication.keyboardModifiers()."""
    held = M.NoModifier

    @staticmethod
    def keyboardModifiers():
        return Keys.held


@pytest.fixture
def browse(make_window, monkeypatch):
    """A window with 30 frames, controllable modifier keys and a recording
    editor whose browse refresh notes the frame it saw."""
    Keys.held = M.NoModifier
    monkeypatch.setattr(ws, "QApplication", Keys)
    window = make_window()
    window.ui.spinBox_frameIdx.setMaximum(30)
    editor = window.Stratify
    editor.frames = []
    real_browse = editor._refreshBrowseFrame

    def browse_frame():
        editor.frames.append(window.ui.spinBox_frameIdx.value())
        real_browse()

    editor._refreshBrowseFrame = browse_frame
    window.status_updates = []
    window._update_data_status_bar = lambda: window.status_updates.append(1)
    editor.calls.clear()
    return window


def names(window):
    return [c[0] for c in window.Stratify.calls]


def state(window):
    return (window._frame_browse_ctrl_active, window._frame_browse_pending, window._frame_browse_timer.isActive())


@pytest.mark.parametrize("held, expected", [
    (M.NoModifier, False), (M.ControlModifier, True), (M.MetaModifier, True), (M.ShiftModifier, False),
    (M.ControlModifier | M.ShiftModifier, True), (M.AltModifier | M.MetaModifier, True)])
def test_ctrl_detection(browse, held, expected):
    Keys.held = held
    assert browse._isCtrlBrowseActive() is expected


def test_plain_frame_change_makes_one_full_refresh(browse):
    window = browse
    window.Stratify._last_browse_frame_idx = 7
    window.ui.spinBox_frameIdx.setValue(8)
    ((name, args, kwargs),) = window.Stratify.calls
    assert name == "request_bframe_refresh" and kwargs == {"browse_mode": False}
    assert {f: getattr(args[0], f) for f in FULL_FLAGS} == FULL_FLAGS
    assert window.Stratify._last_browse_frame_idx == -1
    assert window.status_updates == [1] and state(window) == (False, False, False)


def test_ctrl_browsing_is_throttled_to_the_timer(browse, qtbot):
    window = browse
    spin, timer = window.ui.spinBox_frameIdx, window._frame_browse_timer
    Keys.held = M.ControlModifier
    spin.setValue(2)
    assert names(window) == ["_refreshBrowseFrame"] and state(window) == (True, False, True)
    for frame in (3, 4, 5):
        spin.setValue(frame)
    assert names(window) == ["_refreshBrowseFrame"] and state(window) == (True, True, True)
    with qtbot.waitSignal(timer.timeout, timeout=5000):
        pass
    # the owed refresh is for the frame shown at the tick, and the timer runs again
    assert window.Stratify.frames == [2, 5] and state(window) == (True, False, True)
    Keys.held = M.NoModifier
    with qtbot.waitSignal(timer.timeout, timeout=5000):
        pass
    assert names(window) == ["_refreshBrowseFrame", "_refreshBrowseFrame", "request_bframe_refresh"]
    assert state(window) == (False, False, False)
    assert window.Stratify._last_browse_frame_idx == -1


def test_fast_ctrl_browsing_stays_within_budget(browse, qtbot):
    window = browse
    spin, timer = window.ui.spinBox_frameIdx, window._frame_browse_timer
    ticks = []
    timer.timeout.connect(lambda: ticks.append(1))
    Keys.held = M.ControlModifier
    feeder = QTimer()
    feeder.setInterval(5)
    feeder.timeout.connect(lambda: spin.setValue(spin.value() + 1))
    feeder.start()
    qtbot.waitUntil(lambda: spin.value() >= 21, timeout=5000)  # about 100 ms of changes every 5 ms
    feeder.stop()
    browse_count = names(window).count("_refreshBrowseFrame")
    assert 2 <= browse_count <= len(ticks) + 1
    assert "request_bframe_refresh" not in names(window)
    # A tick that found nothing owed while Ctrl was held leaves the timer
    # stopped (a real key release ends browsing then). One more change, with no
    # event processed before the release, makes sure the timer runs again.
    spin.setValue(spin.value() + 1)
    assert timer.isActive()
    Keys.held = M.NoModifier
    qtbot.waitUntil(lambda: not window._frame_browse_ctrl_active, timeout=5000)
    assert names(window).count("request_bframe_refresh") == 1
    assert names(window)[-1] == "request_bframe_refresh"
    frames = window.Stratify.frames
    assert frames == sorted(set(frames))  # never a stale frame, never the same frame twice


def test_single_ctrl_change_holds_until_release(browse, qtbot):
    window = browse
    Keys.held = M.MetaModifier
    window.ui.spinBox_frameIdx.setValue(4)
    with qtbot.waitSignal(window._frame_browse_timer.timeout, timeout=5000):
        pass
    assert state(window) == (True, False, False) and names(window) == ["_refreshBrowseFrame"]
    Keys.held = M.NoModifier
    window._finishFrameBrowse()
    assert names(window) == ["_refreshBrowseFrame", "request_bframe_refresh"]
    assert state(window) == (False, False, False)


def test_editor_browse_request_after_blocked_change(browse):
    window = browse
    Keys.held = M.ControlModifier
    spin = window.ui.spinBox_frameIdx
    spin.blockSignals(True)
    spin.setValue(12)
    spin.blockSignals(False)
    window._scheduleBrowseRefresh()
    assert window.Stratify.frames == [12] and window.status_updates == [1]


def test_finish_without_refresh(browse):
    window = browse
    Keys.held = M.ControlModifier
    window.ui.spinBox_frameIdx.setValue(3)
    window.ui.spinBox_frameIdx.setValue(4)
    window._finishFrameBrowse(full_refresh=False)
    assert state(window) == (False, False, False) and names(window) == ["_refreshBrowseFrame"]


def test_plain_change_ends_browsing(browse):
    window = browse
    Keys.held = M.ControlModifier
    window.ui.spinBox_frameIdx.setValue(3)
    window.ui.spinBox_frameIdx.setValue(4)
    Keys.held = M.NoModifier
    window.ui.spinBox_frameIdx.setValue(5)
    assert names(window) == ["_refreshBrowseFrame", "request_bframe_refresh"]
    assert state(window) == (False, False, False)


def test_without_editor(browse):
    window = browse
    window.Stratify = None
    window._refreshFrameViews(browse_mode=True)
    window._refreshFrameViews()
    assert window.status_updates == []
    window.ui.spinBox_frameIdx.setValue(6)
    assert window.status_updates == [1]


def test_failed_full_refresh_leaves_idle(browse):
    window = browse
    Keys.held = M.ControlModifier
    window.ui.spinBox_frameIdx.setValue(3)
    window.ui.spinBox_frameIdx.setValue(4)
    window.Stratify.fail = {"request_bframe_refresh"}
    with pytest.raises(RuntimeError):
        window._finishFrameBrowse()
    assert state(window) == (False, False, False)


def test_failed_browse_refresh_leaves_held(browse):
    window = browse
    Keys.held = M.ControlModifier
    window.Stratify.fail = {"_refreshBrowseFrame"}
    with pytest.raises(RuntimeError):
        window._scheduleBrowseRefresh()
    assert state(window) == (True, False, False)


def base_recording(passed):
    """The window's base class, with its key-release handler recording."""
    real = ws.QMainWindow

    class Base:
        def __getattr__(self, name):
            return getattr(real, name)

        @staticmethod
        def keyReleaseEvent(window, event):
            passed.append(event)

    return Base()


KEY_CASES = [
    (5, Qt.Key.Key_Down, 6), (5, Qt.Key.Key_Up, 4), (30, Qt.Key.Key_Down, 30), (1, Qt.Key.Key_Up, 1),
    (27, Qt.Key.Key_Right, 30), (6, Qt.Key.Key_Left, 1), (1, Qt.Key.Key_Right, 11), (20, Qt.Key.Key_Left, 10),
    (5, Qt.Key.Key_A, 5),
]


@pytest.mark.parametrize("start, key, expected", KEY_CASES)
def test_arrow_keys_on_plot_views(browse, monkeypatch, start, key, expected):
    window = browse
    spin = window.ui.spinBox_frameIdx
    spin.setValue(start)
    window.Stratify.calls.clear()
    plot = pg.GraphicsLayoutWidget()
    window.focusWidget = lambda: plot
    passed = []
    monkeypatch.setattr(ws, "QMainWindow", base_recording(passed))
    event = QKeyEvent(QEvent.Type.KeyRelease, key, M.NoModifier)
    window.keyReleaseEvent(event)
    assert spin.value() == expected and passed == [event]
    assert names(window) == (["request_bframe_refresh"] if expected != start else [])
    plot.close()


@pytest.mark.parametrize("focus", [None, "line edit"])
def test_arrow_keys_elsewhere_do_nothing(browse, monkeypatch, focus):
    window = browse
    edit = QLineEdit()
    window.focusWidget = lambda: edit if focus else None
    passed = []
    monkeypatch.setattr(ws, "QMainWindow", base_recording(passed))
    window.ui.spinBox_frameIdx.setValue(5)
    window.keyReleaseEvent(QKeyEvent(QEvent.Type.KeyRelease, Qt.Key.Key_Down, M.NoModifier))
    assert window.ui.spinBox_frameIdx.value() == 5 and passed == []
