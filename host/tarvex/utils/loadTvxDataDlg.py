"""Picker of a variable stored in a host data file (.tvx)."""
from __future__ import annotations

from tarvex.utils.fileIO import FileIO
from tarvex.utils.variablePicker import VariablePicker


class LoadTvxData(VariablePicker):
    default_title = "Load Tarvex Data"
    file_filter = "Tarvex Data (*.tvx);;All Files (*)"

    def read(self, path):
        return FileIO.read_tvx_file(path)
