"""Helpers of the drag-and-drop tests: scripted message boxes, drag data and
drag events sent through Qt."""
import warnings
from types import SimpleNamespace

from PySide6.QtCore import QMimeData, QPoint, QPointF, Qt, QUrl
from PySide6.QtGui import QDragEnterEvent, QDragLeaveEvent, QDragMoveEvent, QDropEvent
from PySide6.QtWidgets import QApplication, QMessageBox


class ScriptedBox:
    """Stands in for QMessageBox. Instances answer `exec()` with the next
    entry of `answers`: a button text, "default" for Enter (the default
    button) or None for Escape. Static boxes are recorded in `shown`; the
    static question answers with the next entry of `answers` too."""

    Icon = QMessageBox.Icon
    ButtonRole = QMessageBox.ButtonRole
    StandardButton = QMessageBox.StandardButton
    answers: list = []
    made: list = []
    shown: list = []

    def __init__(self, parent=None):
        self.parent, self.title, self.text, self.icon = parent, None, None, None
        self.buttons, self.default, self.clicked = [], None, None
        ScriptedBox.made.append(self)

    def setWindowTitle(self, t):
        self.title = t

    def setText(self, t):
        self.text = t

    def setIcon(self, i):
        self.icon = i

    def addButton(self, text, role):
        b = SimpleNamespace(text=text, role=role)
        self.buttons.append(b)
        return b

    def setDefaultButton(self, b):
        self.default = b

    def exec(self):
        answer = ScriptedBox.answers.pop(0)
        if answer == "default":
            self.clicked = self.default
        elif answer is not None:
            [self.clicked] = [b for b in self.buttons if b.text == answer]
        return 0

    def clickedButton(self):
        return self.clicked

    @classmethod
    def _static(cls, kind, parent, title, text, *rest):
        cls.shown.append((kind, title, text))
        return QMessageBox.StandardButton.Ok

    @classmethod
    def warning(cls, *a):
        return cls._static("warning", *a)

    @classmethod
    def critical(cls, *a):
        return cls._static("critical", *a)

    @classmethod
    def information(cls, *a):
        return cls._static("information", *a)

    @classmethod
    def question(cls, parent, title, text, buttons=None, default=None):
        cls.shown.append(("question", title, text))
        return cls.answers.pop(0)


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
