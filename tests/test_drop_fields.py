"""Drops onto the path fields and the Load Data button, and local paths
from drag data."""
import os

import pytest
from PySide6.QtCore import QMimeData, QUrl

import tarvex_ext_durivud_stratify.DurivudStratify as ws
from drop_testing import install_boxes, mime, record_calls, record_status, send

W = ws.DurivudStratify
HIGHLIGHT = "background-color: rgba(150,200,150,200);"


@pytest.mark.parametrize("data, paths", [
    (mime(["/tmp/a.oct", "/tmp/b//c/../d.oct"]), ["/tmp/a.oct", "/tmp/b/d.oct"]),
    (mime(["/tmp/a.oct"], text="/ignored"), ["/tmp/a.oct"]),
    (mime(text="file:///tmp/a.oct\n"), ["/tmp/a.oct"]),
    (mime(text="a\nb"), ["ab"]),
    (mime(text="  /x/./y.foct \r\n"), ["/x/y.foct"]),
    (mime(text="ws.scan"), []),
    (mime(text="   "), []),
    (mime([QUrl("http://host/C:/data/x.oct")]), ["/C:/data/x.oct"]),
    (QMimeData(), []),
])
def test_local_paths_from_drag_data(data, paths):
    assert W._urls_to_local_paths(data) == paths
    assert W._extract_dropped_path(data) == (paths[0] if paths else "")


def test_windows_drive_path_behind_a_slash(monkeypatch):
    monkeypatch.setattr(ws.os, "name", "nt")
    monkeypatch.setattr(ws.os.path, "normpath", lambda p: p.replace("/", "\\"))
    assert W._urls_to_local_paths(mime([QUrl("http://host/C:/data/x.oct")])) == ["C:\\data\\x.oct"]


@pytest.fixture
def window(make_window):
    w = make_window()
    record_status(w)
    return w


@pytest.mark.parametrize("field", ["lineEdit_OCTAFilename", "lineEdit_SegFilename"])
def test_path_field_drops(window, field):
    edit = getattr(window.ui, field)
    edit.setText("old")
    assert send(edit, "enter", QMimeData()).isAccepted() is False
    assert edit.styleSheet() == ""
    assert send(edit, "enter", mime(text="x")).isAccepted()
    assert edit.styleSheet() == HIGHLIGHT
    send(edit, "leave")
    assert edit.styleSheet() == ""
    send(edit, "enter", mime(["/tmp/a.oct"]))
    ev = send(edit, "drop", mime(["/tmp/first.oct", "/tmp/second.oct"]))
    assert edit.text() == "/tmp/first.oct" and edit.styleSheet() == "" and not ev.isAccepted()
    send(edit, "enter", mime(text="ws.var"))
    send(edit, "drop", mime(text="ws.var"))
    assert edit.text() == "/tmp/first.oct" and edit.styleSheet() == ""
    # only the OCT field fills in companions; nothing else changed, nothing said
    other = window.ui.lineEdit_OCTFilename
    assert other.text() == "" and window.messages == []


def test_oct_field_drop_runs_companion_completion(window, tmp_path):
    folder = tmp_path / "f"
    folder.mkdir()
    send(window.ui.lineEdit_OCTFilename, "enter", mime([folder]))
    send(window.ui.lineEdit_OCTFilename, "drop", mime([folder]))
    assert window.ui.lineEdit_OCTFilename.text() == str(folder)
    assert window.messages == [("File not found", 5000)]


def test_load_button_drag_caption(window):
    button = window.ui.pushButton_loadData
    assert not send(button, "enter", QMimeData()).isAccepted() and button.text() == "Load Data"
    assert send(button, "enter", mime(["/tmp/a.oct"])).isAccepted()
    assert button.text() == "Drop Here to Load Data"
    send(button, "leave")
    assert button.text() == "Load Data"


@pytest.mark.parametrize("data, call, message", [
    (mime(text="ws.scan"), None, ("No valid file path found in dropped data", 5000)),
    (mime(["/d/SCAN.MAT"]), ("_load_dropped_tvx_mat_file", ("/d/SCAN.MAT",)), None),
    (mime(["/d/a.tvx"]), ("_load_dropped_tvx_mat_file", ("/d/a.tvx",)), None),
    (mime(["/d/x.TI"]), ("_load_dropped_bundle", ("/d/x.TI",)), None),
    (mime(["/d/x.foct", "/d/y.ssada"]), ("_load_file_as_type", ("/d/x.foct", "oct")), None),
    (mime(["/d/x.img"]), None, ("Load cancelled", 3000)),
])
def test_load_button_drop_routing(window, monkeypatch, data, call, message):
    install_boxes(monkeypatch, [None])
    window.oct_file_extensions, window.octa_file_extensions = [".foct"], []
    calls = record_calls(window, "_load_dropped_tvx_mat_file", "_load_dropped_bundle", "_load_file_as_type")
    button = window.ui.pushButton_loadData
    send(button, "enter", data)
    send(button, "drop", data)
    assert button.text() == "Load Data"
    assert [(n, a) for n, a, _ in calls] == ([call] if call else [])
    assert window.messages == ([message] if message else [])


def test_load_button_drop_failure_leaves_caption_restored(window):
    def fail(*a):
        raise RuntimeError("boom")

    window._load_dropped_bundle = fail
    button = window.ui.pushButton_loadData
    send(button, "enter", mime(["/d/x.ti"]))
    with pytest.raises(RuntimeError):
        window.on_loadData_dropEvent(type("E", (), {"mimeData": lambda self: mime(["/d/x.ti"])})())
    assert button.text() == "Load Data"
