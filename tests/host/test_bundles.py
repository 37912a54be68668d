import json
import os
import zipfile

import numpy as np
import pytest
from PySide6.QtCore import QTimer
from PySide6.QtWidgets import QApplication, QWidget

from tarvex.core.tvximage.ext_results import (FIELD_CURVE, FIELD_OCT, FIELD_OCTA, BundleField, bundle_field,
                                              ext_id_of, load_extension_data, make_bundle,
                                              save_extension_data, shares_oct_layout)
from tarvex.utils.dataDict import DataDict
from tarvex.utils.loadTvxImageDataDlg import BundleFieldPicker, select_bundle_field
from tarvex.utils.utilsDataProcessing import DataProcessing

APP = "tarvex-ext-retinal-stratify"


def assert_same(a, b):
    """Deep equality that also checks container types, dtypes and shapes."""
    assert type(a) is type(b), (type(a), type(b))
    if isinstance(a, np.ndarray):
        assert a.dtype == b.dtype and a.shape == b.shape
        np.testing.assert_array_equal(a, b)
    elif isinstance(a, dict):
        assert list(a) == list(b)
        for k in a:
            assert_same(a[k], b[k])
    elif isinstance(a, (list, tuple)):
        assert len(a) == len(b)
        for x, y in zip(a, b):
            assert_same(x, y)
    elif isinstance(a, float) and np.isnan(a):
        assert np.isnan(b)
    else:
        assert a == b


def curve_dict():
    d = DataProcessing.create_zero_curve(3, 5, 4)
    d["curves"]["ILM"][1, 2] = np.nan
    d["flatten_offset"] = np.arange(12.0).reshape(3, 4)
    d["extra"] = {"note": "ä", "n": np.int16(7), "f": float("inf"), "t": (1, [2.5, None]), "b": True}
    return d


def test_round_trip_of_oct_catalog(tmp_path):
    oct_vol = np.random.default_rng(1).random((3, 5, 4)).astype(np.float32)
    octa_vol = np.arange(60, dtype=np.uint16).reshape(3, 5, 4)
    curves = curve_dict()
    bundle = make_bundle([BundleField(FIELD_OCT, "data", oct_vol), BundleField(FIELD_OCTA, "data", octa_vol),
                          BundleField(FIELD_CURVE, "curve", dict(curves))], ext_id=APP, modality="OCT")
    path = tmp_path / "r.tvximage"
    save_extension_data(bundle, str(path), ext_id=APP)
    back = load_extension_data(str(path))
    assert ext_id_of(back) == APP and back.modality == "OCT" and shares_oct_layout(back, APP)
    assert back.field_names() == [FIELD_OCT, FIELD_OCTA, FIELD_CURVE]
    assert_same(bundle_field(back, FIELD_OCT).payload, oct_vol)
    assert_same(bundle_field(back, FIELD_OCTA).payload, octa_vol)
    got = bundle_field(back, FIELD_CURVE).payload
    assert_same(got, dict(curves))
    assert isinstance(got["curves"], DataDict)  # the host's curve container comes back as such
    assert bundle_field(back, "label") is None


@pytest.mark.parametrize("mode", [0o600, 0o640])
def test_writing_over_a_link_writes_its_target_with_its_permissions(tmp_path, mode):
    real = tmp_path / "kept.tvximage"
    real.write_bytes(b"earlier")
    real.chmod(mode)
    link = tmp_path / "shown.tvximage"
    link.symlink_to(real.name)
    save_extension_data(make_bundle([BundleField(FIELD_CURVE, "curve", dict(curve_dict()))], ext_id=APP), link)
    assert link.is_symlink() and os.readlink(link) == real.name
    assert (real.stat().st_mode & 0o7777) == mode and load_extension_data(real).field_names() == [FIELD_CURVE]
    assert sorted(os.listdir(tmp_path)) == ["kept.tvximage", "shown.tvximage"]


@pytest.mark.parametrize("earlier, umask, mode", [(0o600, 0o022, 0o600), (0o640, 0o022, 0o640),
                                                   (None, 0o022, 0o644), (None, 0o077, 0o600)])
def test_the_data_is_never_readable_by_more_than_the_saved_file_allows(tmp_path, monkeypatch, earlier, umask,
                                                                        mode):
    """The temporary's mode is looked at the moment it is created and each
    time data has gone into it: over an existing file it is never wider than
    that file's, and a new file gets the umask's mode."""
    import tarvex.core.tvximage.ext_results as er

    path = tmp_path / "scan_seg.tvximage"
    if earlier is not None:
        path.write_bytes(b"earlier")
        path.chmod(earlier)
    seen = []

    def look():
        for part in tmp_path.glob(".tvximage-*.part"):
            st = part.stat()
            if st.st_size:
                seen.append(st.st_mode & 0o7777)

    written = er._Writer.array

    def array(self, arr):
        ref = written(self, arr)
        look()
        return ref

    synced = er._fsync_path

    def fsync_path(p):
        look()
        synced(p)

    real_open = os.open

    def os_open(p, flags, *args, **kwargs):
        fd = real_open(p, flags, *args, **kwargs)
        if flags & os.O_CREAT and os.path.basename(p).startswith(".tvximage-"):
            seen.append(os.fstat(fd).st_mode & 0o7777)
        return fd

    monkeypatch.setattr(os, "open", os_open)
    monkeypatch.setattr(er._Writer, "array", array)
    monkeypatch.setattr(er, "_fsync_path", fsync_path)
    volume = np.arange(4 * 200 * 256, dtype=np.uint32).reshape(4, 200, 256)  # more than a write buffer
    bundle = make_bundle([BundleField(FIELD_OCT, "data", volume)], ext_id=APP)
    before = os.umask(umask)
    try:
        save_extension_data(bundle, path)
    finally:
        os.umask(before)
        monkeypatch.undo()
    assert len(seen) >= 3, "the temporary was never seen created and holding data"
    assert [oct(m) for m in seen if m & ~mode] == []
    assert path.stat().st_mode & 0o7777 == mode
    assert_same(bundle_field(load_extension_data(path), FIELD_OCT).payload, volume)


WRITE_OVER_READ_ONLY = r"""
import json, os, sys
from tarvex.core.tvximage.ext_results import BundleField, make_bundle, save_extension_data

folder = sys.argv[1]
out = {}
for how in ("file", "link"):
    real = os.path.join(folder, how + "-kept.tvximage")
    with open(real, "wb") as fh:
        fh.write(b"earlier")
    os.chmod(real, 0o444)
    path = real
    if how == "link":
        path = os.path.join(folder, "shown.tvximage")
        os.symlink(os.path.basename(real), path)
    bundle = make_bundle([BundleField("curve", "curve", {"curves": {}})], ext_id="x")
    try:
        save_extension_data(bundle, path)
        out[how] = "saved"
    except PermissionError as e:
        out[how] = str(e)
    with open(real, "rb") as fh:
        out[how + " kept"] = fh.read() == b"earlier"
out["files"] = sorted(os.listdir(folder))
print(json.dumps(out))
"""


def test_a_read_only_file_is_refused_as_a_direct_write_would_be(tmp_path):
    """An ordinary user's write over a read-only bundle (or a link to one)
    raises PermissionError and leaves it, with no temporary behind."""
    from tvx_testing import ordinary_user, run_python

    done = run_python(WRITE_OVER_READ_ONLY, args=(tmp_path,), prefix=ordinary_user())
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout.strip().splitlines()[-1])
    for how, shown in (("file", "file-kept.tvximage"), ("link", "shown.tvximage")):
        assert out[how] == f"[Errno 13] Permission denied: '{tmp_path / shown}'", how
        assert out[how + " kept"], how
    assert out["files"] == ["file-kept.tvximage", "link-kept.tvximage", "shown.tvximage"]


def test_missing_fields_are_skipped_and_writer_id_comes_from_caller(tmp_path):
    curves = {"curves": {"ILM": np.ones((2, 3))}}
    bundle = make_bundle([None, None, BundleField(FIELD_CURVE, "curve", curves)], ext_id="writer-a", modality="OCT")
    assert bundle.field_names() == [FIELD_CURVE]
    path = tmp_path / "c.ti"
    save_extension_data(bundle, path, ext_id="writer-b")
    back = load_extension_data(path)
    assert ext_id_of(back) == "writer-b"
    assert shares_oct_layout(back, "any-other-extension")  # the catalog decides, not the writer
    assert bundle_field(back, FIELD_OCT) is None
    with pytest.raises(ValueError):
        make_bundle([None, None, None], ext_id=APP)


@pytest.mark.parametrize("fields, shared", [
    ([BundleField("oct", "data", np.zeros(2))], True),
    ([BundleField("oct", "data", np.zeros(2)), BundleField("labels", "label", np.zeros(2))], False),
    ([BundleField("oct", "curve", {})], False),
    ([BundleField("image", "data", np.zeros(2))], False),
])
def test_layout_test(tmp_path, fields, shared):
    path = tmp_path / "x.tvximg"
    save_extension_data(make_bundle(fields, ext_id="other"), path)
    assert shares_oct_layout(load_extension_data(path), APP) is shared


def test_file_holds_no_pickles_and_bad_files_are_refused(tmp_path):
    obj = np.array([object()], dtype=object)
    with pytest.raises(TypeError):
        save_extension_data(make_bundle([BundleField("oct", "data", obj)], ext_id=APP), tmp_path / "o.tvximage")
    assert not [p for p in os.listdir(tmp_path) if p.endswith(".part")]  # no half-written leftovers

    path = tmp_path / "ok.tvximage"
    save_extension_data(make_bundle([BundleField("oct", "data", np.ones((2, 2)))], ext_id=APP), path)
    with zipfile.ZipFile(path) as zf:
        manifest = json.loads(zf.read("manifest.json"))
        assert manifest["ext_id"] == APP
        assert all(n == "manifest.json" or n.endswith(".npy") for n in zf.namelist())

    (tmp_path / "text.tvximage").write_text("not a bundle")
    with pytest.raises(ValueError):
        load_extension_data(tmp_path / "text.tvximage")
    with zipfile.ZipFile(tmp_path / "other.tvximage", "w") as zf:
        zf.writestr("manifest.json", json.dumps({"format": "something-else"}))
    with pytest.raises(ValueError):
        load_extension_data(tmp_path / "other.tvximage")
    # an array member rewritten as a pickle is refused, not run
    pickled = tmp_path / "pickled.tvximage"
    with zipfile.ZipFile(path) as src, zipfile.ZipFile(pickled, "w") as dst:
        for name in src.namelist():
            data = src.read(name)
            if name.endswith(".npy"):
                import io
                buf = io.BytesIO()
                np.save(buf, obj, allow_pickle=True)
                data = buf.getvalue()
            dst.writestr(name, data)
    with pytest.raises(ValueError):
        load_extension_data(pickled)


def test_field_picker_returns_chosen_field_or_nothing(qtbot):
    bundle = make_bundle([BundleField("oct", "data", np.zeros((2, 3))),
                          BundleField("seg", "label", np.zeros((2, 3), dtype=np.uint8))], ext_id="other")
    parent = QWidget()
    qtbot.addWidget(parent)

    def answer(accept, row=1):
        def act():
            dlg = next(w for w in QApplication.topLevelWidgets() if isinstance(w, BundleFieldPicker) and w.isVisible())
            dlg.listWidget.setCurrentRow(row)
            dlg.accept() if accept else dlg.reject()
        QTimer.singleShot(0, act)

    answer(True)
    field, text = select_bundle_field(parent, bundle, filename="/x/b.tvximage", title="Select Data Field - b.tvximage")
    assert field is bundle.fields[1] and "seg" in text
    answer(False)
    assert select_bundle_field(parent, bundle, filename="/x/b.tvximage") == (None, "")


def test_field_picker_deleted_with_its_parent_answers_nothing(qtbot):
    import shiboken6

    bundle = make_bundle([BundleField("oct", "data", np.zeros((2, 3)))], ext_id="other")
    parent = QWidget()
    parent.show()

    def delete_the_parent():
        if not any(isinstance(w, BundleFieldPicker) and w.isVisible() for w in QApplication.topLevelWidgets()):
            QTimer.singleShot(5, delete_the_parent)
            return
        shiboken6.delete(parent)

    QTimer.singleShot(0, delete_the_parent)
    assert select_bundle_field(parent, bundle, filename="/x/b.tvximage") == (None, "")
