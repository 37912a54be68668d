"""Qt helpers: event pumping and liveness of wrapped Qt objects."""
from __future__ import annotations

import shiboken6
from PySide6.QtCore import QCoreApplication


def pump_events_once() -> None:
    """Process pending events once, if an application exists."""
    app = QCoreApplication.instance()
    if app is not None:
        app.processEvents()


def qt_alive(obj) -> bool:
    """True while the C++ object behind `obj` still exists."""
    # isValid answers True for plain Python objects, so check the wrapper type first
    if not isinstance(obj, shiboken6.Shiboken.Object):
        return False
    return bool(shiboken6.isValid(obj))
