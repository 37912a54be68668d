"""Group data import dialog: key tree of a nested data file, reading .mat and
.tvx files through the host, and picking OCT, OCTA and segmentation entries."""
from collections import OrderedDict

import numpy as np
import pytest
from PySide6.QtCore import QStringListModel, Qt
from PySide6.QtWidgets import QDialog, QDialogButtonBox, QWidget
from tarvex.utils.fileIO import FileIO

import tarvex_ext_durivud_stratify.GroupImportDlg.GroupImportMain as gm
from tvx_testing import MessageBoxes, failed_import
from tarvex_ext_durivud_stratify.GroupImportDlg.GroupImportMain import LoadGroupDataClass

VIEWS = ("listView_source_oct", "listView_source_octa", "listView_source_seg")
PICKS = [  # handler, list view, attribute, key field
    ("on_listView_source_oct_clicked", "listView_source_oct", "selected_oct_data", "lineEdit_oct_field"),
    ("on_listView_source_octa_clicked", "listView_source_octa", "selected_octa_data", "lineEdit_octa_field"),
    ("on_listView_source_seg_clicked", "listView_source_seg", "selected_seg_data", "lineEdit_seg_field"),
]
UNSUPPORTED = "Unsupported file format. Please select a .tvx or .mat file."


def example():
    """The nested dictionary of the worked example; 'oct' costs no memory."""
    return {
        "oct": np.broadcast_to(np.float32(0), (496, 512, 200)),
        "meta": {"subject": "A01",
                 "scans": {"octa": np.zeros((2, 3), np.uint8), "seg": np.arange(5.0)},
                 "n": 3},
        "note": "ok",
    }


EXAMPLE_LINES = [
    "oct [array float32, (496, 512, 200)]",
    "🗄️ meta [dict, 3 items]",
    "├── 🔢 subject [str, A01]",
    "├── scans [dict, 2 items]",
    "│   ├── 🔢 octa [array uint8, (2, 3)]",
    "│   └── 🔢 seg [array float64, (5,)]",
    "└── 🔢 n [int, 3]",
    "note [str, ok]",
]
# row -> (key, depth, path, value getter)
EXAMPLE_PICKS = {
    0: ("oct", 0, "oct", lambda d: d["oct"]),
    1: ("meta", 0, "meta", lambda d: d["meta"]),
    2: ("subject", 1, "meta.subject", lambda d: d["meta"]["subject"]),
    3: ("scans", 1, "meta.scans", lambda d: d["meta"]["scans"]),
    4: ("octa", 2, "meta.scans.octa", lambda d: d["meta"]["scans"]["octa"]),
    5: ("seg", 2, "meta.scans.seg", lambda d: d["meta"]["scans"]["seg"]),
    6: ("n", 1, "meta.n", lambda d: d["meta"]["n"]),
    7: ("note", 0, "note", lambda d: d["note"]),
}


class Reads:
    """The host reader, recording each call."""

    def __init__(self):
        self.calls = []

    def read_mat_file(self, path):
        self.calls.append(("mat", path))
        return FileIO.read_mat_file(path)

    def read_tvx_file(self, path):
        self.calls.append(("tvx", path))
        return FileIO.read_tvx_file(path)


@pytest.fixture
def boxes(monkeypatch):
    b = MessageBoxes()
    monkeypatch.setattr(gm, "QMessageBox", b)
    return b


@pytest.fixture
def reads(monkeypatch):
    r = Reads()
    monkeypatch.setattr(gm, "FileIO", r)
    return r


@pytest.fixture
def dialog(qtbot, boxes, reads):
    def make(*args, **kwargs):
        dlg = LoadGroupDataClass(*args, **kwargs)
        qtbot.addWidget(dlg)
        return dlg

    return make


@pytest.fixture
def tree(qtbot):
    """A dialog used only for its key-tree methods."""
    dlg = LoadGroupDataClass()
    qtbot.addWidget(dlg)
    return dlg


@pytest.fixture
def files(tmp_path):
    small = {"oct": np.arange(24, dtype=np.float32).reshape(2, 3, 4),
             "meta": {"subject": "A01", "scans": {"octa": np.ones((2, 3), np.uint8)}},
             "note": "ok"}
    tvx = tmp_path / "group.tvx"
    FileIO.write_tvx_file(tvx, small)
    mat = tmp_path / "scan.MAT"
    FileIO.write_mat_file(mat, {"vol": np.arange(6.0).reshape(2, 3), "info": {"age": 7.0}})
    return {"tvx": str(tvx), "mat": str(mat), "small": small}


def listing(tree, data):
    keys = []
    tree._extract_keys_recursive(data, keys)
    return keys


def rows(view):
    return view.model().stringList()


def pick(dlg, handler, view, row):
    getattr(dlg, handler)(getattr(dlg.ui, view).model().index(row, 0))


# ------------------------------------------------------------------ key tree


def test_worked_example_lines_keys_paths_and_values(tree):
    data = example()
    lines = listing(tree, data)
    assert lines == EXAMPLE_LINES
    for row, (key, depth, path, value) in EXAMPLE_PICKS.items():
        line = lines[row]
        assert tree._extract_key_from_tree_line(line) == key
        assert tree._calculate_tree_depth(line) == depth
        assert tree._build_key_path(row, key, depth, lines) == path
        assert tree._get_nested_value(data, path) is value(data)


def test_last_nested_group_indents_with_blanks(tree):
    data = example()
    del data["meta"]["n"]
    lines = listing(tree, data)
    assert lines[3:6] == ["└── scans [dict, 2 items]",
                          "    ├── 🔢 octa [array uint8, (2, 3)]",
                          "    └── 🔢 seg [array float64, (5,)]"]
    key = tree._extract_key_from_tree_line(lines[5])
    assert tree._build_key_path(5, key, tree._calculate_tree_depth(lines[5]), lines) == "meta.scans.seg"


@pytest.mark.parametrize("data, expected", [
    ({}, []),
    ({"g": {}}, ["🗄️ g [dict, 0 items]"]),
    ({"g": {"e": {}, "x": 1}}, ["🗄️ g [dict, 2 items]", "├── e [dict, 0 items]", "└── 🔢 x [int, 1]"]),
    ({"a": 0.5, "b": True, "c": None, "d": [1, 2]},
     ["a [float, 0.5]", "b [bool, True]", "c [NoneType, None]", "d [list, [1, 2]]"]),
    ({"s": np.float64(2.5), "z": np.array(7, np.int16)}, ["s [float64, 2.5]", "z [array int16, ()]"]),
    ({7: "seven", (1, 2): "t"}, ["7 [str, seven]", "(1, 2) [str, t]"]),
    # subclasses count as arrays and groups
    ({"m": np.ma.masked_array([1, 2]), "o": OrderedDict(k=1)},
     ["m [array int64, (2,)]", "🗄️ o [dict, 1 items]", "└── 🔢 k [int, 1]"]),
    ({"g": {"h": {"i": {"j": 1}}, "z": 0}},
     ["🗄️ g [dict, 2 items]", "├── h [dict, 1 items]", "│   └── i [dict, 1 items]",
      "│       └── 🔢 j [int, 1]", "└── 🔢 z [int, 0]"]),
    # siblings never share indent units
    ({"g": {"a": {"p": {"x": 1}, "q": 1}, "b": {"r": {"y": 2}}}, "h": {"c": {"z": 3}}},
     ["🗄️ g [dict, 2 items]", "├── a [dict, 2 items]", "│   ├── p [dict, 1 items]", "│   │   └── 🔢 x [int, 1]",
      "│   └── 🔢 q [int, 1]", "└── b [dict, 1 items]", "    └── r [dict, 1 items]", "        └── 🔢 y [int, 2]",
      "🗄️ h [dict, 1 items]", "└── c [dict, 1 items]", "    └── 🔢 z [int, 3]"]),
])
def test_listing_cases(tree, data, expected):
    assert listing(tree, data) == expected


def test_groups_are_listed_through_the_method_with_their_own_units(tree, monkeypatch):
    calls = []
    own = LoadGroupDataClass._extract_keys_recursive

    def spy(data, keys, depth=0, parent_prefixes=None):
        calls.append((sorted(data), depth, parent_prefixes and list(parent_prefixes)))
        return own(tree, data, keys, depth=depth, parent_prefixes=parent_prefixes)

    monkeypatch.setattr(tree, "_extract_keys_recursive", spy)
    tree._extract_keys_recursive({"g": {"a": {"x": 1}, "b": {"y": {}}}}, [])
    assert calls == [(["g"], 0, None), (["a", "b"], 1, []), (["x"], 2, ["│   "]),
                     (["y"], 2, ["    "]), ([], 3, ["    ", "    "])]


def test_long_texts_are_never_shortened(tree):
    text, values = "x" * 5000, list(range(2000))
    assert listing(tree, {"t": text, "l": values}) == [f"t [str, {text}]", f"l [list, {values}]"]


@pytest.mark.parametrize("line, depth, key", [
    ("", 0, ""),
    ("│  ", 0, "│"),
    ("├──", 0, "├──"),
    ("    x [int, 1]", 1, "x"),              # a top-level key starting with four blanks
    ("│   │   │   └── 🔢 k [int, 1]", 4, "k"),
    ("├── 🔢 two words [int, 1]", 1, "two"),
    ("🗄️ a.b [dict, 0 items]", 0, "a.b"),
    ("  spaced  ", 0, "spaced"),
    ("x\t[int, 1]", 0, "x\t[int,"),
])
def test_depth_and_key_of_a_line(tree, line, depth, key):
    assert tree._calculate_tree_depth(line) == depth
    assert tree._extract_key_from_tree_line(line) == key


@pytest.mark.parametrize("data, key_path, expected", [
    ({"a": {"b": 1}}, "a.b", 1),
    ({"a": {"b": 1}}, "a.c", None),
    ({"a": {"b": 1}}, "a.b.c", None),                 # through a plain value
    ({"a": np.zeros(3)}, "a.0", None),                # through an array
    ({"": 5}, "", 5),
    ({"a.b": 1}, "a.b", None),                        # a dotted key splits
    ({7: "x"}, "7", None),                            # a number key never matches
    ({"a": OrderedDict(b={"c": 2})}, "a.b.c", 2),
])
def test_value_at_key_path(tree, data, key_path, expected):
    assert tree._get_nested_value(data, key_path) == expected


def test_spaced_key_reads_back_as_first_word_and_resolves_nowhere(tree):
    data = {"g": {"two words": {"x": 1}}}
    lines = listing(tree, data)
    key = tree._extract_key_from_tree_line(lines[2])
    path = tree._build_key_path(2, key, tree._calculate_tree_depth(lines[2]), lines)
    assert path == "g.two.x" and tree._get_nested_value(data, path) is None


def test_key_path_scan_edges(tree):
    # no shallower line above: the key alone
    assert tree._build_key_path(1, "k", 2, ["│   ├── 🔢 a [int, 1]", "│   └── 🔢 k [int, 1]"]) == "k"
    # depth 0: no scan at all, so foreign rows are never read
    assert tree._build_key_path(5, "top", 0, [None]) == "top"
    # keyless shallower lines are passed over
    assert tree._build_key_path(2, "k", 1, ["🗄️ g [dict, 1 items]", "  ", "└── 🔢 k [int, 1]"]) == "g.k"


@pytest.mark.parametrize("call", [
    lambda t: t._extract_keys_recursive(None, []),
    lambda t: t._extract_keys_recursive([1], []),
    lambda t: t._extract_keys_recursive({}, ()),
    lambda t: t._extract_keys_recursive({}, [], parent_prefixes="ab"),
    lambda t: t._get_nested_value(None, "a"),
    lambda t: t._get_nested_value({}, None),
    lambda t: t._calculate_tree_depth(None),
    lambda t: t._extract_key_from_tree_line(b"x"),
    lambda t: t._build_key_path(0, "k", 1, ("a",)),
    lambda t: t._build_key_path(0, None, 0, []),
])
def test_wrong_argument_types_are_refused(tree, call):
    with pytest.raises(TypeError, match=r"Argument '\w+' has incorrect type \(expected \w+, got \w+\)"):
        call(tree)


def test_listing_failure_reaches_caller_and_keeps_earlier_lines(tree):
    class Bad:
        def __str__(self):
            raise ValueError("no text")

    keys = []
    with pytest.raises(ValueError, match="no text"):
        tree._extract_keys_recursive({"a": 1, "g": {"b": 2, "bad": Bad()}, "c": 3}, keys)
    assert keys == ["a [int, 1]", "🗄️ g [dict, 2 items]", "├── 🔢 b [int, 2]"]


def test_self_containing_dictionary_is_a_recursion_error(tree):
    loop = {"a": 1}
    loop["me"] = loop
    keys = []
    with pytest.raises(RecursionError):
        tree._extract_keys_recursive(loop, keys)
    assert keys[:3] == ["a [int, 1]", "🗄️ me [dict, 2 items]", "├── 🔢 a [int, 1]"]


def test_large_flat_and_deep_listing_round_trips(tree):
    data = {f"k{i}": {"v": i} for i in range(3000)}
    lines = listing(tree, data)
    assert len(lines) == 6000
    assert tree._build_key_path(5999, "v", 1, lines) == "k2999.v"
    deep = leaf = {}
    for _ in range(60):
        leaf["d"] = {}
        leaf = leaf["d"]
    leaf["x"] = 1
    lines = listing(tree, deep)
    path = tree._build_key_path(len(lines) - 1, "x", tree._calculate_tree_depth(lines[-1]), lines)
    assert path == "d." * 60 + "x" and tree._get_nested_value(deep, path) == 1


# -------------------------------------------------------------------- dialog


def test_module_and_construction(dialog, boxes, reads):
    import pyqtgraph as pg

    assert pg.getConfigOption("background") == "#1515153c"
    assert issubclass(LoadGroupDataClass, QDialog)
    parent = QWidget()
    dlg = dialog(parent)
    assert dlg.parent() is parent and dlg.parentWindow is parent
    assert (dlg.dataset, dlg.selected_oct_data, dlg.selected_octa_data, dlg.selected_seg_data) == (None,) * 4
    assert dlg.filePath == "" and dlg.windowTitle() == "Dialog"
    assert [getattr(dlg.ui, v).model() for v in VIEWS] == [None] * 3
    assert dlg.ui.lineEdit_filename.text() == "" and boxes.shown == [] and reads.calls == []
    top = dialog(filePath="")
    assert top.parent() is None
    parent.deleteLater()


@pytest.mark.parametrize("blocked", ["tarvex.utils.fileIO", "pyqtgraph"])
def test_module_needs_the_host_reader_and_pyqtgraph(blocked):
    error = failed_import("tarvex_ext_durivud_stratify.GroupImportDlg.GroupImportMain", blocked)
    assert f"No module named '{blocked}'" in error


@pytest.mark.parametrize("path", [None, 3, b"a.mat"])
def test_non_text_path_is_refused(qtbot, boxes, path):
    with pytest.raises(TypeError, match="Argument 'filePath' has incorrect type"):
        LoadGroupDataClass(None, path)


def test_path_at_construction_is_read_at_once(dialog, files, reads):
    dlg = dialog(None, files["tvx"])
    assert dlg.filePath == files["tvx"] and reads.calls == [("tvx", files["tvx"])]
    assert dlg.dataset["note"] == "ok"
    models = [getattr(dlg.ui, v).model() for v in VIEWS]
    assert models[0] is models[1] is models[2]
    assert rows(dlg.ui.listView_source_oct) == listing(dlg, files["small"])


def test_quoted_backslash_path_is_cleaned_and_read_twice(dialog, files, reads, boxes):
    dlg = dialog()
    messy = '  "' + files["mat"].replace("/", "\\") + '"  '
    dlg.ui.lineEdit_filename.setText(messy)
    assert dlg.ui.lineEdit_filename.text() == files["mat"]
    # the cleaned write re-enters first; then the outer run reads again
    assert reads.calls == [("mat", files["mat"])] * 2 and boxes.shown == []
    assert rows(dlg.ui.listView_source_seg) == ["vol [array float64, (2, 3)]", "🗄️ info [dict, 1 items]",
                                                "└── 🔢 age [float, 7.0]"]


@pytest.mark.parametrize("text, cleaned, messages", [
    # the run that wrote " a b.x " back checks it too, after the re-entered runs
    ('" a b.x "', "a b.x", 3),
    (' C:\\data\\x.mat\n', "C:/data/x.mat", 2),
    ('  """" \t', "", 0),
    ("/nowhere.mat", "/nowhere.mat", 1),
])
def test_path_cleaning(dialog, boxes, text, cleaned, messages):
    dlg = dialog()
    dlg.ui.lineEdit_filename.setText(text)
    assert dlg.ui.lineEdit_filename.text() == cleaned
    assert [text for _, _, _, text in boxes.shown] == ["Invalid file"] * messages


def test_unchanged_path_keeps_cursor_where_the_user_types(dialog, qtbot, boxes):
    dlg = dialog()
    field = dlg.ui.lineEdit_filename
    field.setText("/nowhere.mat")
    field.setCursorPosition(3)
    qtbot.keyClicks(field, "x")
    assert field.text() == "/noxwhere.mat" and field.cursorPosition() == 4


def test_emptied_path_gives_each_list_its_own_empty_model(dialog, files, boxes):
    dlg = dialog(None, files["tvx"])
    pick(dlg, *PICKS[0][:2], 0)
    dlg.ui.lineEdit_filename.setText('  "" ')
    models = [getattr(dlg.ui, v).model() for v in VIEWS]
    assert all(isinstance(m, QStringListModel) and m.stringList() == [] for m in models)
    assert len({id(m) for m in models}) == 3
    assert dlg.dataset is None and boxes.shown == []
    # picks stay
    assert dlg.ui.lineEdit_oct_field.text() == "oct" and dlg.selected_oct_data.shape == (2, 3, 4)


@pytest.mark.parametrize("make, text", [
    (lambda tmp: tmp / "missing.mat", "Invalid file"),
    (lambda tmp: tmp / "notes.txt", UNSUPPORTED),
    (lambda tmp: tmp / "folder", UNSUPPORTED),
    (lambda tmp: tmp / "folder.tvx", "Is a directory"),
    (lambda tmp: tmp / ".mat", UNSUPPORTED),
    (lambda tmp: tmp / "bad.tvx", "not a Tarvex data file"),
    (lambda tmp: tmp / "bad.mat", ""),
    (lambda tmp: tmp / "list.tvx", "Argument 'data' has incorrect type (expected dict, got list)"),
])
def test_rejected_paths_keep_lists_and_picks(dialog, files, boxes, tmp_path, make, text):
    (tmp_path / "notes.txt").write_text("x")
    (tmp_path / "folder").mkdir()
    (tmp_path / "folder.tvx").mkdir()
    (tmp_path / ".mat").write_bytes(b"")
    (tmp_path / "bad.tvx").write_bytes(b"garbage")
    (tmp_path / "bad.mat").write_bytes(b"garbage")
    FileIO.write_tvx_file(tmp_path / "list.tvx", [1, 2])
    dlg = dialog(None, files["tvx"])
    before = dlg.dataset
    pick(dlg, "on_listView_source_octa_clicked", "listView_source_octa", 4)
    model = dlg.ui.listView_source_oct.model()
    boxes.shown.clear()
    dlg.ui.lineEdit_filename.setText(str(make(tmp_path)))
    assert len(boxes.shown) == 1
    kind, parent, title, message = boxes.shown[0]
    assert kind == "critical" and parent is dlg and title == "Error" and text in message and message
    assert all(getattr(dlg.ui, v).model() is model for v in VIEWS)
    assert dlg.ui.lineEdit_octa_field.text() == "meta.scans.octa"
    assert dlg.selected_octa_data.dtype == np.uint8
    # a failed read keeps the previous content; a rejected path or a foreign result keeps nothing
    assert dlg.dataset is (before if text in ("Is a directory", "not a Tarvex data file", "") else None)


def test_listing_failure_keeps_new_content_and_old_lists(dialog, files, boxes, reads, monkeypatch, tmp_path):
    class Bad:
        def __str__(self):
            raise ValueError("cannot show")

    dlg = dialog(None, files["tvx"])
    model = dlg.ui.listView_source_oct.model()
    content = {"x": Bad()}
    monkeypatch.setattr(reads, "read_tvx_file", lambda path: content)
    (tmp_path / "other.tvx").write_bytes(b"")
    dlg.ui.lineEdit_filename.setText(str(tmp_path / "other.tvx"))
    assert dlg.dataset is content
    assert dlg.ui.listView_source_oct.model() is model
    assert boxes.shown[-1][0] == "critical" and boxes.shown[-1][3] == "cannot show"


def test_picks_in_each_list(dialog, files, qtbot):
    dlg = dialog(None, files["tvx"])
    dlg.show()
    qtbot.waitExposed(dlg)
    data = dlg.dataset
    for (handler, view, attribute, field), row, path in zip(PICKS, (0, 4, 2), ("oct", "meta.scans.octa", "meta.subject")):
        lv = getattr(dlg.ui, view)
        rect = lv.visualRect(lv.model().index(row, 0))
        qtbot.mouseClick(lv.viewport(), Qt.MouseButton.LeftButton, pos=rect.center())
        assert getattr(dlg.ui, field).text() == path
        assert getattr(dlg, attribute) is dlg._get_nested_value(data, path)
    assert dlg.selected_octa_data.dtype == np.uint8 and dlg.selected_seg_data == "A01"
    # the same row in two lists gives the same path; the last pick wins
    pick(dlg, PICKS[0][0], PICKS[0][1], 1)
    pick(dlg, PICKS[2][0], PICKS[2][1], 1)
    assert dlg.ui.lineEdit_oct_field.text() == dlg.ui.lineEdit_seg_field.text() == "meta"
    assert dlg.selected_oct_data is dlg.selected_seg_data is data["meta"]


def test_one_click_runs_its_handler_once(dialog, files, qtbot, monkeypatch):
    seen = []
    monkeypatch.setattr(LoadGroupDataClass, "on_listView_source_oct_clicked", lambda self, index: seen.append(index.row()))
    dlg = dialog(None, files["tvx"])
    dlg.show()
    qtbot.waitExposed(dlg)
    lv = dlg.ui.listView_source_oct
    qtbot.mouseClick(lv.viewport(), Qt.MouseButton.LeftButton, pos=lv.visualRect(lv.model().index(2, 0)).center())
    assert seen == [2]


def test_pick_with_dotted_key_shows_path_and_gives_none(dialog, tmp_path, boxes):
    path = tmp_path / "dotted.tvx"
    FileIO.write_tvx_file(path, {"g": {"a.b": np.zeros(2)}})
    dlg = dialog(None, str(path))
    dlg.selected_seg_data = "before"
    pick(dlg, *PICKS[2][:2], 1)
    assert dlg.ui.lineEdit_seg_field.text() == "g.a.b" and dlg.selected_seg_data is None


def test_picks_after_rejection_change_nothing_and_survive_a_new_file(dialog, files, boxes):
    dlg = dialog(None, files["tvx"])
    pick(dlg, *PICKS[0][:2], 0)
    dlg.ui.lineEdit_filename.setText(files["tvx"] + ".missing")
    pick(dlg, *PICKS[0][:2], 5)
    pick(dlg, *PICKS[1][:2], 1)
    assert dlg.ui.lineEdit_oct_field.text() == "oct" and dlg.ui.lineEdit_octa_field.text() == ""
    assert dlg.selected_oct_data.shape == (2, 3, 4) and dlg.selected_octa_data is None
    dlg.ui.lineEdit_filename.setText(files["mat"])
    assert dlg.ui.lineEdit_oct_field.text() == "oct" and dlg.selected_oct_data.shape == (2, 3, 4)
    pick(dlg, *PICKS[0][:2], 2)
    assert dlg.ui.lineEdit_oct_field.text() == "info.age" and dlg.selected_oct_data == 7.0


def test_browse(dialog, files, reads, monkeypatch):
    asked = []
    answers = iter([(files["tvx"], "Tvx file (*.tvx)"), ("", ""), (files["tvx"], "")])

    class Picker:
        @staticmethod
        def getOpenFileName(*args):
            asked.append(args)
            return next(answers)

    monkeypatch.setattr(gm, "QFileDialog", Picker)
    dlg = dialog()
    for _ in range(3):
        dlg.ui.pushButton_browser.click()
    assert asked == [(dlg, "Select file", "", "Mat file (*.mat);;Tvx file (*.tvx);;All Files (*)")] * 3
    # cancelling and choosing the shown path again read nothing more
    assert dlg.ui.lineEdit_filename.text() == files["tvx"] and reads.calls == [("tvx", files["tvx"])]


@pytest.mark.parametrize("button, result", [
    (QDialogButtonBox.StandardButton.Ok, QDialog.DialogCode.Accepted),
    (QDialogButtonBox.StandardButton.Cancel, QDialog.DialogCode.Rejected),
])
def test_ok_and_cancel_close_once(dialog, files, qtbot, button, result):
    dlg = dialog(None, files["tvx"])
    pick(dlg, *PICKS[1][:2], 0)
    finished = []
    dlg.finished.connect(finished.append)
    dlg.show()
    dlg.ui.buttonBox.button(button).click()
    assert finished == [result.value] and not dlg.isVisible()
    assert dlg.selected_octa_data.shape == (2, 3, 4) and dlg.selected_oct_data is None
