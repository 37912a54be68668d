"""Modal dialog that lists the variables of a data file and returns the chosen one."""
from __future__ import annotations

import logging
import os
from collections.abc import Mapping

import numpy as np
from PySide6.QtCore import Qt
from PySide6.QtWidgets import (QDialog, QDialogButtonBox, QHBoxLayout, QLabel, QLineEdit,
                               QListWidget, QListWidgetItem, QPushButton, QVBoxLayout, QWidget)

logger = logging.getLogger(__name__)


def describe(value) -> str:
    if isinstance(value, np.ndarray):
        return f"{value.dtype} {'x'.join(map(str, value.shape)) or 'scalar'}"
    if isinstance(value, Mapping):
        return f"struct ({len(value)} fields)"
    return type(value).__name__


def flatten_variables(data, prefix: str = "") -> list[tuple[str, object]]:
    """(dotted name, value) of every entry, nested mappings listed before their fields."""
    out = []
    if not isinstance(data, Mapping):
        return [(prefix or "data", data)]
    for key, value in data.items():
        name = f"{prefix}.{key}" if prefix else str(key)
        out.append((name, value))
        if isinstance(value, Mapping):
            out.extend(flatten_variables(value, name))
    return out


class _PickerUi:
    def setupUi(self, dlg: QDialog):
        layout = QVBoxLayout(dlg)
        row = QHBoxLayout()
        row.addWidget(QLabel("File:"))
        self.lineEdit_filename = QLineEdit()
        row.addWidget(self.lineEdit_filename)
        self.pushButton_browse = QPushButton("...")
        row.addWidget(self.pushButton_browse)
        layout.addLayout(row)
        self.listWidget = QListWidget()
        layout.addWidget(self.listWidget)
        self.label_info = QLabel("")
        layout.addWidget(self.label_info)
        self.buttonBox = QDialogButtonBox(QDialogButtonBox.StandardButton.Ok
                                          | QDialogButtonBox.StandardButton.Cancel)
        layout.addWidget(self.buttonBox)


class VariablePicker(QDialog):
    """Reads the file named in `ui.lineEdit_filename` and lists its variables."""

    file_filter = "All Files (*)"

    def __init__(self, parentWindow=None, data=None, title=None):
        super().__init__(parentWindow if isinstance(parentWindow, QWidget) else None)
        self.parentWindow = parentWindow
        self.data = None
        self.selected_name: str | None = None
        self.selected_data = None
        self.ui = _PickerUi()
        self.ui.setupUi(self)
        self.setWindowTitle(title or self.default_title)
        self.ui.lineEdit_filename.textChanged.connect(self._on_filename_changed)
        self.ui.pushButton_browse.clicked.connect(self._browse)
        self.ui.listWidget.itemDoubleClicked.connect(lambda _item: self.accept())
        self.ui.buttonBox.accepted.connect(self.accept)
        self.ui.buttonBox.rejected.connect(self.reject)
        if data is not None:
            self.set_data(data)

    default_title = "Select Variable"

    def read(self, path):  # pragma: no cover - subclasses override
        raise NotImplementedError

    def set_data(self, data) -> None:
        self.data = data
        self.ui.listWidget.clear()
        for name, value in flatten_variables(data):
            item = QListWidgetItem(f"{name}    [{describe(value)}]")
            item.setData(Qt.ItemDataRole.UserRole, name)
            self.ui.listWidget.addItem(item)
        if self.ui.listWidget.count():
            self.ui.listWidget.setCurrentRow(0)

    def value_of(self, name: str):
        if not isinstance(self.data, Mapping):
            return self.data
        value = self.data
        for part in name.split("."):
            value = value[part]
        return value

    def _on_filename_changed(self, text: str) -> None:
        path = text.strip()
        if not os.path.isfile(path):
            return
        try:
            self.set_data(self.read(path))
            self.ui.label_info.setText("")
        except Exception as exc:  # unreadable file: show why, keep the dialog usable
            logger.warning("Cannot read %s: %s", path, exc)
            self.set_data({})
            self.ui.label_info.setText(f"Cannot read file: {exc}")

    def _browse(self) -> None:
        from PySide6.QtWidgets import QFileDialog
        path, _ = QFileDialog.getOpenFileName(self, "Open", self.ui.lineEdit_filename.text(), self.file_filter)
        if path:
            self.ui.lineEdit_filename.setText(path)

    def accept(self) -> None:
        item = self.ui.listWidget.currentItem()
        if item is None:
            self.selected_name, self.selected_data = None, None
        else:
            self.selected_name = item.data(Qt.ItemDataRole.UserRole)
            self.selected_data = self.value_of(self.selected_name)
        super().accept()

    def exec_(self):
        return self.exec()
