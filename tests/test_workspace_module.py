"""Top level of the workspace module: names, constants, guards."""
import pytest

import tarvex_ext_durivud_stratify.DurivudStratify as ws
from tvx_testing import FLAGS, blocked_imports_prelude, failed_import, reinit_error, run_guarded, run_python



def test_constants_and_logger():
    assert ws.TVXIMAGE_EXTENSIONS == (".tvximage", ".tvximg", ".ti")
    assert ws.TVXIMAGE_FILE_FILTER == "TvxImage Files (*.tvximage *.tvximg *.ti)"
    filters = ws.SAVE_FILE_FILTER.split(";;")
    assert filters == ["TVX Files (*.tvx)", "MAT Files (*.mat)", ws.TVXIMAGE_FILE_FILTER, "All Files (*)"]
    assert ws.APP_ID == "tarvex-ext-retinal-stratify"
    assert ws.logger.name == "tarvex_ext_durivud_stratify.DurivudStratify"
    assert ws.pg.getConfigOption("background") == "#1515153c"
    assert ws.VTK_AVAILABLE is True and ws.VTK_FLOAT is not None
    assert not hasattr(ws, "__all__")
    assert ws.dp.__name__ == "DataProcessing" and ws.fio.__name__ == "FileIO" and ws.uc.__name__ == "Utils"
    assert ws.CalculateResolution.__name__ == "CalculateResolution"


def test_update_ui_items_flags():
    items = ws.UpdateUIItems()
    assert [getattr(items, f) for f in FLAGS] == [False] * 12
    assert all(getattr(ws.UpdateUIItems, f) is False for f in FLAGS)
    assert all(getattr(ws.UpdateUIItems(all=True, bframeA_oct=False), f) is True for f in FLAGS)
    assert ws.UpdateUIItems(bframeA_oct=1).bframeA_oct == 1
    positional = ws.UpdateUIItems(*range(1, 13))
    assert [getattr(positional, f) for f in FLAGS] == list(range(1, 13))
    assert not hasattr(ws.UpdateUIItems(all=True), "all")
    assert ws.UpdateUIItems.__bases__ == (object,)


def test_update_ui_items_all_without_truth_value():
    class NoTruth:
        def __bool__(self):
            raise ValueError("ambiguous")

    with pytest.raises(ValueError, match="ambiguous"):
        ws.UpdateUIItems(all=NoTruth())


VTK_CASES = {
    "no vtk": blocked_imports_prelude("vtkmodules"),
    # Loaded by other VTK modules first, so make it unimportable directly.
    "no data model": "import sys; sys.modules['vtkmodules.vtkCommonDataModel'] = None\n",
}


@pytest.mark.parametrize("prelude", VTK_CASES.values(), ids=VTK_CASES.keys())
def test_vtk_guard(prelude):
    out, logs = run_guarded(prelude, (
        "import tarvex_ext_durivud_stratify.DurivudStratify as ws\n"
        "p = ws.vtkPoints()\n"
        "print(ws.VTK_AVAILABLE, ws.VTK_FLOAT, ws.numpy_support, type(p).__name__, "
        "[n for n in dir(p) if not n.startswith('__')])\n"
        "print(all(getattr(ws, n).__bases__ == (object,) for n in "
        "('vtkPoints', 'vtkFloatArray', 'vtkPolyData', 'vtkCellArray')))\n"
    ))
    assert out == ["False None None vtkPoints []", "True"]
    own = [message for name, message in logs if name == ws.__name__]
    assert len(own) == 2 and own[0].startswith("VTK modules not available: ")
    assert own[1] == "VTK-related functionality will be disabled."


def test_missing_host_module_fails_import():
    error = failed_import("tarvex_ext_durivud_stratify.DurivudStratify", "tarvex.utils.utilsPyside6")
    assert "ModuleNotFoundError: No module named 'tarvex.utils.utilsPyside6'" in error


def test_import_creates_nothing_and_runs_once():
    code = (
        "import sys\n"
        "import tarvex_ext_durivud_stratify.DurivudStratify as ws\n"
        "from PySide6.QtWidgets import QApplication\n"
        "print(QApplication.instance() is None)\n"
        "del sys.modules['tarvex_ext_durivud_stratify.DurivudStratify']\n"
        "import tarvex_ext_durivud_stratify.DurivudStratify as again\n"
        "print(again is ws)\n"
    )
    result = run_python(code)
    assert result.stdout.split() == ["True", "True"], result.stderr


def test_reinitialisation_refused():
    assert reinit_error(ws) == (
        "Module 'DurivudStratify' has already been imported. Re-initialisation is not supported.")
