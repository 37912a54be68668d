"""Base dialog of load-data settings; extensions subclass it with their own form."""
from __future__ import annotations

from PySide6.QtWidgets import QDialog, QWidget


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
