"""Base dialog of load-data settings; extensions subclass it with their own form."""
from __future__ import annotations

import weakref

from PySide6.QtCore import Slot
from PySide6.QtWidgets import QDialog, QWidget

# Look of a filter field that is required but empty.
MISSING_FILTER_STYLE = "QLineEdit { border: 1px solid #d9534f; }"


class LoadDataSettings(QDialog):
    def __init__(self, parentWindow=None, *args, **kwargs):
        # the host widget may be a plain object; only a QWidget can be a Qt parent
        super().__init__(parentWindow if isinstance(parentWindow, QWidget) else None)
        self.parentWindow = parentWindow
        self.setWindowTitle(kwargs.get("title") or "Load Data Settings")
        self.settings: dict = {}

    def get_settings(self) -> dict:
        return dict(self.settings)

    def exec_(self):
        return self.exec()

    # Slots of the host form; subclasses with their own form override them.
    @Slot()
    def on_browse_folder(self):
        pass

    @Slot()
    def on_browse_file(self):
        pass

    @Slot(str)
    def on_text_changed(self, _text):
        pass


def _row_state(row):
    """(required, missing) of one (label, loader field, filter field) row."""
    _label, loader_edit, filter_edit = row
    required = bool(loader_edit.text().strip())
    return required, required and not filter_edit.text().strip()


def refresh_filter_required_marks(rows) -> None:
    """Marks the filter field of every row whose loader is assigned as required,
    and an empty required one as missing."""
    for row in rows:
        required, missing = _row_state(row)
        filter_edit = row[2]
        filter_edit.setProperty("filterRequired", required)
        filter_edit.setProperty("filterMissing", missing)
        filter_edit.setStyleSheet(MISSING_FILTER_STYLE if missing else "")


def check_required_filters(dialog, rows) -> bool:
    """True when every row with an assigned loader has a filter; otherwise the
    marks are refreshed and the first missing filter field gets the focus."""
    rows = list(rows)
    refresh_filter_required_marks(rows)
    for row in rows:
        if _row_state(row)[1]:
            row[2].setFocus()
            return False
    return True


def watch_required_filters(get_rows) -> None:
    """Keeps the marks up to date while the user edits any field of the rows
    that `get_rows()` returns. Holds a bound method weakly, so the dialog is
    not kept alive by its own fields."""
    try:
        ref = weakref.WeakMethod(get_rows)
    except TypeError:
        ref = lambda: get_rows  # noqa: E731  (plain callable: held strongly)

    def refresh(*_args):
        fn = ref()
        if fn is not None:
            refresh_filter_required_marks(fn())

    rows = list(get_rows())
    for _label, loader_edit, filter_edit in rows:
        loader_edit.textChanged.connect(refresh)
        filter_edit.textChanged.connect(refresh)
    refresh_filter_required_marks(rows)
