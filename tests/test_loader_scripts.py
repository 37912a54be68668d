"""User loader scripts: folder and names, checking and import, soft deletion,
and the loader code editor."""
import ast
import errno
import os
import sys
from pathlib import Path

import pytest
from PySide6.QtGui import QSyntaxHighlighter
from PySide6.QtWidgets import QDialog, QMessageBox, QPlainTextEdit

import tarvex_ext_durivud_stratify.DialogCustomLoader.loader_script_editor_dlg as ed
from tarvex_ext_durivud_stratify.utils import loader_script_dirs as dirs
from tarvex_ext_durivud_stratify.utils import loader_source_tools as tools
from tvx_testing import IO_ERROR, io_error, is_backup, is_temporary, LONG_LINE_SCRIPT, MessageBoxes, caret_target

NO_FUNCTIONS = (
    "No loader functions were found.\nDefine at least one top-level function, for example load_oct or load_segmentation."
)


@pytest.fixture
def home(tmp_path, monkeypatch):
    h = tmp_path / "home"
    h.mkdir()
    monkeypatch.setenv("HOME", str(h))
    return h


@pytest.fixture
def folder(home):
    return dirs.get_custom_data_loader_dir()


@pytest.fixture
def tmpdir_root(tmp_path, monkeypatch):
    """The system temporary folder, made private so test-run folders can be counted."""
    import tempfile

    root = tmp_path / "systmp"
    root.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(root))
    return root


def write(path: Path, text: str) -> Path:
    path.write_text(text, encoding="utf-8")
    return path


# ------------------------------------------------------------ names, folder --


@pytest.mark.parametrize(
    "name, expected",
    [
        ("", "x"), (" ", "_"), ("_", "_"), ("123", "x123"), ("1.py", "x1_py"), ("a b c", "a_b_c"),
        ("my loader (new).py", "my_loader__new__py"), ("import", "import_"), ("None", "None_"),
        ("class", "class_"), ("match", "match"), ("Import", "Import"), ("x", "x"), ("load_oct", "load_oct"),
        ("Über", "Über"), ("é", "é"), ("e\u0301cole", "e_cole"), ("²x", "x²x"), ("½x", "½x"),
        ("٣abc", "x٣abc"), ("../../evil", "______evil"), ("a/b\\c", "a_b_c"),
    ],
)
def test_sanitize_loader_name(name, expected):
    assert dirs.sanitize_loader_name(name) == expected


def test_sanitize_refuses_non_text():
    with pytest.raises(TypeError):
        dirs.sanitize_loader_name(None)


def test_loader_dir_created_on_demand_and_kept(home):
    first = dirs.get_custom_data_loader_dir()
    assert first == home / ".tarvex" / "customDataLoader" and first.is_dir()
    write(first / "keep.py", "def f(p):\n    return 1\n")
    assert dirs.get_custom_data_loader_dir() == first
    assert (first / "keep.py").read_text() == "def f(p):\n    return 1\n"
    import shutil

    shutil.rmtree(home / ".tarvex")
    assert dirs.get_custom_data_loader_dir().is_dir()


def test_loader_dir_blocked_by_a_file(home):
    (home / ".tarvex").write_text("not a folder")
    with pytest.raises(OSError):
        dirs.get_custom_data_loader_dir()


def test_template_shape_and_functions(tmp_path):
    text = dirs.DEFAULT_LOADER_TEMPLATE
    lines = text.split("\n")
    assert text.count("\n") == 33 and text.endswith("\n") and text.isascii()
    assert lines[0] == '"""Custom data loader for Razuvuv Stratify.'
    assert [line.index("->") for line in lines[8:11]] == [18, 18, 18]
    assert lines[8] == "  OCT >>          -> load_oct"
    assert lines[18] == '    """Demo OCT loader"""' and lines[32] == "    return None"
    tops = [n.name for n in ast.parse(text).body if isinstance(n, ast.FunctionDef)]
    assert tops == ["load_oct", "load_octa", "load_segmentation"]
    loaded, error = tools.load_loader_functions_from_path(write(tmp_path / "t.py", text))
    assert error is None and list(loaded["t"]) == ["load_oct", "load_octa", "load_segmentation"]
    assert all(fn("x") is None for fn in loaded["t"].values())


# --------------------------------------------------------- checking, import --


def syntax_error(msg="bad thing", lineno=3, offset=5, text="    x = (\n"):
    return SyntaxError(msg, ("f.py", lineno, offset, text))


@pytest.mark.parametrize(
    "exc, expected",
    [
        (syntax_error(), "Syntax error on line 3: bad thing\n      x = (\n      ^"),
        (syntax_error(text=None), "Syntax error on line 3: bad thing"),
        (syntax_error(lineno=None, text=None), "Syntax error on line ?: bad thing"),
        (syntax_error(lineno=0, offset=0, text="y"), "Syntax error on line 0: bad thing\n  y"),
        (syntax_error(offset=None, text="y"), "Syntax error on line 3: bad thing\n  y"),
        (syntax_error(offset=1, text="y"), "Syntax error on line 3: bad thing\n  y\n  ^"),
        (IndentationError("indent", ("f", 2, 3, "  z\r\n")), "Syntax error on line 2: indent\n    z\n    ^"),
        # a long line is shown only around the error column
        (syntax_error(offset=201, text="a" * 200 + ")" + "b" * 200),
         "Syntax error on line 3: bad thing\n  ..." + "a" * 40 + ")" + "b" * 40 + "...\n  " + " " * 43 + "^"),
        (syntax_error(offset=3, text="ab)" + "c" * 200), "Syntax error on line 3: bad thing\n  ab)" + "c" * 40 + "...\n    ^"),
        (syntax_error(offset=None, text="d" * 300), "Syntax error on line 3: bad thing\n  " + "d" * 41 + "..."),
        (syntax_error(offset=500, text="y\n"), "Syntax error on line 3: bad thing\n  y\n   ^"),
    ],
)
def test_format_syntax_error(exc, expected):
    assert tools.format_syntax_error(exc) == expected


def test_format_syntax_error_refuses_other_exceptions():
    with pytest.raises(TypeError):
        tools.format_syntax_error(ValueError("x"))


@pytest.mark.parametrize("code", ["", "  \n\t\n"])
def test_validate_empty(code):
    assert tools.validate_loader_source(code) == (False, "Loader code is empty.")


def test_validate_parses_without_running(tmp_path):
    marker = tmp_path / "ran"
    code = f"open({str(marker)!r}, 'w').write('x')\ndef f(:\n"
    ok, message = tools.validate_loader_source(code)
    assert not ok and message.startswith("Syntax error on line 2: ")
    assert tools.validate_loader_source(f"open({str(marker)!r}, 'w')\n") == (True, "")
    assert not marker.exists()
    for bad in (None, b"x", 1):
        with pytest.raises(TypeError):
            tools.validate_loader_source(bad)


def test_load_failures(tmp_path):
    marker = tmp_path / "ran"
    cases = [
        (tmp_path, f"Loader file not found:\n{tmp_path}"),
        (tmp_path / "missing.py", f"Loader file not found:\n{tmp_path / 'missing.py'}"),
        (write(tmp_path / "blank.py", "  \n\n"), "Loader code is empty."),
        (write(tmp_path / "text.txt", "def f(p):\n    return p\n"),
         f"Could not load module spec from:\n{tmp_path / 'text.txt'}"),
        (write(tmp_path / "consts.py", "X = 1\nclass A:\n    def m(self):\n        pass\n"), NO_FUNCTIONS),
        (write(tmp_path / "boom.py", "def f(p):\n    return p\nraise ValueError('boom')\n"),
         "Failed to import loader:\nValueError: boom"),
        # A script asking the interpreter to exit must not end the application.
        (write(tmp_path / "bye.py", "import sys\nsys.exit(3)\n"), "Failed to import loader:\nSystemExit: 3"),
    ]
    for path, expected in cases:
        assert tools.load_loader_functions_from_path(path) == ({}, expected), path
    bad = write(tmp_path / "syn.py", f"open({str(marker)!r}, 'w').write('x')\ndef f(:\n")
    loaded, error = tools.load_loader_functions_from_path(str(bad))
    assert loaded == {} and error.startswith("Syntax error on line 2: ") and not marker.exists()
    assert not [m for m in sys.modules if m.startswith("_tarvex_loader_")]


def test_load_undecodable_script_is_an_error_pair(tmp_path):
    path = tmp_path / "latin.py"
    path.write_bytes(b"def f(p):\n    return '\xe9'\n")
    loaded, error = tools.load_loader_functions_from_path(path)
    assert loaded == {} and error.startswith("Could not read loader file:\n") and "utf-8" in error


def test_load_syntax_error_raised_while_running(tmp_path):
    write(tmp_path / "helper_broken_mod.py", "x = (\n")
    path = write(tmp_path / "uses.py", f"import sys\nsys.path.insert(0, {str(tmp_path)!r})\nimport helper_broken_mod\n")
    loaded, error = tools.load_loader_functions_from_path(path)
    assert loaded == {} and error.startswith("Syntax error on line 1: ")
    sys.path.remove(str(tmp_path))


def test_load_own_functions_aliases_and_fallback(tmp_path):
    own = write(
        tmp_path / "own.py",
        "from json import dumps\nSCALE = 3\ndef f(p):\n    return SCALE * p\ng = f\nh = lambda p: p + 1\n",
    )
    loaded, error = tools.load_loader_functions_from_path(own)
    assert error is None and list(loaded) == ["own"]
    fns = loaded["own"]
    assert list(fns) == ["f", "g", "h"] and fns["f"] is fns["g"]
    assert fns["f"](2) == 6 and fns["h"](1) == 2
    assert fns["f"].__module__.startswith("_tarvex_loader_own_") and len(fns["f"].__module__) == len("_tarvex_loader_own_") + 12
    only_imports = write(tmp_path / "imp.py", "from json import dumps, loads\n")
    loaded, error = tools.load_loader_functions_from_path(only_imports)
    assert error is None and sorted(loaded["imp"]) == ["dumps", "loads"]


def test_load_runs_the_script_each_time(tmp_path):
    counter = tmp_path / "count"
    counter.write_text("")
    path = write(tmp_path / "cnt.py", f"open({str(counter)!r}, 'a').write('x')\ndef f(p):\n    return p\n")
    a, _ = tools.load_loader_functions_from_path(path)
    b, _ = tools.load_loader_functions_from_path(path)
    assert counter.read_text() == "xx" and a["cnt"]["f"] is not b["cnt"]["f"]
    assert a["cnt"]["f"].__module__ != b["cnt"]["f"].__module__
    assert not (tmp_path / "__pycache__").exists()
    assert not [m for m in sys.modules if m.startswith("_tarvex_loader_")]


def test_keyboard_interrupt_reaches_the_caller(tmp_path):
    path = write(tmp_path / "intr.py", "raise KeyboardInterrupt\n")
    with pytest.raises(KeyboardInterrupt):
        tools.load_loader_functions_from_path(path)
    assert not [m for m in sys.modules if m.startswith("_tarvex_loader_")]


# ------------------------------------------------------------ soft deletion --


@pytest.mark.parametrize(
    "marker, marked",
    [
        ("#deleted", True), ("        #deleted", True), ("\t#deleted  ", True),
        ("# deleted", False), ("#Deleted", False), ("#deleted now", False), ("#deleted\n", False),
        ("@decorator\n#deleted", True), ("#deleted\n@decorator", False),
    ],
)
def test_marker_forms(tmp_path, marker, marked):
    path = write(tmp_path / "m.py", f"import os\n{marker}\ndef f(p):\n    return p\n")
    assert tools.is_function_deleted(path, "f") is marked
    assert tools.all_functions_deleted(path) is marked


def test_iter_file_functions(tmp_path):
    path = write(
        tmp_path / "n.py",
        "def  a (x):\n    def inner():\n        pass\nasync def b():\n    pass\ndef\tc():\n    pass\n"
        "s = '''\ndef in_string\n'''\ndef a():\n    pass\n",
    )
    assert tools.iter_file_functions(path) == ["a", "inner", "in_string", "a"]
    assert tools.iter_file_functions(tmp_path / "none.py") == []
    assert tools.iter_file_functions(tmp_path) == []


def test_mark_inserts_marker_with_the_def_indentation(tmp_path):
    path = write(tmp_path / "k.py", "def first(p):\n    return 1\n\nclass A:\n\t@staticmethod\n\tdef m():\n\t\tpass\n")
    assert tools.mark_function_deleted(path, "first") is True
    assert tools.mark_function_deleted(path, "m") is True
    assert path.read_text() == (
        "#deleted\ndef first(p):\n    return 1\n\nclass A:\n\t@staticmethod\n\t#deleted\n\tdef m():\n\t\tpass\n"
    )
    assert tools.is_function_deleted(path, "first") and tools.is_function_deleted(path, "m")


def test_mark_twice_or_unknown_leaves_file_untouched(tmp_path):
    path = write(tmp_path / "t.py", "def f(p):\n    return p\n")
    assert tools.mark_function_deleted(path, "f")
    before = path.read_bytes()
    os.utime(path, ns=(1_000_000_000, 1_000_000_000))
    assert tools.mark_function_deleted(path, "f") is True
    assert tools.mark_function_deleted(path, "nope") is False
    assert path.read_bytes() == before and path.stat().st_mtime_ns == 1_000_000_000
    assert tools.mark_function_deleted(tmp_path / "gone.py", "f") is False
    assert tools.is_function_deleted(tmp_path / "gone.py", "f") is False
    with pytest.raises(TypeError):
        tools.is_function_deleted(path, None)
    with pytest.raises(TypeError):
        tools.mark_function_deleted(path, b"f")


def test_mark_rewrites_line_ends_natively(tmp_path):
    path = tmp_path / "crlf.py"
    path.write_bytes(b"def a():\r\n    pass\r\ndef b():\r    pass\r")
    assert tools.mark_function_deleted(path, "b")
    assert path.read_bytes() == b"def a():\n    pass\n#deleted\ndef b():\n    pass\n".replace(b"\n", os.linesep.encode())


def test_duplicate_names_and_removal(tmp_path):
    path = write(tmp_path / "d.py", "def f():\n    pass\ndef f():\n    pass\ndef g():\n    pass\n")
    assert tools.mark_function_deleted(path, "f")
    assert path.read_text().count("#deleted") == 1
    assert tools.delete_file_if_all_functions_deleted(path) is False and path.exists()
    tools.mark_function_deleted(path, "g")
    assert tools.all_functions_deleted(path) is True
    assert tools.delete_file_if_all_functions_deleted(path) is True and not path.exists()
    assert tools.delete_file_if_all_functions_deleted(path) is False


def test_scripts_that_are_never_removed(tmp_path):
    nested = write(tmp_path / "nest.py", "#deleted\ndef f():\n    def inner():\n        pass\n")
    nodefs = write(tmp_path / "plain.py", "X = 1\n")
    for path in (nested, nodefs):
        assert tools.all_functions_deleted(path) is False
        assert tools.delete_file_if_all_functions_deleted(path) is False and path.exists()


def test_marked_script_still_imports_every_function(tmp_path):
    path = write(tmp_path / "still.py", "#deleted\ndef f(p):\n    return p\ndef g(p):\n    return p\n")
    loaded, error = tools.load_loader_functions_from_path(path)
    assert error is None and list(loaded["still"]) == ["f", "g"]


# --------------------------------------------------------------- the editor --


Boxes = MessageBoxes


@pytest.fixture
def boxes(monkeypatch):
    b = Boxes()
    monkeypatch.setattr(ed, "QMessageBox", b)
    return b


@pytest.fixture
def editor(qtbot, folder, boxes, tmpdir_root):
    def make(**kw):
        dlg = ed.CustomLoaderCodeEditorDialog(**kw)
        qtbot.addWidget(dlg)
        return dlg

    return make


SUCCESS = "Loader test succeeded.\n\nModule: {}\nAvailable functions:\n  - load_oct, load_octa, load_segmentation"


def test_editor_defaults(editor, tmpdir_root):
    dlg = editor()
    assert dlg.windowTitle() == "Custom Data Loader Editor" and dlg.isModal()
    assert (dlg.width(), dlg.height()) == (720, 520)
    assert dlg.name_edit.text() == "custom_loader" and dlg.name_edit.placeholderText() == "custom_loader"
    assert dlg.editor.toPlainText() == dirs.DEFAULT_LOADER_TEMPLATE
    assert dlg.editor.lineWrapMode() == QPlainTextEdit.LineWrapMode.NoWrap
    assert dlg.editor.font().pointSize() == 10 and dlg.editor.font().family()
    assert dlg.editor.document().findChildren(QSyntaxHighlighter)
    assert dlg.file_path is None and dlg.saved_path is None
    assert dlg._test_code(dlg._current_code()) == (True, SUCCESS.format("custom_loader"))
    assert list(tmpdir_root.iterdir()) == []
    for code in (None, ""):
        assert editor(initial_code=code).editor.toPlainText().startswith('"""Custom data loader')


@pytest.mark.parametrize(
    "field, name",
    [
        (" 2nd try.py ", "x2nd_try"), ("class", "class_"), (".", "x"), ("..", "__"), ("/", "x"),
        ("a/b/name.txt", "name"), ("a.b.c", "a_b"), (".hidden", "_hidden"), ("", ""), ("   ", ""),
        ("../../../etc/evil", "evil"),
    ],
)
def test_editor_script_name(editor, field, name):
    dlg = editor()
    dlg.name_edit.setText(field)
    assert dlg._normalized_base_name() == name
    assert dlg._test_module_name() == (name or "custom_loader")
    assert dlg.name_edit.text() == field


def test_editor_test_button_reports(editor, boxes, tmpdir_root):
    dlg = editor(initial_code="def f(:\n")
    dlg.on_test()
    kind, parent, title, text = boxes.shown[-1][:4]
    assert (kind, parent, title) == ("warning", dlg, "Test Loader") and text.startswith("Syntax error on line 1")
    dlg.editor.setPlainText("  \n")
    dlg.on_test()
    assert boxes.shown[-1][2:4] == ("Test Loader", "Loader code is empty.")
    dlg.editor.setPlainText(dirs.DEFAULT_LOADER_TEMPLATE)
    dlg.name_edit.setText("mine")
    dlg.on_test()
    assert boxes.shown[-1][:4] == ("information", dlg, "Test Loader", SUCCESS.format("mine"))
    assert list(tmpdir_root.iterdir()) == []


def test_editor_syntax_error_in_a_long_line_is_shown_around_its_column(editor, boxes):
    dlg = editor(initial_code=LONG_LINE_SCRIPT)
    dlg.name_edit.setText("long")
    dlg.btn_test.click()
    dlg.btn_ok.click()
    (_, _, test_title, test_text), (_, _, save_title, save_text) = (box[:4] for box in boxes.shown)
    assert (test_title, save_title) == ("Test Loader", "Save Loader")
    assert save_text == test_text + "\n\nSave this loader anyway?"
    assert test_text.startswith("Syntax error on line 2: unmatched ')'") and len(test_text) < 300
    assert 'aaa" ) + "bbb' in test_text and caret_target(test_text) == ")"


def test_editor_test_run_cleans_up_after_exit_and_interrupt(editor, tmpdir_root):
    dlg = editor()
    assert dlg._test_code("raise SystemExit(2)\n") == (False, "Failed to import loader:\nSystemExit: 2")
    with pytest.raises(KeyboardInterrupt):
        dlg._test_code("raise KeyboardInterrupt\n")
    assert list(tmpdir_root.iterdir()) == []


def test_editor_test_run_folder_failure(editor, monkeypatch):
    class NoTemp:
        @staticmethod
        def mkdtemp(prefix):
            assert prefix == "tarvex_loader_test_"
            raise OSError("disk full")

    monkeypatch.setattr(ed, "tempfile", NoTemp)
    assert editor()._test_code("def f(p):\n    return p\n") == (False, "Loader test failed:\ndisk full")


def test_editor_ok_saves_and_accepts(editor, folder, boxes):
    dlg = editor()
    dlg.name_edit.setText(" 2nd try.py ")
    dlg.on_ok()
    target = folder / "x2nd_try.py"
    assert dlg.result() == QDialog.DialogCode.Accepted and dlg.saved_path == str(target)
    assert target.read_text(encoding="utf-8") == dlg._current_code() and boxes.shown == []


def test_editor_overwrite_question(editor, folder, boxes):
    other = write(folder / "other.py", "def keep(p):\n    return p\n")
    dlg = editor()
    dlg.name_edit.setText("other")
    dlg.on_ok()
    assert boxes.shown[-1][:4] == (
        "question", dlg, "Overwrite Loader", "A loader named 'other.py' already exists.\n\nOverwrite it?")
    assert boxes.shown[-1][4:] == (QMessageBox.StandardButton.Yes | QMessageBox.StandardButton.No,
                                   QMessageBox.StandardButton.No)
    assert other.read_text() == "def keep(p):\n    return p\n" and dlg.saved_path is None and dlg.result() == 0
    boxes.answer = QMessageBox.StandardButton.Yes
    dlg.on_ok()
    assert other.read_text() == dlg._current_code() and dlg.saved_path == str(other)


def test_editor_own_file_is_overwritten_without_question(editor, folder, boxes):
    own = write(folder / "my_loader.py", "def load_oct(p):\n    return 1\n")
    dlg = editor(initial_code=own.read_text(), file_path=str(own))
    assert dlg.name_edit.text() == "my_loader"
    dlg.editor.setPlainText("def load_oct(p):\n    return 2\n")
    dlg.on_ok()
    assert boxes.shown == [] and own.read_text() == "def load_oct(p):\n    return 2\n"
    assert dlg.saved_path == str(own)


def test_editor_failed_test_asks_before_saving(editor, folder, boxes):
    dlg = editor(initial_code="def f(:\n")
    dlg.name_edit.setText("broken")
    dlg.on_ok()
    kind, _, title, text = boxes.shown[-1][:4]
    assert (kind, title) == ("question", "Save Loader") and text.endswith("\n\nSave this loader anyway?")
    assert text.startswith("Syntax error on line 1") and not (folder / "broken.py").exists()
    boxes.answer = QMessageBox.StandardButton.Yes
    dlg.on_ok()
    assert (folder / "broken.py").read_text() == "def f(:\n" and dlg.result() == QDialog.DialogCode.Accepted


def test_editor_save_refusals(editor, folder, boxes):
    dlg = editor()
    dlg.name_edit.setText("  ")
    dlg.on_ok()
    assert boxes.shown[-1][:4] == ("warning", dlg, "Save Name Required", "Enter a loader base name.")
    (folder / "dir.py").mkdir()
    dlg.name_edit.setText("dir")
    dlg.on_ok()
    kind, _, title, text = boxes.shown[-1][:4]
    assert (kind, title) == ("critical", "Save Failed") and text.startswith("Could not save loader file:\n")
    assert dlg.saved_path is None and dlg.result() == 0
    assert sorted(p.name for p in folder.iterdir()) == ["dir.py"]
    dlg.btn_cancel.click()
    assert dlg.result() == QDialog.DialogCode.Rejected and dlg.saved_path is None


@pytest.mark.parametrize("mode", [0o600, 0o640, 0o755], ids=oct)
def test_editor_save_replaces_the_script_whole_with_its_mode(editor, folder, boxes, mode):
    """The new script takes the earlier one's place at once (a reader of the
    earlier file keeps its whole text) with its permission bits; a new
    script gets the umask's."""
    own = write(folder / "my_loader.py", "def load_oct(p):\n    return 1\n")
    own.chmod(mode)
    with open(own, encoding="utf-8") as reader:
        dlg = editor(initial_code=own.read_text(), file_path=str(own))
        dlg.editor.setPlainText("def load_oct(p):\n    return 2\n")
        dlg.on_ok()
        assert reader.read() == "def load_oct(p):\n    return 1\n"
    assert own.read_text() == "def load_oct(p):\n    return 2\n" and (own.stat().st_mode & 0o7777) == mode
    earlier = os.umask(0o027)
    try:
        fresh = editor()
        fresh.name_edit.setText("fresh")
        fresh.on_ok()
    finally:
        os.umask(earlier)
    assert ((folder / "fresh.py").stat().st_mode & 0o7777) == 0o640 and boxes.shown == []
    assert sorted(os.listdir(folder)) == ["fresh.py", "my_loader.py"]


OTHER_ID = 54321  # an owner and group nobody here has


def needs_root():
    if os.geteuid() != 0:
        pytest.skip("giving a file to another owner needs root")


def file_state(path):
    st = os.stat(path)
    return st.st_ino, st.st_uid, st.st_gid, st.st_mode & 0o7777, st.st_nlink


def save_own(editor, path, text):
    dlg = editor(initial_code=Path(path).read_text() if os.path.exists(path) else None, file_path=str(path))
    dlg.editor.setPlainText(text)
    dlg.on_ok()
    return dlg


# The later text is the shorter: a save in place must end the file where it ends.
EARLIER = "def load_oct(p):\n    return 1\n\n# the earlier text, the longer one\n"
LATER = "def load_oct(p):\n    return 2\n"


@pytest.mark.parametrize("case", ["second link", "another owner", "another group", "stem of 234 bytes",
                                  "stem of 252 bytes"])
def test_editor_save_writes_in_place_what_a_replacement_would_change(editor, folder, boxes, tmp_path, case):
    """A script that a new file could not stand in for (its other name would
    keep the old text, its owner or group would become the saver's, the
    temporary's name would be too long) is written in place, keeping the
    file and all it has."""
    stem = "n" * int(case.split()[2]) if case.startswith("stem") else "mine"
    own = write(folder / f"{stem}.py", EARLIER)
    own.chmod(0o640)
    elsewhere = tmp_path / "elsewhere.py"
    if case == "second link":
        os.link(own, elsewhere)
    elif case != "stem of 234 bytes" and case != "stem of 252 bytes":
        needs_root()
        os.chown(own, OTHER_ID if case == "another owner" else -1, OTHER_ID)
    before = file_state(own)
    dlg = save_own(editor, own, LATER)
    assert boxes.shown == [] and dlg.saved_path == str(own) and own.read_text() == LATER
    assert file_state(own) == before and os.listdir(folder) == [own.name]
    if case == "second link":
        assert elsewhere.read_text() == LATER


def test_editor_save_of_a_new_script_whose_name_is_too_long_for_a_temporary(editor, folder, boxes):
    earlier = os.umask(0o027)
    try:
        dlg = editor(initial_code=LATER)
        dlg.name_edit.setText("n" * 252)
        dlg.on_ok()
    finally:
        os.umask(earlier)
    target = folder / ("n" * 252 + ".py")
    assert boxes.shown == [] and dlg.saved_path == str(target) and target.read_text() == LATER
    assert (target.stat().st_mode & 0o7777) == 0o640 and os.listdir(folder) == [target.name]


@pytest.mark.parametrize("road", ["replacing", "in place"])
def test_editor_save_opens_the_file_it_writes_once(editor, folder, boxes, monkeypatch, tmp_path, road):
    """The temporary is written and synced through the descriptor that made
    it (exclusively), as the script written in place is through its own:
    no later open by name could reach another file put there meanwhile."""
    import builtins

    own = write(folder / "mine.py", EARLIER)
    if road == "in place":
        os.link(own, tmp_path / "second.py")
    opened = []
    real_os_open, real_open = os.open, builtins.open

    def os_open(path, flags, *args, **kwargs):
        opened.append((os.fspath(path), flags))
        return real_os_open(path, flags, *args, **kwargs)

    def open_(file, *args, **kwargs):
        if not isinstance(file, int):
            opened.append((os.fspath(file), None))
        return real_open(file, *args, **kwargs)

    monkeypatch.setattr(os, "open", os_open)
    monkeypatch.setattr(builtins, "open", open_)
    dlg = save_own(editor, own, LATER)
    monkeypatch.undo()
    assert boxes.shown == [] and dlg.saved_path == str(own) and own.read_text() == LATER
    [(path, flags)] = [(p, f) for p, f in opened if os.path.dirname(p) == str(folder) and not is_backup(p)]
    if road == "replacing":
        assert is_temporary(path) and flags & os.O_CREAT and flags & os.O_EXCL
    else:
        assert path == str(own) and flags & os.O_ACCMODE == os.O_RDWR and not flags & (os.O_CREAT | os.O_TRUNC)


# Saves, in a process of its own, over each script given (a JSON list of
# [home folder, script]) through the dialog's OK; prints the boxes shown.
SAVE_OVER_SCRIPTS = r"""
import json, os, sys
from PySide6.QtWidgets import QApplication, QMessageBox

app = QApplication([])
import tarvex_ext_durivud_stratify.DialogCustomLoader.loader_script_editor_dlg as ed
from tvx_testing import MessageBoxes

out = []
for home, script in json.loads(sys.argv[1]):
    os.environ["HOME"] = home
    ed.QMessageBox = boxes = MessageBoxes()
    dlg = ed.CustomLoaderCodeEditorDialog(initial_code="x = 1\n", file_path=script)
    dlg.editor.setPlainText(sys.argv[2])
    dlg.on_ok()
    out.append([list(map(str, b[:4])) for b in boxes.shown])
print(json.dumps(out))
"""

# What stands around an ordinary user's script: how the saver may write it
# and whether a new file could take its place unchanged.
ORDINARY_CASES = {
    # case: stays the same file
    "own script, own folder": False,
    "own script, another user's open sticky folder": False,
    "own script, folder read-only": True,
    "own script, link into a read-only folder": True,
    "own script, another user's closed sticky folder": True,
    "another user's script, their open sticky folder": True,
    "another user's group-writable script": True,
}


def test_editor_save_by_an_ordinary_user_keeps_the_script_it_may_write(tmp_path, tarvex_home):
    """As an ordinary user (no right to override file modes): a script in a
    folder that refuses new files, or one a new file would take from its
    owner, is written in place; elsewhere it is replaced."""
    import json

    from tvx_testing import ordinary_user, run_python

    needs_root()
    prefix = ordinary_user()
    run = []
    for n, case in enumerate(ORDINARY_CASES):
        home = tmp_path / f"home{n}"
        loaders = home / ".tarvex" / "customDataLoader"
        loaders.mkdir(parents=True)
        script = write(loaders / "mine.py", EARLIER)
        data = loaders
        if "link" in case:
            data = tmp_path / f"data{n}"
            data.mkdir()
            script.rename(data / "real.py")
            script.symlink_to(data / "real.py")
        if case.startswith("another user's script"):
            os.chown(script, OTHER_ID, OTHER_ID)
        if "group-writable" in case:
            os.chown(script, OTHER_ID, os.getegid())
        os.chmod(os.path.realpath(script), 0o664 if "group" in case else 0o666 if "sticky" in case else 0o644)
        if "sticky" in case:
            os.chown(data, OTHER_ID, OTHER_ID)
        data.chmod({"open": 0o1777, "closed": 0o1755}[case.split()[-3]] if "sticky" in case
                   else 0o555 if "read-only" in case else 0o755)
        run.append((case, script, file_state(script), data))
    done = run_python(SAVE_OVER_SCRIPTS, args=(json.dumps([[str(s.parent.parent.parent), str(s)] for _, s, _, _ in run]),
                                             LATER), env={"QT_QPA_PLATFORM": "offscreen"}, prefix=prefix)
    assert done.returncode == 0, done.stderr
    shown = json.loads(done.stdout.strip().splitlines()[-1])
    for (case, script, before, data), boxes in zip(run, shown):
        assert boxes == [] and script.read_text() == LATER, case
        after = file_state(script)
        assert after[1:] == before[1:] and (after[0] == before[0]) is ORDINARY_CASES[case], case
        assert os.listdir(data) == [os.path.basename(os.path.realpath(script))], case
    # The backups of those written in place are gone, beside them or in the data folder.
    assert not (tarvex_home.exists() and os.listdir(tarvex_home))


# What the save's box adds where a failed save in place could not put the earlier text back.
DAMAGED = ("\n\nIts earlier text could not be written back either, so the script may be damaged. "
           "The earlier text is kept in:\n{backup}")


# Saves a loader over an earlier one in a process whose files may grow to
# only `limit` bytes (a full disk as far as the save can tell), through the
# dialog's OK (with "no write back": every other write of the script fails);
# prints the boxes shown and the folder's entries.
SAVE_OVER_A_FULL_DISK = r"""
import json, os, resource, signal, sys
from pathlib import Path
from PySide6.QtWidgets import QApplication, QMessageBox

app = QApplication([])
import tarvex_ext_durivud_stratify.DialogCustomLoader.loader_script_editor_dlg as ed
from tvx_testing import MessageBoxes

target, limit = Path(sys.argv[1]), int(sys.argv[2])
ed.QMessageBox = boxes = MessageBoxes(QMessageBox.StandardButton.Yes)
dlg = ed.CustomLoaderCodeEditorDialog(initial_code=target.read_text(encoding="utf-8") if target.exists() else None,
                                      file_path=str(target))
dlg.editor.setPlainText(Path(sys.argv[3]).read_text(encoding="utf-8"))
if sys.argv[4:] == ["no write back"]:
    # Every later write of the script fails as well (a failing disk).
    real_write = os.write

    def write(fd, data):
        if os.path.samefile(f"/proc/self/fd/{fd}", target):
            raise OSError(5, os.strerror(5))
        return real_write(fd, data)

    os.write = write
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
dlg.on_ok()
resource.setrlimit(resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
print(json.dumps({"boxes": [list(map(str, b[:4])) for b in boxes.shown], "saved": dlg.saved_path,
                  "files": sorted(os.listdir(target.parent))}))
"""


@pytest.mark.parametrize("road", ["replacing", "in place", "new, in place", "in place, no write back"])
def test_editor_save_that_runs_out_of_space_keeps_the_earlier_script(folder, tmp_path, road):
    """Whether the script is replaced or written in place (here: it has a
    second link; a new one's name is too long for a temporary), a save that
    fails leaves the earlier script as it was, under each of its names.
    Where the earlier text cannot be written back either, the script holds
    a start of the new text, never a mix, and the box names the backup that
    keeps the earlier text."""
    import json

    from tvx_testing import run_python

    own = folder / (("n" * 252 if road.startswith("new") else "my_loader") + ".py")
    if not road.startswith("new"):
        write(own, "def load_oct(p):\n    return 1\n".ljust(2119, "#") + "\n")
    if road.startswith("in place"):
        os.link(own, tmp_path / "second.py")
    before = own.read_bytes() if own.exists() else None
    new = write(tmp_path / "new.py", "def load_oct(p):\n    return " + "2 + " * 2500 + "2\n")
    done = run_python(SAVE_OVER_A_FULL_DISK, args=(own, 4096, new, *road.split(", ")[1:]),
                      env={"HOME": str(folder.parent.parent), "QT_QPA_PLATFORM": "offscreen"})
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout.strip().splitlines()[-1])
    kind, _, title, text = out["boxes"][-1]
    assert (kind, title) == ("critical", "Save Failed") and text.startswith("Could not save loader file:\n")
    assert f"File too large: '{own}'" in text and out["saved"] is None
    if road.endswith("no write back"):
        [backup] = [folder / n for n in out["files"] if is_backup(n)]
        assert sorted(out["files"]) == sorted([own.name, backup.name]) and backup.read_bytes() == before
        assert new.read_bytes().startswith(own.read_bytes()) and own.stat().st_nlink == 2
        assert text.endswith(DAMAGED.format(backup=backup))
        return
    if before is None:
        assert not own.exists() and out["files"] == []
    else:
        assert own.read_bytes() == before and out["files"] == [own.name]
    if road == "in place":
        assert (tmp_path / "second.py").read_bytes() == before and own.stat().st_nlink == 2
    assert "may be damaged" not in text


# Saves LATER (or argv[3]) over a script through the dialog's OK in a
# process that a SIGKILL ends at argv[2]: the first ftruncate or fsync of the
# script, a write of all but the text's last character ("writing"), or
# "never".
SAVE_KILLED = r"""
import builtins, os, signal, sys
from pathlib import Path
from PySide6.QtWidgets import QApplication, QMessageBox

app = QApplication([])
import tarvex_ext_durivud_stratify.DialogCustomLoader.loader_script_editor_dlg as ed
from tvx_testing import MessageBoxes

target, moment = Path(sys.argv[1]), sys.argv[2]
ed.QMessageBox = MessageBoxes(QMessageBox.StandardButton.Yes)
dlg = ed.CustomLoaderCodeEditorDialog(initial_code=target.read_text(encoding="utf-8"), file_path=str(target))
dlg.editor.setPlainText(sys.argv[3])


def the_script(fd):
    return os.path.samefile(f"/proc/self/fd/{fd}", target)


def killed(call):
    def kill_at_the_script(fd, *args):
        if the_script(fd):
            os.kill(os.getpid(), signal.SIGKILL)
        return call(fd, *args)

    return kill_at_the_script


class CutShort:
    def __init__(self, stream):
        self.stream = stream

    def write(self, text):
        self.stream.write(text[:-1])
        self.stream.flush()
        os.kill(os.getpid(), signal.SIGKILL)


real_open = builtins.open


def open_(file, mode="r", *args, **kwargs):
    stream = real_open(file, mode, *args, **kwargs)
    return CutShort(stream) if isinstance(file, int) and "w" in mode and the_script(file) else stream


if moment == "writing":
    builtins.open = open_
elif moment != "never":
    setattr(os, moment, killed(getattr(os, moment)))
dlg.on_ok()
"""


@pytest.mark.parametrize("moment, backup_in", [
    ("ftruncate", "the script's folder"), ("writing", "the script's folder"), ("fsync", "the script's folder"),
    ("writing", "the data folder"),
])
def test_editor_save_in_place_killed_leaves_the_earlier_text_whole(folder, tmp_path, tarvex_home, moment, backup_in):
    """A save in place killed as it empties the script, just before the end
    of its text or before the text is synced leaves the script with the
    earlier text, the new one or a start of it (never the two mixed), and the
    earlier text whole in the script or its backup: beside the script (here
    with a second link), or in the user's data folder where the script's
    folder refuses new files. Saving again then works."""
    import signal

    from tvx_testing import ordinary_user, run_python

    own = write(folder / "mine.py", EARLIER)
    prefix = ()
    if backup_in == "the data folder":
        prefix = ordinary_user()
        folder.chmod(0o555)
    else:
        os.link(own, tmp_path / "second.py")
    env = {"HOME": str(folder.parent.parent), "QT_QPA_PLATFORM": "offscreen"}
    done = run_python(SAVE_KILLED, args=(own, moment, LATER), env=env, prefix=prefix)
    assert done.returncode == -signal.SIGKILL, done.stderr
    text = own.read_text()
    assert text == EARLIER or LATER.startswith(text), text
    backups = {where: [os.path.join(where, n) for n in (os.listdir(where) if where.exists() else []) if is_backup(n)]
               for where in (folder, tarvex_home)}
    assert text == EARLIER or [Path(b).read_text() for b in backups[folder] + backups[tarvex_home]] == [EARLIER]
    assert backups[folder if backup_in == "the script's folder" else tarvex_home]
    again = run_python(SAVE_KILLED, args=(own, "never", LATER + "# again\n"), env=env, prefix=prefix)
    folder.chmod(0o755)
    assert again.returncode == 0, again.stderr
    assert own.read_text() == LATER + "# again\n"
    if backup_in == "the script's folder":
        assert (tmp_path / "second.py").read_text() == own.read_text()


# One of two saves of a script at once (argv: script, role A or B, a
# meeting folder, the text, A's fault, how long to wait for the other).
# A stops at its first ftruncate ("pause") or fsync ("sync fails") of the
# script until B has tried to lock the script or has saved; B presses OK once
# A has stopped. Prints the boxes shown (kind, title, text) and the path saved.
SAVE_TOGETHER = r"""
import fcntl, json, os, sys, time
from pathlib import Path
from PySide6.QtWidgets import QApplication, QMessageBox

app = QApplication([])
import tarvex_ext_durivud_stratify.DialogCustomLoader.loader_script_editor_dlg as ed
from tvx_testing import MessageBoxes

target, role, meeting, fault, limit = Path(sys.argv[1]), sys.argv[2], Path(sys.argv[3]), sys.argv[5], float(sys.argv[6])
ed.QMessageBox = boxes = MessageBoxes(QMessageBox.StandardButton.Yes)
dlg = ed.CustomLoaderCodeEditorDialog(initial_code=target.read_text(encoding="utf-8"), file_path=str(target))
dlg.editor.setPlainText(sys.argv[4])


def wait_for(*names):
    until = time.monotonic() + limit
    while not any((meeting / n).exists() for n in names) and time.monotonic() < until:
        time.sleep(0.01)


def stopping(call):
    def stop_at_the_script(fd, *args):
        if os.path.samefile(f"/proc/self/fd/{fd}", target) and not (meeting / "A stopped").exists():
            (meeting / "A stopped").touch()
            wait_for("B locks", "B saved")
            if fault == "sync fails":
                raise OSError(5, os.strerror(5))
        return call(fd, *args)

    return stop_at_the_script


def telling(flock):
    def tell_and_lock(fd, operation):
        (meeting / "B locks").touch()
        return flock(fd, operation)

    return tell_and_lock


if role == "A":
    name = "ftruncate" if fault == "pause" else "fsync"
    setattr(os, name, stopping(getattr(os, name)))
else:
    wait_for("A stopped")
    fcntl.flock = telling(fcntl.flock)
dlg.on_ok()
(meeting / f"{role} saved").touch()
print(json.dumps({"boxes": [[b[0], b[2], str(b[3])] for b in boxes.shown], "saved": dlg.saved_path}))
"""


@pytest.mark.parametrize("fault", ["pause", "sync fails"])
def test_editor_saves_in_place_at_once_never_interleave(folder, tmp_path, fault):
    """Two saves of one script in place at once (one stopping with the
    script in hand, until the other tries): the second waits for the first
    to end, so the script ends as the second one's whole text, and a first
    that failed puts back the earlier text under the second's, not over it."""
    import json

    from tvx_testing import child_timeout, run_pythons_together

    own = write(folder / "mine.py", EARLIER)
    os.link(own, tmp_path / "second.py")
    meeting = tmp_path / "meeting"
    meeting.mkdir()
    texts = {"A": "def load_oct(p):\n    return 'A'\n" + "# a\n" * 20000, "B": "def load_oct(p):\n    return 'B'\n"}
    env = {"HOME": str(folder.parent.parent), "QT_QPA_PLATFORM": "offscreen"}
    wait = child_timeout(60) / 3
    done = run_pythons_together([(SAVE_TOGETHER, (own, role, meeting, texts[role], fault, wait), env)
                                 for role in "AB"])
    assert [d.returncode for d in done] == [0, 0], [d.stderr for d in done]
    out = dict(zip("AB", (json.loads(d.stdout.strip().splitlines()[-1]) for d in done)))
    assert (meeting / "B locks").exists()
    assert own.read_text() == texts["B"] and out["B"] == {"boxes": [], "saved": str(own)}
    if fault == "pause":
        assert out["A"] == {"boxes": [], "saved": str(own)}
    else:
        assert out["A"] == {"boxes": [["critical", "Save Failed",
                                       f"Could not save loader file:\n{IO_ERROR}: '{own}'"]], "saved": None}
    assert sorted(os.listdir(folder)) == ["mine.py"]


EPERM_ERROR = f"[Errno {errno.EPERM}] {os.strerror(errno.EPERM)}"


@pytest.mark.parametrize("stage, told", [
    ("creating the temporary", f"{IO_ERROR}: '{{target}}'"),
    ("setting the mode", f"{EPERM_ERROR}: '{{target}}'"),
    ("replacing", f"{IO_ERROR}: '{{target}}'"),
    ("opening in place", f"{IO_ERROR}: '{{target}}'"),
    ("locking in place", f"{IO_ERROR}: '{{target}}'"),
    ("reading in place", f"{IO_ERROR}: '{{target}}'"),
    ("backing up in place", f"{IO_ERROR} (no copy of the earlier text could be kept): '{{target}}'"),
    ("emptying in place", f"{IO_ERROR}: '{{target}}'"),
    ("writing in place", f"{IO_ERROR}: '{{target}}'"),
    ("syncing in place", f"{IO_ERROR}: '{{target}}'"),
    ("writing in place, and back", f"{IO_ERROR}: '{{target}}'" + DAMAGED),
])
def test_editor_save_failure_names_the_users_file_and_keeps_the_script(editor, folder, boxes, monkeypatch, tmp_path,
                                                                      tarvex_home, stage, told):
    """An error of the save's own file names the script the user saves (a
    link's own name, not the file it leads to; never the hidden temporary or
    a descriptor), and the script keeps its earlier text, on both roads.
    Where the earlier text cannot be written back, the box says so and
    names its backup, which stays."""
    import builtins

    real = write(tmp_path / "real.py", EARLIER)
    target = folder / "mine.py"
    target.symlink_to(real)
    if "in place" in stage:
        os.link(real, tmp_path / "second.py")
    real_open, real_fsync, real_builtin_open = os.open, os.fsync, builtins.open
    syncs = []

    def the_script(fd):
        return os.path.samefile(f"/proc/self/fd/{fd}", real)

    def os_open(path, flags, *args, **kwargs):
        if (stage == "creating the temporary" and is_temporary(path)) or (
                stage == "opening in place" and os.fspath(path) == str(real)) or (
                stage == "backing up in place" and is_backup(path)):
            raise io_error(path)
        return real_open(path, flags, *args, **kwargs)

    def chmod(path, mode, **kwargs):
        raise OSError(errno.EPERM, os.strerror(errno.EPERM), path)

    def replace(src, dst):
        raise io_error(src, dst)

    def fsync(fd):
        if the_script(fd) and not syncs:
            syncs.append(fd)
            raise io_error()
        real_fsync(fd)

    def failing(call):
        def fail_on_the_script(fd, *args):
            if the_script(fd):
                raise io_error()
            return call(fd, *args)

        return fail_on_the_script

    def flock(fd, operation):
        raise io_error()

    class Broken:
        """The script's text stream, failing half way through."""

        def __init__(self, stream):
            self.stream = stream

        def readall(self):
            raise io_error()

        def write(self, text):
            self.stream.write(text[:len(text) // 2])
            self.stream.flush()
            raise io_error()

        def close(self):
            self.stream.close()

    def open_(file, mode="r", *args, **kwargs):
        stream = real_builtin_open(file, mode, *args, **kwargs)
        if isinstance(file, int) and the_script(file) and ("r" if stage == "reading in place" else "w") in mode:
            return Broken(stream)
        return stream

    with monkeypatch.context() as m:
        if stage == "setting the mode":
            m.setattr(os, "chmod", chmod)
        elif stage == "replacing":
            m.setattr(os, "replace", replace)
        elif stage == "syncing in place":
            m.setattr(os, "fsync", fsync)
        elif stage == "locking in place":
            import fcntl

            m.setattr(fcntl, "flock", flock)
        elif stage in ("reading in place", "writing in place", "writing in place, and back"):
            m.setattr(builtins, "open", open_)
        else:
            m.setattr(os, "open", os_open)
        for name in {"emptying in place": ["ftruncate"], "writing in place, and back": ["write"]}.get(stage, []):
            m.setattr(os, name, failing(getattr(os, name)))
        dlg = save_own(editor, target, LATER)
    [(kind, _, title, text)] = [b[:4] for b in boxes.shown]
    backups = [tmp_path / n for n in os.listdir(tmp_path) if is_backup(n)]
    assert not (tarvex_home.exists() and os.listdir(tarvex_home))
    if "{backup}" in told:
        # Damaged, never mixed; the earlier text whole in the backup named.
        [backup] = backups
        assert LATER.startswith(real.read_text()) and backup.read_text() == EARLIER
        assert os.stat(backup).st_mode & 0o777 == 0o600
    else:
        assert real.read_text() == EARLIER and backups == []
    assert (kind, title, text) == ("critical", "Save Failed", "Could not save loader file:\n" + told.format(
        target=target, backup=backups[0] if backups else None))
    assert dlg.saved_path is None and target.is_symlink()
    assert os.listdir(folder) == ["mine.py"] and not any(map(is_temporary, os.listdir(tmp_path)))


@pytest.mark.parametrize("where", ["beside the script", "in its folder's name"])
def test_editor_save_among_names_that_are_not_utf8(editor, boxes, home, monkeypatch, where):
    """Names the system gives as bytes that are not UTF-8 stop no save: the
    sweep of stale temporaries compares them as bytes (and removes a stale
    one so named), and such a name of the script's own folder is saved to."""
    if where == "in its folder's name":
        odd_home = Path(os.fsdecode(os.fsencode(home) + b"\xe9"))
        odd_home.mkdir()
        monkeypatch.setenv("HOME", str(odd_home))
    folder = dirs.get_custom_data_loader_dir()
    own = write(folder / "mine.py", EARLIER)
    odd = {os.fsdecode(b"caf\xe9.txt"): 0, os.fsdecode(b".caf\xe9.py.0123456789ab.part"): 3700,
           os.fsdecode(b".caf\xe9.py.fedcba987654.part"): 0}
    for name, age in odd.items():
        (folder / name).write_bytes(b"x")
        stamp = os.stat(folder / name).st_mtime - age
        os.utime(folder / name, (stamp, stamp))
    dlg = save_own(editor, own, LATER)
    assert boxes.shown == [] and dlg.saved_path == str(own) and own.read_text() == LATER
    assert sorted(os.listdir(folder)) == sorted(["mine.py"] + [n for n, age in odd.items() if not age])


# ----------------------------------------------------------------- modules --

LOADER_MODULES = [
    "tarvex_ext_durivud_stratify.utils.loader_script_dirs",
    "tarvex_ext_durivud_stratify.utils.loader_source_tools",
    "tarvex_ext_durivud_stratify.DialogCustomLoader.loader_script_editor_dlg",
    "tarvex_ext_durivud_stratify.DialogCustomLoader.retina_loader_settings",
]


@pytest.mark.parametrize("name", LOADER_MODULES)
def test_module_refuses_reinitialisation(name):
    import importlib

    from tvx_testing import reinit_error

    short = name.rsplit(".", 1)[-1]
    assert reinit_error(importlib.import_module(name)) == (
        f"Module '{short}' has already been imported. Re-initialisation is not supported.")


def test_import_touches_no_file(tmp_path):
    from tvx_testing import run_python

    home = tmp_path / "h"
    home.mkdir()
    code = (
        "import os\n"
        f"os.environ['HOME'] = {str(home)!r}\n"
        "import tarvex_ext_durivud_stratify.DialogCustomLoader.retina_loader_settings as m\n"
        "print(sorted(k for k in vars(m) if k.startswith('_DEFAULT') or k.startswith('_PREF')))\n"
    )
    done = run_python(code)
    assert done.returncode == 0, done.stderr
    assert "_DEFAULT_OCT_FILTER" in done.stdout and list(home.iterdir()) == []


def test_failures_carry_a_traceback_entry(tmp_path, monkeypatch):
    import traceback

    (tmp_path / ".tarvex").write_text("")
    monkeypatch.setenv("HOME", str(tmp_path))
    with pytest.raises(OSError) as info:
        dirs.get_custom_data_loader_dir()
    names = [f.name for f in traceback.extract_tb(info.value.__traceback__)]
    assert "tarvex_ext_durivud_stratify.utils.loader_script_dirs.get_custom_data_loader_dir" in names
