"""Host pieces of the load-data settings: required-filter checks and marks,
and the Python syntax highlighter."""
import gc

from PySide6.QtGui import QColor
from PySide6.QtWidgets import QDialog, QLineEdit, QPlainTextEdit

from tarvex.toolboxes.pyEditor.syntax_py import THEMES, Highlighter
from tarvex.utils import loaderSettingsForm as lsf


def make_rows(qtbot, values):
    rows = []
    for label, (loader, filt) in zip(("OCT", "OCTA", "Seg"), values):
        a, b = QLineEdit(loader), QLineEdit(filt)
        qtbot.addWidget(a)
        qtbot.addWidget(b)
        rows.append((label, a, b))
    return rows


def test_check_and_marks(qtbot):
    rows = make_rows(qtbot, [("m.f", "*.a"), ("", ""), ("m.g", "  ")])
    assert lsf.check_required_filters(None, rows) is False
    assert [r[2].property("filterRequired") for r in rows] == [True, False, True]
    assert [r[2].property("filterMissing") for r in rows] == [False, False, True]
    assert rows[2][2].styleSheet() == lsf.MISSING_FILTER_STYLE and rows[0][2].styleSheet() == ""
    rows[2][2].setText("*.b")
    assert lsf.check_required_filters(None, rows) is True
    assert lsf.check_required_filters(None, make_rows(qtbot, [("", "")] * 3)) is True


def test_watch_follows_edits_and_holds_owner_weakly(qtbot):
    rows = make_rows(qtbot, [("", "")] * 3)

    class Owner:
        def get_rows(self):
            return rows

    owner = Owner()
    lsf.watch_required_filters(owner.get_rows)
    rows[1][1].setText("m.f")
    assert rows[1][2].property("filterMissing") is True
    rows[1][2].setText("*.x")
    assert rows[1][2].property("filterMissing") is False
    del owner
    gc.collect()
    rows[0][1].setText("m.g")  # owner gone: nothing refreshed, nothing raised
    assert rows[0][2].property("filterMissing") is False


def test_base_dialog_slots(qtbot):
    dlg = lsf.LoadDataSettings(None)
    qtbot.addWidget(dlg)
    assert isinstance(dlg, QDialog)
    assert dlg.on_browse_folder() is None and dlg.on_browse_file() is None and dlg.on_text_changed("x") is None


def test_highlighter_colours_python(qtbot):
    editor = QPlainTextEdit()
    qtbot.addWidget(editor)
    Highlighter(editor.document(), theme="dark")  # no reference kept, as the dialogs do
    gc.collect()
    doc = editor.document()
    doc.setPlainText('def f(x):  # note\n    s = """a\nb"""\n    return 1\n')
    gc.collect()

    def colour_at(block_no, col):
        block = doc.findBlockByNumber(block_no)
        for r in block.layout().formats():
            if r.start <= col < r.start + r.length:
                return r.format.foreground().color()
        return None

    assert colour_at(0, 0) == QColor(THEMES["dark"]["keyword"])
    assert colour_at(0, 12) == QColor(THEMES["dark"]["comment"])
    assert colour_at(2, 0) == QColor(THEMES["dark"]["string"])  # inside the triple-quoted string
    assert colour_at(3, 11) == QColor(THEMES["dark"]["number"])
