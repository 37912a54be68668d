"""Picker of a variable stored in a MATLAB file."""
from __future__ import annotations

from tarvex.utils.fileIO import FileIO
from tarvex.utils.variablePicker import VariablePicker


class LoadMatData(VariablePicker):
    default_title = "Load MATLAB Data"
    file_filter = "MATLAB Files (*.mat);;All Files (*)"

    def read(self, path):
        return FileIO.read_mat_file(path)
