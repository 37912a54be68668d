"""Picker of one field of a result bundle (".tvximage")."""
from __future__ import annotations

import os

from PySide6.QtCore import Qt
from PySide6.QtWidgets import QDialog, QDialogButtonBox, QLabel, QListWidget, QListWidgetItem, QVBoxLayout

from tarvex.utils.utilsPyside6 import qt_alive
from tarvex.utils.variablePicker import describe


class BundleFieldPicker(QDialog):
    """Lists the fields of a bundle; `selected_field` is the chosen one after accept."""

    def __init__(self, parent, bundle, filename: str | None = None, title: str | None = None):
        super().__init__(parent)
        self.bundle = bundle
        self.selected_field = None
        self.setWindowTitle(title or "Select Data Field")
        layout = QVBoxLayout(self)
        writer = getattr(bundle, "ext_id", "") or "unknown"
        head = os.path.basename(filename) if filename else "bundle"
        layout.addWidget(QLabel(f"{head} (written by {writer})"))
        self.listWidget = QListWidget()
        for f in bundle.fields:
            item = QListWidgetItem(f"{f.name}  [{f.content_kind}]  {describe(f.payload)}")
            item.setData(Qt.ItemDataRole.UserRole, f.name)
            self.listWidget.addItem(item)
        if self.listWidget.count():
            self.listWidget.setCurrentRow(0)
        self.listWidget.itemDoubleClicked.connect(lambda _item: self.accept())
        layout.addWidget(self.listWidget)
        self.buttonBox = QDialogButtonBox(QDialogButtonBox.StandardButton.Ok
                                          | QDialogButtonBox.StandardButton.Cancel)
        self.buttonBox.accepted.connect(self.accept)
        self.buttonBox.rejected.connect(self.reject)
        layout.addWidget(self.buttonBox)

    def accept(self):
        item = self.listWidget.currentItem()
        if item is None:
            return
        name = item.data(Qt.ItemDataRole.UserRole)
        self.selected_field = next(f for f in self.bundle.fields if f.name == name)
        super().accept()

    def choice_text(self) -> str:
        f = self.selected_field
        return "" if f is None else f"{f.name} ({f.content_kind})"


def select_bundle_field(parent, bundle, filename: str | None = None, title: str | None = None):
    """Ask for one field of `bundle`; returns (field or None, text naming the choice)."""
    dlg = BundleFieldPicker(parent, bundle, filename=filename, title=title)
    try:
        if dlg.exec() != QDialog.DialogCode.Accepted or dlg.selected_field is None:
            return None, ""
        return dlg.selected_field, dlg.choice_text()
    finally:
        if qt_alive(dlg):  # it went with its parent while open
            dlg.deleteLater()
