"""Helpers of the drag-and-drop tests: scripted message boxes, drag data and
drag events sent through Qt."""
import warnings

from PySide6.QtCore import QMimeData, QPoint, QPointF, Qt, QUrl
from PySide6.QtGui import QDragEnterEvent, QDragLeaveEvent, QDragMoveEvent, QDropEvent
from PySide6.QtWidgets import QApplication, QMessageBox

from tvx_testing import FakeBox


class ScriptedBox(FakeBox):
    """Stands in for QMessageBox. Each box answers `exec()` with the next
    entry of `answers`: a button text, a StandardButton, "default" for Enter
    (the default button) or None for Escape. Boxes with buttons of their own
    are recorded in `made`; message boxes (standard buttons, as QMessageBox's
    static functions make them) in `shown` as (kind, title, text), and only
    their questions take an answer (the others are answered with Ok)."""

    Icon = QMessageBox.Icon
    ButtonRole = QMessageBox.ButtonRole
    StandardButton = QMessageBox.StandardButton
    answers: list = []
    made: list = []
    shown: list = []

    def __init__(self, parent=None):
        super().__init__(ScriptedBox, parent)

    @classmethod
    def choose(cls, box):
        if not box.standard:
            cls.made.append(box)
            return cls.answers.pop(0)
        cls.shown.append((box.kind, box.title, box.text))
        return cls.answers.pop(0) if box.kind == "question" else QMessageBox.StandardButton.Ok


def install_boxes(monkeypatch, answers=()):
    import tarvex_ext_durivud_stratify.DurivudStratify as ws

    ScriptedBox.answers = list(answers)
    ScriptedBox.made = []
    ScriptedBox.shown = []
    monkeypatch.setattr(ws, "QMessageBox", ScriptedBox)
    return ScriptedBox


def mime(urls=(), text=None):
    data = QMimeData()
    if urls:
        data.setUrls([u if isinstance(u, QUrl) else QUrl.fromLocalFile(str(u)) for u in urls])
    if text is not None:
        data.setText(text)
    return data


def send(target, kind, data=None):
    """Sends one drag event of `kind` ("enter", "move", "leave", "drop") to
    `target` through Qt; returns the event for its accepted state."""
    actions = Qt.DropAction.CopyAction
    if kind == "enter":
        with warnings.catch_warnings():  # Qt offers no other constructor
            warnings.simplefilter("ignore", DeprecationWarning)
            ev = QDragEnterEvent(QPoint(5, 5), actions, data, Qt.MouseButton.NoButton, Qt.KeyboardModifier.NoModifier)
    elif kind == "move":
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            ev = QDragMoveEvent(QPoint(5, 5), actions, data, Qt.MouseButton.NoButton, Qt.KeyboardModifier.NoModifier)
    elif kind == "drop":
        ev = QDropEvent(QPointF(5, 5), actions, data, Qt.MouseButton.NoButton, Qt.KeyboardModifier.NoModifier)
    else:
        ev = QDragLeaveEvent()
    ev.setAccepted(False)
    QApplication.sendEvent(target, ev)
    return ev


def record_status(window):
    window.messages = []
    bar = window.ui.statusbar
    bar.showMessage = lambda *a: window.messages.append(a)
    bar.clearMessage = lambda: window.messages.append(("<clear>",))
    return window.messages


def record_calls(window, *names, result=None):
    """Replaces methods of one window by recorders; calls land in window.calls."""
    window.calls = getattr(window, "calls", [])
    for name in names:
        def rec(*a, _n=name, **k):
            window.calls.append((_n, a, k))
            return result(_n, a, k) if callable(result) else result
        setattr(window, name, rec)
    return window.calls


def drop(target, data):
    """Drags `data` onto `target` and drops it there; returns the drop event."""
    send(target, "enter", data)
    return send(target, "drop", data)
