"""The custom loader settings dialog: layout and validation, the settings
record, the function list and the user actions."""
import os
from pathlib import Path
from types import SimpleNamespace

import pytest
from PySide6.QtCore import QPoint, Qt
from PySide6.QtGui import QSyntaxHighlighter
from PySide6.QtWidgets import QDialog, QDialogButtonBox, QMessageBox, QPlainTextEdit

import tarvex_ext_durivud_stratify.DialogCustomLoader.retina_loader_settings as rs
from tarvex.utils.loaderSettingsForm import LoadDataSettings
from tarvex_ext_durivud_stratify.utils.loader_script_dirs import get_custom_data_loader_dir
from tvx_testing import LONG_LINE_SCRIPT, MessageBoxes, caret_target

S = rs.DurivuDoaderSettings
FIELDS = ["line_edit_oct", "line_edit_octa", "line_edit_seg"]
FILTERS = ["line_edit_oct_filter", "line_edit_octa_filter", "line_edit_seg_filter"]
YES, NO = QMessageBox.StandardButton.Yes, QMessageBox.StandardButton.No


Boxes = MessageBoxes


@pytest.fixture
def folder(tmp_path, monkeypatch):
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    return get_custom_data_loader_dir()


@pytest.fixture
def boxes(monkeypatch):
    b = Boxes()
    monkeypatch.setattr(rs, "QMessageBox", b)
    return b


@pytest.fixture
def dialog(qtbot, folder, boxes):
    def make(settings=None, parent=None):
        dlg = S(parent, settings)
        qtbot.addWidget(dlg)
        return dlg

    return make


def script(folder: Path, name: str, *functions: str, extra: str = "") -> Path:
    body = extra + "".join(f"def {f}(file_path):\n    return {f!r}\n\n" for f in functions)
    path = folder / f"{name}.py"
    path.write_text(body, encoding="utf-8")
    return path


def items(dlg):
    return [dlg.list_widget.item(i).text() for i in range(dlg.list_widget.count())]


def current(dlg):
    item = dlg.list_widget.currentItem()
    return item.text() if item else None


def texts(dlg, names=FIELDS + FILTERS):
    return [getattr(dlg, n).text() for n in names]


# ------------------------------------------------------ construction, layout --


def test_layout_and_widgets(dialog, folder):
    script(folder, "m", "load_oct")
    dlg = dialog()
    assert isinstance(dlg, LoadDataSettings)
    assert dlg.windowTitle() == "Load Data Settings" and dlg.isModal() and (dlg.width(), dlg.height()) == (900, 620)
    assert list(vars(dlg.ui)) == ["buttonBox"]
    assert dlg.ui.buttonBox.standardButtons() == QDialogButtonBox.StandardButton.Ok | QDialogButtonBox.StandardButton.Cancel
    assert dlg.parentWindow is None and dlg.data_loader_settings is None
    grid = dlg.list_widget.parentWidget().parentWidget().layout()
    pos = lambda w: grid.getItemPosition(grid.indexOf(w))  # noqa: E731
    assert pos(dlg.list_widget.parentWidget()) == (0, 0, 4, 1)
    assert [pos(getattr(dlg, f"{k}_host")) for k in ("oct", "octa", "seg")] == [(0, 1, 1, 2), (1, 1, 1, 2), (2, 1, 1, 2)]
    assert pos(dlg.code_editor) == (3, 1, 1, 2) and pos(dlg.ui.buttonBox) == (4, 0, 1, 3)
    assert [grid.columnStretch(c) for c in range(3)] == [0, 1, 1] and [grid.rowStretch(r) for r in range(4)] == [0, 0, 0, 1]
    assert dlg.list_widget.minimumWidth() == 190
    assert dlg.list_widget.contextMenuPolicy() == Qt.ContextMenuPolicy.CustomContextMenu
    assert [dlg.btn_remove.text(), dlg.btn_add_from_file.text(), dlg.btn_add_from_code.text()] == [
        "Remove", "Add from file", "Add from code"]
    widths = {getattr(dlg, f"btn_assign_{k}").width() for k in ("oct", "octa", "seg")}
    assert widths == {dlg._assign_button_width()} and min(widths) >= 96
    for k, placeholder in (("oct", rs._DEFAULT_OCT_FILTER), ("octa", rs._DEFAULT_OCTA_FILTER), ("seg", rs._DEFAULT_SEG_FILTER)):
        loader, filt, clear = getattr(dlg, f"line_edit_{k}"), getattr(dlg, f"line_edit_{k}_filter"), getattr(dlg, f"btn_clear_{k}")
        assert loader.isReadOnly() and loader.placeholderText() == "default" and loader.text() == ""
        assert not filt.isReadOnly() and filt.placeholderText() == placeholder and filt.text() == ""
        assert filt.toolTip().startswith("Space-separated file patterns")
        assert clear.toolTip() == "Clear" and clear.autoRaise() and (clear.width(), clear.height()) == (24, 24)
    assert rs._DEFAULT_SEG_FILTER == "*.json *.dcm *.mat"
    ed = dlg.code_editor
    assert ed.isReadOnly() and ed.lineWrapMode() == QPlainTextEdit.LineWrapMode.NoWrap and ed.minimumHeight() == 120
    assert ed.font().pointSize() == 10 and ed.document().findChildren(QSyntaxHighlighter)
    assert items(dlg) == ["m.load_oct"] and current(dlg) == "m.load_oct"
    rows = dlg._filter_validation_rows()
    assert rows == [("OCT", dlg.line_edit_oct, dlg.line_edit_oct_filter),
                    ("OCTA", dlg.line_edit_octa, dlg.line_edit_octa_filter),
                    ("Seg", dlg.line_edit_seg, dlg.line_edit_seg_filter)]
    assert rows is not dlg._filter_validation_rows()


@pytest.mark.parametrize("advance, width", [(10, 96), (68, 96), (69, 97), (100, 128)])
def test_assign_button_width(dialog, advance, width):
    dlg = dialog()
    seen = []

    class Metrics:
        def horizontalAdvance(self, text):
            seen.append(text)
            return advance if text == "OCTA >>" else 1

    dlg.fontMetrics = lambda: Metrics()
    assert dlg._assign_button_width() == width and seen == ["OCT >>", "OCTA >>", "Seg >>"]


def test_ok_requires_filters_of_assigned_rows(dialog, folder, boxes):
    script(folder, "m", "load_oct")
    dlg = dialog()
    dlg.line_edit_octa.setText("m.load_oct")
    assert dlg.line_edit_octa_filter.property("filterMissing") is True
    dlg.ui.buttonBox.button(QDialogButtonBox.StandardButton.Ok).click()
    assert dlg.result() != QDialog.DialogCode.Accepted and dlg.line_edit_octa.text() == "m.load_oct"
    assert boxes.shown == []
    dlg.line_edit_octa_filter.setText("*.octa")
    assert dlg.line_edit_octa_filter.property("filterMissing") is False
    dlg.ui.buttonBox.button(QDialogButtonBox.StandardButton.Ok).click()
    assert dlg.result() == QDialog.DialogCode.Accepted


def test_cancel_rejects_with_missing_filter(dialog):
    dlg = dialog()
    dlg.line_edit_oct.setText("m.f")
    dlg.ui.buttonBox.button(QDialogButtonBox.StandardButton.Cancel).click()
    assert dlg.result() == QDialog.DialogCode.Rejected


def test_host_slot_overrides(dialog):
    dlg = dialog()
    calls = []
    dlg.on_add_from_code = lambda: calls.append("code")
    dlg.on_add_from_file = lambda: calls.append("file")
    dlg.on_browse_folder()
    dlg.on_browse_file()
    before = texts(dlg)
    assert dlg.on_text_changed("anything") is None and texts(dlg) == before
    assert calls == ["code", "file"]


# ------------------------------------------------------ record, loader lines --


@pytest.mark.parametrize(
    "module, function, line",
    [("mod", "load_oct", "mod.load_oct"), (" mod ", " f ", "mod.f"), ("", "f", "default"), ("default", "f", "default"),
     ("Default", "f", "Default.f"), ("mod", "", "mod"), ("mod", "  ", "mod")],
)
def test_format_loader_line(module, function, line):
    assert S._format_loader_line(module, function) == line


@pytest.mark.parametrize(
    "text, parsed",
    [("", ("default", "")), ("   ", ("default", "")), (" DEFAULT ", ("default", "")), ("mod.load_oct", ("mod", "load_oct")),
     (" mod . f ", ("mod", "f")), ("a.b.c", ("a.b", "c")), ("mod", ("mod", "")), ("mod.", ("mod", "")), (".f", ("", "f")),
     ("my.loader.load_oct", ("my.loader", "load_oct"))],
)
def test_parse_loader_line(text, parsed):
    assert S._parse_loader_line(text) == parsed


@pytest.mark.parametrize("call", [lambda: S._format_loader_line(None, "f"), lambda: S._format_loader_line("m", 1),
                                  lambda: S._parse_loader_line(None)])
def test_loader_lines_take_text_only(call):
    with pytest.raises(TypeError):
        call()


def test_record_without_choice_warns_and_is_none(dialog, boxes):
    dlg = dialog()
    dlg.line_edit_oct_filter.setText("   ")
    assert dlg.get_loader_settings() is None
    assert boxes.shown == [("warning", dlg, "Warning", "No loader selected. Default loader will be used.")]


def test_record_shape(dialog, folder, boxes):
    script(folder, "m", "load_oct", "load_octa")
    dlg = dialog()
    dlg.line_edit_oct.setText("m.load_oct")
    dlg.line_edit_oct_filter.setText("  *.foct  ")
    dlg.line_edit_seg.setText("mod")
    dlg.line_edit_seg_filter.setText("*.json")
    rec = dlg.get_loader_settings()
    assert list(rec) == ["path", "loaded_functions", "oct_loader", "octa_loader", "seg_loader"]
    assert rec["path"] == str(folder) and rec["loaded_functions"] is dlg.loaded_functions
    assert rec["loaded_functions"]["m"]["load_octa"]("x") == "load_octa"
    assert rec["oct_loader"] == {"module": "m", "function": "load_oct", "filter": "*.foct"}
    assert rec["octa_loader"] == {"module": "default", "function": "", "filter": ""}
    assert rec["seg_loader"] == {"module": "mod", "function": "", "filter": "*.json"}
    assert list(rec["oct_loader"]) == ["module", "function", "filter"] and boxes.shown == []


def test_record_filter_only_and_empty_folder(dialog):
    dlg = dialog()
    dlg.line_edit_octa_filter.setText("*.octa")
    rec = dlg.get_loader_settings()
    assert rec["loaded_functions"] == {} and rec["loaded_functions"] is dlg.loaded_functions
    assert [rec[k]["module"] for k in ("oct_loader", "octa_loader", "seg_loader")] == ["default"] * 3
    assert rec["octa_loader"]["filter"] == "*.octa"


def test_record_none_when_host_check_fails(dialog, boxes):
    dlg = dialog()
    dlg.line_edit_oct.setText("m.f")
    assert dlg.get_loader_settings() is None and boxes.shown == []


def test_restore_empty_settings(dialog, folder):
    script(folder, "a", "f")
    for settings in (None, {}):
        dlg = dialog(settings)
        assert texts(dlg) == [""] * 6 and current(dlg) == "a.f"
    with pytest.raises(TypeError):
        dlg._restore_saved_settings([])


def test_restore_record(dialog, folder):
    script(folder, "a", "f")
    script(folder, "mod", "load_oct", "load_x")
    rec = {
        "oct_loader": {"module": "mod", "function": "load_oct", "filter": "*.foct"},
        "octa_loader": {"module": "default", "function": "load_x", "filter": None},
        "seg_loader": {"function": "g", "filter": " *.json "},
    }
    dlg = dialog(rec)
    assert texts(dlg) == ["mod.load_oct", "", "", "*.foct", "", " *.json "]
    assert current(dlg) == "mod.load_oct"
    assert dlg.code_editor.toPlainText() == "def load_oct(file_path):\n    return 'load_oct'\n"
    gone = dialog({"oct_loader": {"module": "mod", "function": "nope", "filter": ""}})
    assert current(gone) == "a.f"
    octa_only = dialog({"octa_loader": {"module": "mod", "function": "load_x", "filter": "*.o"}})
    assert texts(octa_only) == ["", "mod.load_x", "", "", "*.o", ""] and current(octa_only) == "a.f"
    assert octa_only.line_edit_octa_filter.property("filterRequired") is True
    rec2 = octa_only.get_loader_settings()
    assert rec2["octa_loader"] == {"module": "mod", "function": "load_x", "filter": "*.o"}


# ---------------------------------------------------------------- the list --


def test_list_order_selection_and_entries(dialog, folder, boxes):
    script(folder, "b", "load_x", "load_a")
    script(folder, "a", "f")
    script(folder, "B", "g")
    (folder / "broken.py").write_text("def f(:\n")
    (folder / "latin.py").write_bytes(b"def f(p):\n    return '\xe9'\n")
    dlg = dialog()
    assert items(dlg) == ["B.g", "a.f", "b.load_a", "b.load_x"] and current(dlg) == "B.g"
    assert boxes.shown == [] and sorted(dlg.loaded_functions) == ["B", "a", "b"]
    assert dlg._selected_loader_entry() == {"module": "B", "function": "g", "path": str(folder / "B.py")}
    dlg._refresh_loader_list(select=("b", "load_x"))
    assert current(dlg) == "b.load_x" and "return 'load_x'" in dlg.code_editor.toPlainText()
    for select in (("b", "nope"), (), None):
        dlg._refresh_loader_list(select=select)
        assert current(dlg) == "B.g"
    for bad in ("b.load_x", ("b",), ("b", 1), 5):
        with pytest.raises(TypeError):
            dlg._refresh_loader_list(select=bad)
    with pytest.raises(TypeError):
        dlg._refresh_loader_list(("b", "load_x"))
    dlg._select_list_entry("a", "f")
    assert current(dlg) == "a.f" and "return 'f'" in dlg.code_editor.toPlainText()
    dlg._select_list_entry("a", "zz")
    assert current(dlg) == "a.f"


def test_list_hides_and_removes_deleted_functions(dialog, folder):
    spent = script(folder, "spent", "f", extra="")
    spent.write_text("#deleted\ndef f(p):\n    return 1\n")
    half = folder / "half.py"
    half.write_text("#deleted\ndef f(p):\n    return 1\ndef g(p):\n    return 2\n")
    dlg = dialog()
    assert not spent.exists() and items(dlg) == ["half.g"]
    assert list(dlg.loaded_functions) == ["half"] and list(dlg.loaded_functions["half"]) == ["g"]


def test_empty_list_keeps_preview(dialog, folder):
    dlg = dialog()
    assert items(dlg) == [] and dlg.loaded_functions == {} and dlg._selected_loader_entry() is None
    dlg.code_editor.setPlainText("earlier")
    dlg._refresh_loader_list()
    assert dlg.code_editor.toPlainText() == "earlier" and dlg.list_widget.currentItem() is None


@pytest.mark.parametrize(
    "functions, preferred",
    [(("load_data", "load_oct"), "load_oct"), (("load_data", "load_volume"), "load_volume"),
     (("read", "parse"), "parse"), ((), "")],
)
def test_preferred_function(dialog, folder, functions, preferred):
    if functions:
        script(folder, "m", *functions)
    dlg = dialog()
    assert dlg._preferred_function("m", rs._PREFERRED_OCT_FUNCTIONS) == preferred


def test_function_source_fallbacks(dialog, folder):
    path = folder / "gen.py"
    path.write_text("exec('def made(p):\\n    return p\\n')\n")
    dlg = dialog()
    assert items(dlg) == ["gen.made"]
    assert dlg._function_source("x", "y") == "# Function not found: x.y\n"
    assert dlg.code_editor.toPlainText() == path.read_text()
    path.unlink()
    assert dlg._function_source("gen", "made") == "# Source unavailable for gen.made\n"


# ----------------------------------------------------------------- actions --


def test_assign_and_clear(dialog, folder, boxes):
    dlg = dialog()
    dlg.line_edit_oct.setText("old")
    dlg.on_assign_oct_loader()
    assert boxes.shown[-1] == ("information", dlg, "Load Data Settings", "Select a loader function in the list first.")
    assert dlg.line_edit_oct.text() == "old"
    script(folder, "m", "f")
    dlg._refresh_loader_list()
    dlg.line_edit_oct_filter.setText("*.x")
    dlg.btn_assign_oct.click()
    dlg.btn_assign_seg.click()
    assert texts(dlg) == ["m.f", "", "m.f", "*.x", "", ""]
    dlg.line_edit_octa_filter.setText("*.y")
    dlg.btn_clear_oct.click()
    assert texts(dlg) == ["", "", "m.f", "", "*.y", ""]


class FakeMenu:
    instances = []
    choose = False

    def __init__(self, parent):
        self.parent, self.actions = parent, []
        FakeMenu.instances.append(self)

    def addAction(self, text):
        self.actions.append(text)
        return text

    def exec(self, point):
        self.point = point
        return self.actions[0] if FakeMenu.choose else None

    def deleteLater(self):
        pass


def test_context_menu(dialog, folder, boxes, monkeypatch):
    monkeypatch.setattr(rs, "QMenu", FakeMenu)
    FakeMenu.instances = []
    script(folder, "m", "f", "g")
    dlg = dialog()
    dlg._on_list_context_menu(QPoint(5, 2000))
    assert FakeMenu.instances == []
    row = dlg.list_widget.visualItemRect(dlg.list_widget.item(1)).center()
    FakeMenu.choose = False
    dlg._on_list_context_menu(row)
    assert current(dlg) == "m.g" and FakeMenu.instances[0].actions == ["Delete"] and boxes.shown == []
    assert FakeMenu.instances[0].parent is dlg
    FakeMenu.choose = True
    dlg._on_list_context_menu(row)
    assert boxes.shown[-1][:3] == ("question", dlg, "Remove Loader Function")


def test_delete_flow(dialog, folder, boxes):
    path = script(folder, "m", "f", "g")
    dlg = dialog()
    dlg.btn_remove.click()  # m.f current
    assert boxes.shown[-1] == ("question", dlg, "Remove Loader Function",
                               f"Mark 'm.f' as deleted?\n\nA '#deleted' marker will be added in:\n{path}", YES | NO, NO)
    assert items(dlg) == ["m.f", "m.g"] and "#deleted" not in path.read_text()
    dlg.line_edit_oct.setText(" m.f ")
    dlg.line_edit_seg.setText("m.f")
    dlg.line_edit_octa.setText("m.g")
    dlg.line_edit_oct_filter.setText("*.a")
    boxes.answer = YES
    dlg.btn_remove.click()
    assert items(dlg) == ["m.g"] and current(dlg) == "m.g"
    assert texts(dlg) == ["", "m.g", "", "*.a", "", ""]
    dlg._delete_selected_function()
    assert not path.exists() and items(dlg) == []


def test_delete_reports_unwritten_marker(dialog, folder, boxes, monkeypatch):
    path = script(folder, "m", "f")
    dlg = dialog()
    boxes.answer = YES
    monkeypatch.setattr(rs, "mark_function_deleted", lambda p, f: False)
    dlg._delete_selected_function()
    assert boxes.shown[-1][:4] == ("warning", dlg, "Remove Loader Function", f"Could not mark 'm.f' as deleted in:\n{path}")
    assert items(dlg) == ["m.f"] and path.exists()
    dlg.list_widget.setCurrentRow(-1)
    dlg._delete_selected_function()
    assert boxes.shown[-1][0] == "information"


class FakeFileDialog:
    picked = ""

    @staticmethod
    def getOpenFileName(parent, caption, start, filters):
        FakeFileDialog.call = (parent, caption, start, filters)
        return FakeFileDialog.picked, ""


def test_add_from_file(dialog, folder, boxes, tmp_path, monkeypatch):
    monkeypatch.setattr(rs, "QFileDialog", FakeFileDialog)
    script(folder, "a", "f")
    dlg = dialog()
    FakeFileDialog.picked = ""
    dlg.btn_add_from_file.click()
    assert FakeFileDialog.call == (dlg, "Add loader from file", str(folder), "Python (*.py);;All Files (*)")
    assert sorted(p.name for p in folder.iterdir()) == ["a.py"]
    outside = tmp_path / "out"
    outside.mkdir()
    src = script(outside, "vol", "load_data", "load_oct", "zz")
    os.utime(src, (1_000_000, 1_000_000))
    FakeFileDialog.picked = str(src)
    dlg.on_add_from_file()
    copied = folder / "vol.py"
    assert copied.read_text() == src.read_text() and copied.stat().st_mtime == 1_000_000
    assert current(dlg) == "vol.load_oct" and "vol.zz" in items(dlg)
    # Another file under a taken name asks first.
    other = tmp_path / "elsewhere"
    other.mkdir()
    replacement = script(other, "vol", "read")
    FakeFileDialog.picked = str(replacement)
    dlg.on_add_from_file()
    assert boxes.shown[-1] == ("question", dlg, "Add Loader From File", f"Replace existing loader file?\n{copied}", YES | NO, NO)
    assert "load_oct" in copied.read_text()
    boxes.answer = YES
    dlg.on_add_from_file()
    assert copied.read_text() == replacement.read_text() and current(dlg) == "vol.read"
    # Picking a script that already is in the folder asks nothing and copies nothing.
    n = len(boxes.shown)
    FakeFileDialog.picked = str(folder / "a.py")
    dlg.on_add_from_file()
    assert len(boxes.shown) == n and current(dlg) == "a.f"


def test_script_names_with_dots_are_used(dialog, folder, boxes, tmp_path, monkeypatch):
    """A script added from a file named like site.v2.py is listed, assigned and
    found again under its whole name."""
    monkeypatch.setattr(rs, "QFileDialog", FakeFileDialog)
    outside = tmp_path / "out"
    outside.mkdir()
    FakeFileDialog.picked = str(script(outside, "site.v2", "load_oct"))
    dlg = dialog()
    dlg.on_add_from_file()
    assert current(dlg) == "site.v2.load_oct"
    dlg.btn_assign_oct.click()
    dlg.line_edit_oct_filter.setText("*.foct")
    rec = dlg.get_loader_settings()
    assert rec["oct_loader"] == {"module": "site.v2", "function": "load_oct", "filter": "*.foct"}
    assert rec["loaded_functions"]["site.v2"]["load_oct"]("x") == "load_oct"
    again = dialog(rec)
    assert again.line_edit_oct.text() == "site.v2.load_oct" and current(again) == "site.v2.load_oct"


def test_add_from_file_onto_a_folder_of_that_name_is_refused(dialog, folder, boxes, tmp_path, monkeypatch):
    monkeypatch.setattr(rs, "QFileDialog", FakeFileDialog)
    (folder / "vol.py").mkdir()
    outside = tmp_path / "out"
    outside.mkdir()
    FakeFileDialog.picked = str(script(outside, "vol", "load_oct"))
    dlg = dialog()
    boxes.answer = YES
    dlg.on_add_from_file()
    assert boxes.shown == [("warning", dlg, "Add Loader From File",
                            f"Cannot add the loader: the loader folder holds a folder of that name:\n{folder / 'vol.py'}")]
    assert list((folder / "vol.py").iterdir()) == [] and items(dlg) == []


def test_add_from_file_unusable_script_stays(dialog, folder, boxes, tmp_path, monkeypatch):
    monkeypatch.setattr(rs, "QFileDialog", FakeFileDialog)
    dlg = dialog()
    bad = tmp_path / "notes.txt"
    bad.write_text("def f(p):\n    return p\n")
    FakeFileDialog.picked = str(bad)
    dlg.on_add_from_file()
    assert boxes.shown[-1] == ("warning", dlg, "Loader Error", f"Could not load module spec from:\n{folder / 'notes.txt'}")
    assert (folder / "notes.txt").exists() and items(dlg) == []


def test_add_from_file_syntax_error_in_a_long_line_is_shown_around_its_column(dialog, boxes, tmp_path, monkeypatch):
    monkeypatch.setattr(rs, "QFileDialog", FakeFileDialog)
    dlg = dialog()
    long_line = tmp_path / "long.py"
    long_line.write_text(LONG_LINE_SCRIPT, encoding="utf-8")
    FakeFileDialog.picked = str(long_line)
    dlg.btn_add_from_file.click()
    ((kind, parent, title, text),) = boxes.shown
    assert (kind, parent, title) == ("warning", dlg, "Loader Error")
    assert text.startswith("Syntax error on line 2: unmatched ')'") and len(text) < 300
    assert caret_target(text) == ")"


class FakeEditor:
    """Stands in for the code editor: records its arguments and 'saves'."""

    calls = []
    save = None  # (path, text) written on exec, or None to cancel

    def __init__(self, parent=None, initial_code=None, file_path=None):
        FakeEditor.calls.append((parent, initial_code, file_path))
        self.saved_path = None

    def exec(self):
        if FakeEditor.save is None:
            return QDialog.DialogCode.Rejected
        path, text = FakeEditor.save
        Path(path).write_text(text)
        self.saved_path = str(path)
        return QDialog.DialogCode.Accepted


def test_add_from_code(dialog, folder, boxes, monkeypatch):
    monkeypatch.setattr(rs, "CustomLoaderCodeEditorDialog", FakeEditor)
    FakeEditor.calls = []
    dlg = dialog()
    FakeEditor.save = None
    dlg.btn_add_from_code.click()
    assert FakeEditor.calls == [(dlg, None, None)] and items(dlg) == []
    FakeEditor.save = (folder / "new.py", "def load_volume(p):\n    return 1\ndef a(p):\n    return 2\n")
    dlg.on_add_from_code()
    assert items(dlg) == ["new.a", "new.load_volume"] and current(dlg) == "new.load_volume"
    FakeEditor.save = (folder / "new.py", "def load_oct(p):\n    return 3\n")
    dlg.on_add_from_code()
    assert FakeEditor.calls[-1] == (dlg, "def load_volume(p):\n    return 1\ndef a(p):\n    return 2\n", str(folder / "new.py"))
    assert current(dlg) == "new.load_oct"
    FakeEditor.save = (folder / "broken.py", "def f(:\n")
    dlg.on_add_from_code()
    assert boxes.shown[-1][:3] == ("warning", dlg, "Loader Error") and boxes.shown[-1][3].startswith("Syntax error")
    (folder / "new.py").unlink()
    FakeEditor.save = None
    dlg.on_add_from_code()
    assert FakeEditor.calls[-1] == (dlg, None, None)


def test_add_from_code_unreadable_selected_script(dialog, folder, monkeypatch):
    monkeypatch.setattr(rs, "CustomLoaderCodeEditorDialog", FakeEditor)
    FakeEditor.calls, FakeEditor.save = [], None
    path = script(folder, "m", "f")
    dlg = dialog()
    path.write_bytes(b"def f(p):\n    return '\xe9'\n")
    dlg.on_add_from_code()
    # Not handed on as the editor's own file, so saving over it asks first.
    assert FakeEditor.calls == [(dlg, None, None)]


def test_real_editor_child(dialog, folder, qtbot, monkeypatch):
    """The settings dialog opens the real code editor on the selected script."""
    script(folder, "m", "f")
    dlg = dialog()
    opened = []

    def fake_exec(editor):
        opened.append(editor)
        editor.editor.setPlainText("def load_oct(p):\n    return 9\n")
        editor.on_ok()
        return editor.result()

    monkeypatch.setattr(rs.CustomLoaderCodeEditorDialog, "exec", fake_exec)
    dlg.on_add_from_code()
    assert opened[0].parent() is dlg and opened[0].name_edit.text() == "m"
    assert (folder / "m.py").read_text() == "def load_oct(p):\n    return 9\n"
    assert items(dlg) == ["m.load_oct"] and current(dlg) == "m.load_oct"
    opened[0].deleteLater()
