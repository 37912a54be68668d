"""Saving results from the workspace window through the host's writers."""
import gzip
import logging
import os
import sys

import numpy as np
import pytest
from PySide6.QtWidgets import QMessageBox

import tarvex_ext_durivud_stratify.DurivudStratify as ws
from tarvex.utils.last_folder import last_folder
from tvx_testing import IO_ERROR, io_error, is_temporary, MessageBoxes

TVX, MAT = "TVX Files (*.tvx)", "MAT Files (*.mat)"
BUNDLE, ALL = "TvxImage Files (*.tvximage *.tvximg *.ti)", "All Files (*)"


class SaveDialog:
    """Answers getSaveFileName with a fixed choice and records the call."""

    def __init__(self, path="", chosen_filter=TVX):
        self.answer = (path, chosen_filter)
        self.calls = []

    def getSaveFileName(self, *args):
        self.calls.append(args)
        return self.answer


@pytest.fixture
def window(make_window):
    w = make_window()
    w.messages = []
    w.ui.statusbar.showMessage = lambda text, ms=None: w.messages.append((text, ms))
    curves = ws.dp.create_zero_curve_dict(3, 20, 8)
    w.curve_data_dict = curves
    w.gCurve_data = curves["None_012"]
    w.gCurve_data["curves"]["ILM"][:] = 4.5
    return w


def save_to(monkeypatch, window, path, chosen_filter=TVX):
    dialog = SaveDialog(str(path), chosen_filter)
    monkeypatch.setattr(ws, "QFileDialog", dialog)
    window.on_saveData()
    return dialog


def real_bundle(window):
    from tarvex.core.tvximage.ext_results import BundleField, FIELD_CURVE, FIELD_OCT, make_bundle

    fields = [BundleField(FIELD_OCT, "data", np.asarray(window.oct_data)) if window.oct_data is not None else None,
              None, BundleField(FIELD_CURVE, "curve", dict(window.gCurve_data))]
    return make_bundle(fields, ext_id=ws.APP_ID, modality="OCT")


SUFFIX_CASES = [
    ("result", MAT, "result.mat", "mat"),
    ("result.tvx", MAT, "result.tvx", "tvx"),
    ("result.MAT", TVX, "result.MAT.tvx", "tvx"),
    ("result", ALL, "result.tvx", "tvx"),
    ("result", TVX, "result.tvx", "tvx"),
    ("result", BUNDLE, "result.tvximage", "bundle"),
    ("result.ti", TVX, "result.ti", "bundle"),
    ("result.tvximg", MAT, "result.tvximg", "bundle"),
]


@pytest.mark.parametrize("typed, chosen, final, kind", SUFFIX_CASES)
def test_suffix_and_writer(window, monkeypatch, tmp_path, typed, chosen, final, kind):
    out = tmp_path / "out"
    out.mkdir()
    window.oct_data = np.arange(3 * 20 * 8, dtype=np.uint8).reshape(3, 20, 8)
    save_to(monkeypatch, window, out / typed, chosen)
    assert os.listdir(out) == [final]  # no temporary file left beside it
    target = out / final
    if kind == "tvx":
        assert target.read_bytes()[:2] == b"\x1f\x8b"
        data = ws.fio.read_curve_tvx_file(target)
        np.testing.assert_array_equal(data["curves"]["ILM"], window.gCurve_data["curves"]["ILM"])
    elif kind == "mat":
        data = ws.fio.read_mat_file(target)
        assert list(data) == ["curve"]
        np.testing.assert_array_equal(data["curve"]["curves"]["ILM"], window.gCurve_data["curves"]["ILM"])
    else:
        from tarvex.core.tvximage.ext_results import load_extension_data

        bundle = load_extension_data(target)
        assert bundle.ext_id == ws.APP_ID
    assert window.messages == [("Saving " + final + "\u2026", None), ("Saved " + final, 5000)]
    assert last_folder(ws.APP_ID) == str(out) and window.last_opened_dir == str(out)


@pytest.mark.parametrize("oct_path, octa_path, proposed", [
    ("/data/scan01.foct", "", "scan01_seg"),
    ("", "/data/eye.octa", "eye_seg"),
    ("/data/a.b.foct", "/data/eye.octa", "a.b_seg"),
    ("", "", "segmentation_data"),
])
def test_dialog_arguments(window, monkeypatch, tmp_path, oct_path, octa_path, proposed):
    for field, text in ((window.ui.lineEdit_OCTFilename, oct_path), (window.ui.lineEdit_OCTAFilename, octa_path)):
        field.blockSignals(True)
        field.setText(text)
        field.blockSignals(False)
    window._remember_dir(str(tmp_path / "x.foct"))
    dialog = save_to(monkeypatch, window, "")
    ((parent, caption, start, filters),) = dialog.calls
    assert (parent, caption, filters) == (window, "Save Data", ws.SAVE_FILE_FILTER)
    assert start == os.path.join(str(tmp_path), proposed)
    assert window.messages == []  # cancelled: nothing said


def test_nothing_to_save(window, monkeypatch):
    window.gCurve_data = None
    dialog = save_to(monkeypatch, window, "/tmp/never")
    assert dialog.calls == [] and window.messages == [("No data to save", 5000)]


def test_invalid_folder(window, monkeypatch, tmp_path):
    save_to(monkeypatch, window, tmp_path / "missing" / "result.tvx")
    assert window.messages == [("Invalid file path", 5000)]
    assert not (tmp_path / "missing").exists() and last_folder(ws.APP_ID) == ""


@pytest.mark.parametrize("answer, replaced", [(QMessageBox.StandardButton.Yes, True),
                                              (QMessageBox.StandardButton.No, False)])
def test_added_suffix_onto_existing_file_asks(window, monkeypatch, tmp_path, answer, replaced):
    target = tmp_path / "result.tvx"
    target.write_bytes(b"earlier")
    box = MessageBoxes(answer)
    monkeypatch.setattr(ws, "QMessageBox", box)
    save_to(monkeypatch, window, tmp_path / "result", TVX)
    [(kind, parent, title, text, buttons, default)] = box.shown
    assert (kind, parent, title, text) == ("question", window, "Confirm Overwrite",
                                           "result.tvx already exists.\nDo you want to replace it?")
    assert (buttons, default) == (QMessageBox.StandardButton.Yes | QMessageBox.StandardButton.No,
                                  QMessageBox.StandardButton.No)
    assert (target.read_bytes() != b"earlier") is replaced
    assert [n for n in os.listdir(tmp_path) if "result" in n] == ["result.tvx"]


def test_typed_suffix_does_not_ask_again(window, monkeypatch, tmp_path):
    target = tmp_path / "result.mat"
    target.write_bytes(b"earlier")
    monkeypatch.setattr(ws, "QMessageBox", MessageBoxes(QMessageBox.StandardButton.No))
    save_to(monkeypatch, window, target, TVX)
    assert ws.QMessageBox.shown == [] and "curve" in ws.fio.read_mat_file(target)


@pytest.mark.parametrize("writer, chosen", [("write_curve_tvx_file", TVX), ("write_mat_file", MAT)])
def test_failed_writer_leaves_earlier_file_and_no_partial(window, monkeypatch, tmp_path, caplog, writer, chosen):
    out = tmp_path / "out"
    out.mkdir()
    suffix = ".tvx" if chosen == TVX else ".mat"
    target = out / ("result" + suffix)
    target.write_bytes(b"earlier")
    written = []

    def broken(path, *args, **kwargs):
        written.append(path)
        with open(path, "wb") as fh:
            fh.write(b"half")
        raise OSError("disk full")

    monkeypatch.setattr(ws.fio, writer, broken)
    with caplog.at_level(logging.ERROR, logger=ws.logger.name):
        save_to(monkeypatch, window, target, chosen)
    assert written and written[0] != str(target) and os.path.dirname(written[0]) == str(out)
    assert written[0].endswith(suffix)
    assert target.read_bytes() == b"earlier" and os.listdir(out) == [target.name]
    assert window.messages[-1] == ("Failed to save data: disk full", 5000)
    (record,) = [r for r in caplog.records if r.name == ws.logger.name]
    assert record.getMessage() == "Failed to save data: disk full" and record.exc_info is not None
    assert last_folder(ws.APP_ID) == "" and window.last_opened_dir == ""


def test_writer_that_writes_nothing_is_a_failure(window, monkeypatch, tmp_path):
    monkeypatch.setattr(ws.fio, "write_curve_tvx_file", lambda *a, **k: None)
    save_to(monkeypatch, window, tmp_path / "result.tvx")
    assert window.messages[-1][0].startswith("Failed to save data: ")
    assert not (tmp_path / "result.tvx").exists()


def test_bundle_that_cannot_be_built(window, monkeypatch, tmp_path, caplog):
    def no_data():
        raise ValueError("no data to save")

    monkeypatch.setattr(window, "_data_bundle", no_data)
    with caplog.at_level(logging.ERROR, logger=ws.logger.name):
        save_to(monkeypatch, window, tmp_path / "result.ti")
    assert window.messages[-1] == ("Failed to save data: no data to save", 5000)
    (record,) = [r for r in caplog.records if r.name == ws.logger.name]
    assert record.getMessage() == "Failed to save segmentation data: no data to save" and record.exc_info
    assert not any(n.startswith(".result") or n == "result.ti" for n in os.listdir(tmp_path))


def test_bundle_writer_failure_keeps_earlier_bundle(window, monkeypatch, tmp_path):
    import tarvex.core.tvximage.ext_results as er

    target = tmp_path / "result.tvximage"
    target.write_bytes(b"earlier")
    monkeypatch.setattr(window, "_data_bundle", lambda: real_bundle(window))

    def broken(bundle, path, ext_id=None):
        open(path, "wb").write(b"half")
        raise OSError("gone")

    monkeypatch.setattr(er, "save_extension_data", broken)
    save_to(monkeypatch, window, target, BUNDLE)
    assert target.read_bytes() == b"earlier" and window.messages[-1] == ("Failed to save data: gone", 5000)
    assert [n for n in os.listdir(tmp_path) if "result" in n] == ["result.tvximage"]


def test_bundle_module_missing(window, monkeypatch, tmp_path, caplog):
    monkeypatch.setitem(sys.modules, "tarvex.core.tvximage.ext_results", None)
    with caplog.at_level(logging.ERROR, logger=ws.logger.name):
        save_to(monkeypatch, window, tmp_path / "result.tvximage")
    text, ms = window.messages[-1]
    assert text.startswith("Failed to save data: ") and "ext_results" in text and ms == 5000
    assert [r.getMessage().split(":")[0] for r in caplog.records if r.name == ws.logger.name] == [
        "Failed to save data"]


def test_save_changes_no_state(window, monkeypatch, tmp_path):
    before = dict(vars(window))
    save_to(monkeypatch, window, tmp_path / "result.tvx")
    after = dict(vars(window))
    assert after.pop("last_opened_dir") == str(tmp_path)
    before.pop("last_opened_dir")
    assert all(after[k] is v for k, v in before.items() if k != "messages")
    with gzip.open(tmp_path / "result.tvx") as fh:
        assert fh.read(1) == b"{"


# ---- a name another user planted where the save's temporary goes

PLANTED_TOKEN = "0123456789ab"


@pytest.fixture
def planned_tokens(monkeypatch):
    """uuid4, as the save draws its temporary's name, gives PLANTED_TOKEN
    first, so the name is known before the save."""
    import uuid
    from types import SimpleNamespace

    real = uuid.uuid4
    tokens = [PLANTED_TOKEN + "0" * 20]
    monkeypatch.setattr(uuid, "uuid4", lambda: SimpleNamespace(hex=tokens.pop(0)) if tokens else real())


@pytest.mark.parametrize("planted, exclusive", [("file", True), ("link", True), ("link", False)],
                         ids=["file", "link", "link-where-exclusive-creation-is-not-honoured"])
def test_save_never_writes_through_a_name_planted_at_its_temporary(window, monkeypatch, tmp_path, planned_tokens,
                                                                   planted, exclusive):
    """Whatever lies at the temporary's name stays as it is (and a link is
    not followed, also on a file system that ignores exclusive creation);
    the save takes a fresh name and succeeds."""
    out = tmp_path / "out"
    out.mkdir()
    target = out / "result.tvx"
    target.write_bytes(b"earlier")
    at_name = out / f".result.tvx.{PLANTED_TOKEN}.part.tvx"
    victim = tmp_path / "theirs"
    victim.write_bytes(b"theirs")
    if planted == "file":
        at_name.write_bytes(b"theirs")
        victim = at_name
    else:
        at_name.symlink_to(victim)
    with monkeypatch.context() as m:
        if not exclusive:
            real_open = os.open
            m.setattr(os, "open", lambda path, flags, *a, **k: real_open(path, flags & ~os.O_EXCL, *a, **k))
        save_to(monkeypatch, window, target)
    assert victim.read_bytes() == b"theirs" and victim.is_file()
    assert at_name.is_symlink() is (planted == "link") and not target.is_symlink()
    assert sorted(os.listdir(out)) == sorted([target.name, at_name.name])
    assert window.messages[-1] == ("Saved result.tvx", 5000)
    np.testing.assert_array_equal(ws.fio.read_curve_tvx_file(target)["curves"]["ILM"],
                                  window.gCurve_data["curves"]["ILM"])


# ---- through the real window and editor: what a save does to the files around it

@pytest.fixture
def real_window(qtbot, app_context, monkeypatch):
    from ai_edit_support import Env
    from tvx_testing import open_workspace

    w = open_workspace(qtbot, app_context)
    env = Env(w, 3, 20, 8)
    w.saved = env.curves
    yield w
    w.close()


def click_save(monkeypatch, w, path, chosen_filter=TVX):
    monkeypatch.setattr(ws, "QFileDialog", SaveDialog(str(path), chosen_filter))
    w.Stratify.controlPanel.pushButton_save_to_file.click()
    return w.ui.statusbar.currentMessage()


def saved_curves(path, kind):
    if kind == "tvx":
        return ws.fio.read_curve_tvx_file(path)["curves"]
    if kind == "mat":
        return ws.fio.read_mat_file(path)["curve"]["curves"]
    from tarvex.core.tvximage.ext_results import FIELD_CURVE, load_extension_data

    return next(f.payload for f in load_extension_data(path).fields if f.name == FIELD_CURVE)["curves"]


FORMATS = [("result.tvx", TVX, "tvx"), ("result.mat", MAT, "mat"), ("result.tvximage", BUNDLE, "bundle")]


@pytest.mark.parametrize("name, chosen, kind", FORMATS)
def test_save_over_a_link_writes_its_target_and_keeps_the_link(real_window, monkeypatch, tmp_path, name, chosen, kind):
    (tmp_path / "data").mkdir()
    (tmp_path / "shown").mkdir()
    real = tmp_path / "data" / ("kept" + os.path.splitext(name)[1])
    real.write_bytes(b"earlier")
    link = tmp_path / "shown" / name
    link.symlink_to(os.path.join("..", "data", real.name))
    assert click_save(monkeypatch, real_window, link, chosen) == "Saved " + name
    assert link.is_symlink() and os.readlink(link) == os.path.join("..", "data", real.name)
    np.testing.assert_array_equal(saved_curves(real, kind)["ILM"], real_window.saved["ILM"])
    assert os.listdir(tmp_path / "data") == [real.name] and os.listdir(tmp_path / "shown") == [name]


@pytest.mark.parametrize("name, chosen, kind", FORMATS)
@pytest.mark.parametrize("mode", [0o600, 0o640, 0o755])
def test_save_keeps_the_permission_bits_of_the_file_it_replaces(real_window, monkeypatch, tmp_path, name, chosen,
                                                               kind, mode):
    target = tmp_path / name
    target.write_bytes(b"earlier")
    target.chmod(mode)
    assert click_save(monkeypatch, real_window, target, chosen) == "Saved " + name
    assert (target.stat().st_mode & 0o7777) == mode
    np.testing.assert_array_equal(saved_curves(target, kind)["ILM"], real_window.saved["ILM"])


@pytest.mark.parametrize("name, chosen, kind", FORMATS)
@pytest.mark.parametrize("umask, mode", [(0o022, 0o644), (0o027, 0o640), (0o077, 0o600)])
def test_new_file_takes_the_umask(real_window, monkeypatch, tmp_path, name, chosen, kind, umask, mode):
    folder = tmp_path / "out"
    folder.mkdir()
    earlier = os.umask(umask)
    try:
        assert click_save(monkeypatch, real_window, folder / name, chosen) == "Saved " + name
    finally:
        os.umask(earlier)
    assert ((folder / name).stat().st_mode & 0o7777) == mode
    np.testing.assert_array_equal(saved_curves(folder / name, kind)["ILM"], real_window.saved["ILM"])
    assert os.listdir(folder) == [name]


@pytest.mark.parametrize("name, chosen, kind", FORMATS)
@pytest.mark.parametrize("earlier, mode", [(0o600, 0o600), (0o640, 0o640), (None, 0o644)])
def test_the_data_is_never_readable_by_more_than_the_saved_file_allows(real_window, monkeypatch, tmp_path, name,
                                                                        chosen, kind, earlier, mode):
    """Every file the save creates is looked at the moment it is created, and
    the writer's output file the moment the writer gets it: never wider than
    the earlier file (a new file: the umask's mode, here 022)."""
    import tarvex.core.tvximage.ext_results as er

    folder = tmp_path / "out"
    folder.mkdir()
    target = folder / name
    if earlier is not None:
        target.write_bytes(b"earlier")
        target.chmod(earlier)
    created, handed = [], []
    real_open = os.open

    def os_open(path, flags, *args, **kwargs):
        fd = real_open(path, flags, *args, **kwargs)
        if flags & os.O_CREAT and os.path.dirname(os.path.abspath(path)) == str(folder):
            created.append((os.path.basename(path), os.fstat(fd).st_mode & 0o7777))
        return fd

    def handing_over(module, attr):
        writer = getattr(module, attr)

        def look_then_write(path, *args, **kwargs):
            handed.append(os.stat(path).st_mode & 0o7777 if os.path.exists(path) else "missing")
            return writer(path, *args, **kwargs)

        monkeypatch.setattr(module, attr, look_then_write)

    handing_over(ws.fio, "write_curve_tvx_file")
    handing_over(ws.fio, "write_mat_file")
    real_save = er.save_extension_data
    monkeypatch.setattr(er, "save_extension_data", lambda bundle, path, **kw: (
        handed.append(os.stat(path).st_mode & 0o7777 if os.path.exists(path) else "missing"),
        real_save(bundle, path, **kw))[-1])
    monkeypatch.setattr(os, "open", os_open)
    before = os.umask(0o022)
    try:
        assert click_save(monkeypatch, real_window, target, chosen) == "Saved " + name
    finally:
        os.umask(before)
    monkeypatch.undo()
    assert len(handed) == 1 and created, (handed, created)
    assert [m if m == "missing" else oct(m) for m in handed if m == "missing" or m & ~mode] == []
    assert [(n, oct(m)) for n, m in created if m & ~mode] == []
    assert (target.stat().st_mode & 0o7777) == mode and os.listdir(folder) == [name]
    np.testing.assert_array_equal(saved_curves(target, kind)["ILM"], real_window.saved["ILM"])


@pytest.mark.parametrize("name, chosen, kind", FORMATS)
def test_saved_data_reaches_the_disk_before_it_replaces_the_file(real_window, monkeypatch, tmp_path, name, chosen,
                                                                kind):
    target = tmp_path / name
    target.write_bytes(b"earlier")
    events = []
    real_fsync, real_replace = os.fsync, os.replace

    def fsync(fd):
        events.append(("fsync", os.readlink(f"/proc/self/fd/{fd}")))
        real_fsync(fd)

    def replace(src, dst):
        events.append(("replace", os.fspath(dst)))
        real_replace(src, dst)

    monkeypatch.setattr(os, "fsync", fsync)
    monkeypatch.setattr(os, "replace", replace)
    assert click_save(monkeypatch, real_window, target, chosen) == "Saved " + name
    final = events.index(("replace", str(target)))
    temp = events[final - 1]
    assert temp[0] == "fsync" and os.path.dirname(temp[1]) == str(tmp_path) and temp[1] != str(target)
    assert ("fsync", str(tmp_path)) in events[final:]


def test_next_save_removes_stale_temporaries_of_a_killed_save_only(real_window, monkeypatch, tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    hour_and_more = 3700
    host_part = ".tvximage-ab_cd123.part"
    old = {".result.tvx.0123456789ab.part.tvx", ".other.mat.abcdef012345.part.mat",
           ".scan.ti.00000000aaaa.part.ti", host_part,
           os.fsdecode(b".caf\xe9.tvx.0123456789ab.part.tvx")}  # compared as the bytes they are
    kept = {".result.tvx.0123456789ab.part.txt",   # not a suffix a save uses
            "result.tvx.0123456789ab.part.tvx",    # not hidden
            ".result.tvx.part.tvx",                # no token
            ".result.tvx.0123456789AB.part.tvx",   # not a token
            "notes.part",
            os.fsdecode(b"caf\xe9.txt")}
    fresh = ".result.tvx.fedcba987654.part.tvx"    # a save still writing
    for name in old | kept | {fresh}:
        (out / name).write_bytes(b"x")
    (out / ".dir.tvx.0123456789ab.part.tvx").mkdir()
    kept.add(".dir.tvx.0123456789ab.part.tvx")
    for name in old | kept:
        stamp = os.stat(out / name).st_mtime - hour_and_more
        os.utime(out / name, (stamp, stamp))
    assert click_save(monkeypatch, real_window, out / "result.tvx", TVX) == "Saved result.tvx"
    assert set(os.listdir(out)) == kept | {fresh, "result.tvx", host_part}
    # The bundle writer's own leftovers go at its next write.
    assert click_save(monkeypatch, real_window, out / "r.tvximage", BUNDLE) == "Saved r.tvximage"
    assert set(os.listdir(out)) == kept | {fresh, "result.tvx", "r.tvximage"}


def break_writer(monkeypatch, kind, failure):
    """The writer of `kind` raises `failure(path)` for the path it is given."""
    import tarvex.core.tvximage.ext_results as er

    module, attr = {"tvx": (ws.fio, "write_curve_tvx_file"), "mat": (ws.fio, "write_mat_file"),
                    "bundle": (er, "save_extension_data")}[kind]

    def broken(*args, **kwargs):
        raise failure(args[1] if kind == "bundle" else args[0])

    monkeypatch.setattr(module, attr, broken)


@pytest.mark.parametrize("name, chosen, kind", FORMATS)
@pytest.mark.parametrize("stage", ["creating the temporary", "writing", "replacing"])
def test_failure_naming_the_temporary_names_the_users_file(window, monkeypatch, tmp_path, name, chosen, kind,
                                                           stage):
    """An error that names the save's hidden temporary is told naming the
    file the user chose, wherever it arises; the earlier file stays."""
    folder = tmp_path / "out"
    folder.mkdir()
    target = folder / name
    target.write_bytes(b"earlier")
    monkeypatch.setattr(window, "_data_bundle", lambda: real_bundle(window))
    real_open, real_replace = os.open, os.replace

    def os_open(path, flags, *args, **kwargs):
        if is_temporary(path) and os.path.dirname(os.fspath(path)) == str(folder):
            raise io_error(path)
        return real_open(path, flags, *args, **kwargs)

    def replace(src, dst):
        if os.fspath(dst) == str(target):
            raise io_error(src, dst)
        real_replace(src, dst)

    with monkeypatch.context() as m:
        if stage == "creating the temporary":
            m.setattr(os, "open", os_open)
        elif stage == "writing":
            break_writer(m, kind, io_error)
        else:
            m.setattr(os, "replace", replace)
        save_to(monkeypatch, window, target, chosen)
    assert window.messages[-1] == (f"Failed to save data: {IO_ERROR}: {str(target)!r}", 5000)
    assert target.read_bytes() == b"earlier" and os.listdir(folder) == [name]


@pytest.mark.parametrize("name, chosen, kind", FORMATS)
@pytest.mark.parametrize("where", ["beside the file", "in its folder's name", "in its folder's name, writer failing"])
def test_save_among_names_that_are_not_utf8(window, monkeypatch, tmp_path, name, chosen, kind, where):
    """Names the system gives as bytes that are not UTF-8 (a file beside the
    one saved, the folder it is saved in) stop no save and stay as they are;
    a failure is told naming the file."""
    folder = tmp_path / os.fsdecode(b"out\xe9" if "folder" in where else b"out")
    folder.mkdir()
    odd = folder / os.fsdecode(b"caf\xe9.txt")
    odd.write_bytes(b"theirs")
    target = folder / name
    window.oct_data = np.zeros((3, 20, 8), np.uint8)
    if where.endswith("failing"):
        break_writer(monkeypatch, kind, io_error)
        save_to(monkeypatch, window, target, chosen)
        assert window.messages[-1] == (f"Failed to save data: {IO_ERROR}: {str(target)!r}", 5000)
        assert not target.exists()
    else:
        save_to(monkeypatch, window, target, chosen)
        assert window.messages[-1] == ("Saved " + name, 5000)
        np.testing.assert_array_equal(saved_curves(target, kind)["ILM"], window.gCurve_data["curves"]["ILM"])
    assert odd.read_bytes() == b"theirs"
    assert sorted(os.listdir(folder)) == sorted([odd.name] + ([] if where.endswith("failing") else [name]))


# ------------------------------------------------- save, then load it back --

@pytest.mark.parametrize("chosen, suffix", [(TVX, ".tvx"), (MAT, ".mat"), (BUNDLE, ".tvximage")])
def test_saved_curves_load_back_equal(qtbot, app_context, monkeypatch, tmp_path, chosen, suffix):
    """Save from the editor's button, then Load Data of the saved file in the
    segmentation field gives the same curves, gaps included."""
    from tvx_testing import load_data, open_workspace

    w = open_workspace(qtbot, app_context)
    monkeypatch.setattr(w, "updateResolutionDlg", lambda: None)
    scan = tmp_path / "eye.foct"
    ws.fio.write_volume_file(str(scan), np.arange(3 * 20 * 8, dtype=np.uint8).reshape(3, 20, 8))
    assert load_data(qtbot, w, scan) == "Data Loaded"
    curves = w.gCurve_data["curves"]
    rng = np.random.default_rng(4)
    for i, arr in enumerate(curves.values()):
        arr[...] = np.sort(rng.uniform(1, 19, 8)) + i * 0.01
    curves["ILM"][1, 2:5] = np.nan  # a gap in one frame
    curves["RPEBM"][0] = np.nan  # a frame without the boundary
    drawn = {k: a.copy() for k, a in curves.items()}

    monkeypatch.setattr(ws, "QFileDialog", SaveDialog(str(tmp_path / "result"), chosen))
    w.Stratify.controlPanel.pushButton_save_to_file.click()
    saved = tmp_path / ("result" + suffix)
    assert w.ui.statusbar.currentMessage() == f"Saved {saved.name}"

    assert load_data(qtbot, w, scan, seg=saved) == "Data Loaded"
    loaded = w.gCurve_data["curves"]
    assert w.gCurve_data is w.curve_data_dict["None_012"] and loaded is not curves
    assert sorted(loaded) == sorted(drawn)
    for key, arr in drawn.items():
        np.testing.assert_array_equal(loaded[key], arr, err_msg=key)


# ------------------------------------- a file the user may not write ------

# Saves through the real window's Save button, in a process of its own, over
# files of the given modes; prints per case whether a direct write of the
# earlier file was refused, the status, and what was left in its folder.
SAVE_OVER_MODES = r"""
import json, os, sys
from pathlib import Path
from PySide6.QtWidgets import QApplication

app = QApplication([])
import tarvex_ext_durivud_stratify.DurivudStratify as ws
from tarvex.core.app_context import AppContext

folder = Path(sys.argv[1])
w = ws.DurivudStratify(parentWindow=object(), app_context=AppContext(root_path=str(folder)))
while w.Stratify is None:
    app.processEvents()
curves = ws.dp.create_zero_curve_dict(3, 20, 8)
curves["None_012"]["curves"]["ILM"][:] = 4.5
w.curve_data_dict, w.gCurve_data = curves, curves["None_012"]


class Dialog:
    def __init__(self, answer):
        self.answer = answer

    def getSaveFileName(self, *args):
        return self.answer


out = {}
for case in json.loads(sys.argv[2]):
    name, chosen, mode, *folder_mode = case
    place = folder / f"{os.path.splitext(name)[1][1:]}-{mode:o}"
    place.mkdir()
    target = place / name
    target.write_bytes(b"earlier")
    target.chmod(mode)
    if folder_mode:
        place.chmod(folder_mode[0])
    try:
        open(target, "r+b").close()
        direct = "allowed"
    except PermissionError:
        direct = "refused"
    ws.QFileDialog = Dialog((str(target), chosen))
    w.Stratify.controlPanel.pushButton_save_to_file.click()
    out[f"{name} {mode:o}"] = {"direct": direct, "status": w.ui.statusbar.currentMessage(),
                               "kept": target.read_bytes() == b"earlier", "mode": target.stat().st_mode & 0o7777,
                               "files": os.listdir(place), "target": str(target)}
w.close()
print(json.dumps(out))
"""

MODE_CASES = [(name, chosen, mode) for name, chosen, _ in FORMATS for mode in (0o444, 0o644)]


def save_over_modes(folder, prefix, cases=MODE_CASES):
    import json

    from tvx_testing import run_python

    home = folder / "home"
    env = {"TARVEX_HOME": str(home), "HOME": str(home), "QT_QPA_PLATFORM": "offscreen"}
    done = run_python(SAVE_OVER_MODES, args=(folder, json.dumps(cases)), env=env, prefix=prefix)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


def assert_save_does_what_a_direct_write_may(results):
    for case, r in results.items():
        name = case.split()[0]
        if r["direct"] == "allowed":
            assert r["status"] == "Saved " + name, case
            assert not r["kept"] and r["files"] == [name], case
        else:
            # the refusal as a direct write gives it, in every format
            assert r["status"] == f"Failed to save data: [Errno 13] Permission denied: '{r['target']}'", case
            assert r["kept"] and r["files"] == [name], case
        assert r["mode"] == int(case.split()[1], 8), case


def test_save_refuses_a_file_an_ordinary_user_may_not_write(tmp_path):
    """As an ordinary user (no right to override file modes) a read-only file
    stays as it was, in every format, while a writable one is replaced."""
    from tvx_testing import ordinary_user

    results = save_over_modes(tmp_path, ordinary_user())
    assert_save_does_what_a_direct_write_may(results)
    assert {case: r["direct"] for case, r in results.items()} == {
        f"{name} {mode:o}": "refused" if mode == 0o444 else "allowed" for name, _, mode in MODE_CASES}


def test_save_may_replace_what_this_user_may_write(tmp_path):
    """The check is the system's own: whoever may write a read-only file
    (root) saves over it, whoever may not is refused."""
    assert_save_does_what_a_direct_write_may(save_over_modes(tmp_path, ()))


def test_save_refused_by_a_read_only_folder_names_the_users_file(tmp_path):
    """A folder the user may not write into refuses the save's temporary;
    the refusal names the file the user chose, not the hidden temporary."""
    from tvx_testing import ordinary_user

    cases = [(name, chosen, 0o644, 0o555) for name, chosen, _ in FORMATS]
    results = save_over_modes(tmp_path, ordinary_user(), cases)
    assert len(results) == len(FORMATS)
    for case, r in results.items():
        name = case.split()[0]
        assert r["status"] == f"Failed to save data: [Errno 13] Permission denied: '{r['target']}'", case
        assert r["kept"] and r["files"] == [name] and r["mode"] == 0o644, case
