"""Drag and drop onto the workspace window and its central widget: the drag
flag, status prompts, routing of files and folders, and workspace variables."""
import logging

import numpy as np
import pytest
from PySide6.QtCore import QMimeData

from drop_testing import drop, install_boxes, mime, record_calls, record_status, send

ROUTED = ("_handle_multi_file_drop", "_load_dropped_tvx_mat_file", "_load_dropped_bundle",
          "load_dropped_volume_files", "load_dropped_seg_files", "_prompt_dropped_value_data_type")


@pytest.fixture
def window(make_window):
    w = make_window()
    record_status(w)
    return w


@pytest.fixture(params=["window", "central"])
def target(request, window):
    """Drops onto the window itself and onto its central widget behave alike."""
    return window if request.param == "window" else window.ui.centralwidget


def test_drag_enter_move_leave(window, target):
    ev = send(target, "enter", mime(["/d/a.foct"]))
    assert ev.isAccepted() and window._drag_active
    assert window.messages == [("Drop files here to load them", 0)]
    assert send(target, "move", mime(["/d/a.foct"])).isAccepted()
    send(target, "leave")
    assert not window._drag_active and window.messages[-1] == ("<clear>",)
    assert send(target, "enter", mime(text="ws.scan")).isAccepted()
    assert window.messages[-1] == ("Drop variable here to load it", 0)
    send(target, "leave")
    for data in (mime(text="scan.foct"), mime(text="WS.scan"), QMimeData()):
        assert not send(target, "enter", data).isAccepted() and not window._drag_active
    n = len(window.messages)
    send(target, "leave")  # no drag in progress: nothing
    assert len(window.messages) == n


def test_drop_without_accepted_enter_changes_nothing(window):
    calls = record_calls(window, *ROUTED)
    window._drag_active = False
    ev = window.dropEvent(type("E", (), {"mimeData": lambda s: mime(["/d/a.foct"])})())
    assert ev is None and calls == [] and window.messages == []


def test_file_routing_order(window, target, monkeypatch):
    install_boxes(monkeypatch)
    window.oct_file_extensions, window.octa_file_extensions = [".foct"], [".ssada"]
    calls = record_calls(window, *ROUTED, result=lambda n, a, k: False if n == "_handle_multi_file_drop" else None)
    paths = ["/d/c.json", "/d/b.ssada", "/d/x.MAT", "/d/a.foct", "/d/r.TI", "/d/n.img", "/d/a2.foct"]
    window._resolve_dropped_file_type = lambda p: None if p.endswith(".img") else window._dropped_file_data_type(p)
    ui = window.ui
    window.loadData = lambda: calls.append(("loadData", tuple(f.text() for f in (
        ui.lineEdit_OCTFilename, ui.lineEdit_OCTAFilename, ui.lineEdit_SegFilename)), {}))
    ev = drop(target, mime(paths))
    assert ev.isAccepted() and not window._drag_active
    # files of several kinds load together, in one Load Data run
    assert [(n, a) for n, a, _ in calls] == [
        ("_handle_multi_file_drop", (paths,)),
        ("_load_dropped_tvx_mat_file", ("/d/x.MAT",)),
        ("_load_dropped_bundle", ("/d/r.TI",)),
        ("loadData", ("/d/a.foct", "/d/b.ssada", "/d/c.json")),
    ]
    assert window.messages == [("Drop files here to load them", 0), ("<clear>",)]
    # one kind alone keeps its own road
    del calls[:]
    drop(target, mime(["/d/a.foct", "/d/a2.foct"]))
    assert [(n, a) for n, a, _ in calls] == [
        ("_handle_multi_file_drop", (["/d/a.foct", "/d/a2.foct"],)),
        ("load_dropped_volume_files", (["/d/a.foct", "/d/a2.foct"], "OCT")),
    ]


def test_multi_file_handler_taking_the_drop(window):
    calls = record_calls(window, *ROUTED, result=True)
    ev = drop(window, mime(["/d/1.png", "/d/2.png"]))
    assert ev.isAccepted() and [c[0] for c in calls] == ["_handle_multi_file_drop"]


def test_folders_are_replaced_by_their_files(window, tmp_path, monkeypatch):
    (tmp_path / "empty").mkdir()
    (tmp_path / "empty" / "notes.txt").write_text("")
    (tmp_path / "scans").mkdir()
    (tmp_path / "scans" / "a.json").write_text("")
    calls = record_calls(window, *ROUTED, result=False)
    ev = drop(window, mime([tmp_path / "empty"]))
    assert calls == [] and not ev.isAccepted()
    assert window.messages[-1] == ("No supported files found in dropped items", 5000)
    drop(window, mime([tmp_path / "scans", "/d/x.foct"]))
    assert calls[0][1] == ([str(tmp_path / "scans" / "a.json"), "/d/x.foct"],)


def test_cancelled_single_file_ends_with_nothing_found(window, monkeypatch):
    install_boxes(monkeypatch, [None])
    record_calls(window, *ROUTED, result=False)
    window.oct_file_extensions = window.octa_file_extensions = []
    ev = drop(window, mime(["/d/scan.img"]))
    assert not ev.isAccepted()
    assert window.messages[-1] == ("No supported files found in dropped items", 5000)


def test_file_road_failure_is_reported(window, monkeypatch, caplog):
    boxes = install_boxes(monkeypatch)

    def fail(files):
        raise RuntimeError("disk gone")

    window._handle_multi_file_drop = fail
    with caplog.at_level(logging.ERROR):
        ev = drop(window, mime(["/d/a.foct"]))
    assert not ev.isAccepted() and not window._drag_active
    assert boxes.shown == [("critical", "Load Error", "Failed to load dropped items:\ndisk gone")]
    assert "disk gone" in caplog.text


@pytest.fixture
def workspace(app_context):
    manager = app_context.get_component("workspace_manager")
    manager.update_workspace_data({"scan": np.zeros((2, 3, 4))})
    return manager


def test_variable_drop(window, workspace, monkeypatch):
    boxes = install_boxes(monkeypatch)
    answers = [True, False]
    calls = record_calls(window, "_prompt_dropped_value_data_type", result=lambda *a: answers.pop(0))
    assert drop(window.ui.centralwidget, mime(text="ws.scan")).isAccepted()
    (_, _, kwargs), = calls
    assert kwargs["source_name"] == kwargs["workspace_var_name"] == "scan"
    assert kwargs["value"] is workspace.get_workspace_data()["scan"]
    assert window.messages[-1] == ("<clear>",)
    assert not drop(window, mime(text="ws.scan")).isAccepted()
    # "ws." alone looks up the empty name
    assert not drop(window, mime(text="ws.")).isAccepted()
    assert boxes.shown[-1][:2] == ("warning", "Variable Not Found")
    assert boxes.shown[-1][2].startswith("Variable '' not found in workspace.\n")


def test_variable_drop_failures(window, workspace, monkeypatch, caplog):
    boxes = install_boxes(monkeypatch)

    def fail(**kw):
        raise ValueError("bad value")

    window._prompt_dropped_value_data_type = fail
    with caplog.at_level(logging.ERROR):
        assert not drop(window, mime(text="ws.scan")).isAccepted()
    assert boxes.shown == [("critical", "Load Error", "Failed to load variable 'scan':\nbad value")]
    assert "Failed to load dropped variable 'scan': bad value" in caplog.text


@pytest.mark.parametrize("how", ["empty", "no manager", "parent"])
def test_variable_drop_without_workspace(make_window, app_context, monkeypatch, how):
    boxes = install_boxes(monkeypatch)

    class Parent:
        def get_workspace_data(self):
            return {}

    if how == "parent":
        w = make_window(app_context=None, parentWindow=Parent(), wait_editor=False)
    else:
        w = make_window()
        if how == "no manager":
            app_context.get_component = lambda name: None
    ev = drop(w, mime(text="ws.scan"))
    assert boxes.shown == [("warning", "Workspace Not Available", "Cannot access workspace data.")]
    assert not ev.isAccepted()


def test_event_filter_ends_frame_browse_and_passes_keys_on(window, qtbot):
    from PySide6.QtCore import QEvent, Qt
    from PySide6.QtGui import QKeyEvent

    ended = record_calls(window, "_finishFrameBrowse")
    release = QKeyEvent(QEvent.Type.KeyRelease, Qt.Key.Key_Control, Qt.KeyboardModifier.NoModifier)
    assert window.eventFilter(window.ui.centralwidget, release) is False
    assert ended == []
    window._frame_browse_ctrl_active = True
    other = QKeyEvent(QEvent.Type.KeyRelease, Qt.Key.Key_A, Qt.KeyboardModifier.NoModifier)
    assert window.eventFilter(window.ui.centralwidget, other) is False and ended == []
    window.eventFilter(window.ui.centralwidget, release)
    assert ended == [("_finishFrameBrowse", (), {"full_refresh": True})]
