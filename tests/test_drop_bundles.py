"""Dropped result bundles: this extension's catalog as one group load, other
bundles through the field picker."""
import logging

import numpy as np
import pytest

import tarvex.core.tvximage.ext_results as er
import tarvex.utils.loadTvxImageDataDlg as picker_module
import tarvex_ext_durivud_stratify.DurivudStratify as ws
from drop_testing import install_boxes, record_calls, record_status
from tarvex.utils.utilsDataProcessing import DataProcessing as dp


@pytest.fixture
def window(make_window):
    w = make_window()
    record_status(w)
    record_calls(w, "load_droped_file", "_load_tvx_mat_value", "_ask_tvx_mat_data_type")
    return w


def save(path, fields, ext_id=ws.APP_ID):
    er.save_extension_data(er.make_bundle(fields, ext_id=ext_id, modality="OCT"), str(path), ext_id=ext_id)
    return str(path)


def test_own_bundle_becomes_one_group_load(window, tmp_path):
    vol = np.arange(24, dtype=np.uint8).reshape(2, 3, 4)
    curve = dp.create_zero_curve(2, 3, 4)
    path = save(tmp_path / "r.tvximage", [er.BundleField(er.FIELD_OCT, "data", vol),
                                          er.BundleField(er.FIELD_CURVE, "curve", curve)])
    window._load_dropped_bundle(path)
    [(name, (got_path, kind), kw)] = window.calls
    assert (name, got_path, kind) == ("load_droped_file", path, "group")
    group = kw["group_data"]
    np.testing.assert_array_equal(group["oct"], vol)
    assert group["octa"] is None and dp.validate_curve(group["seg"])


def test_curve_only_bundle(window, tmp_path):
    path = save(tmp_path / "c.ti", [er.BundleField(er.FIELD_CURVE, "curve", dp.create_zero_curve(1, 2, 3))])
    window._load_dropped_bundle(path)
    group = window.calls[0][2]["group_data"]
    assert group["oct"] is None and group["octa"] is None and group["seg"]["volume_size"] == (1, 2, 3)


def test_unreadable_bundle(window, tmp_path, monkeypatch, caplog):
    boxes = install_boxes(monkeypatch)
    bad = tmp_path / "bad.tvximage"
    bad.write_text("not a bundle")
    with caplog.at_level(logging.ERROR):
        window._load_dropped_bundle(str(bad))
    [(kind, title, text)] = boxes.shown
    assert (kind, title) == ("critical", "Error") and text.startswith("Failed to read bundle:\n")
    assert f"Failed to read TvxImage bundle {bad}" in caplog.text and window.calls == []


def test_foreign_and_empty_bundles_open_the_picker(window, tmp_path, monkeypatch, caplog):
    picked = []
    monkeypatch.setattr(picker_module, "select_bundle_field",
                        lambda parent, bundle, filename, title: (picked.append((parent, filename, title)), (None, ""))[1])
    path = save(tmp_path / "o.tvximage", [er.BundleField("mask", "label", np.zeros((2, 2, 2)))], ext_id="other-ext")
    with caplog.at_level(logging.INFO):
        window._load_dropped_bundle(path)
    assert f"DurivudStratify: '{path}' was written by 'other-ext', asking which field to load." in caplog.text
    assert picked == [(window, path, "Select Data Field - o.tvximage")]
    assert window.messages == [("No data field selected", 5000)]
    # this catalog, but none of its three fields
    caplog.clear()
    monkeypatch.setattr(er, "shares_oct_layout", lambda bundle, ext: True)
    with caplog.at_level(logging.INFO):
        window._load_dropped_bundle(path)
    assert len(picked) == 2 and "was written by" not in caplog.text


@pytest.mark.parametrize("name, kind, call", [
    ("anything", "curve", ("_load_tvx_mat_value", "seg")),
    ("OCT", "data", ("_load_tvx_mat_value", "oct")),
    ("Octa", "data", ("_load_tvx_mat_value", "octa")),
    ("volume", "data", ("_ask_tvx_mat_data_type", None)),
    ("mask", "label", None),
])
def test_picked_field_routing(window, monkeypatch, name, kind, call):
    boxes = install_boxes(monkeypatch)
    payload = object()
    field = er.BundleField(name, kind, payload)
    monkeypatch.setattr(picker_module, "select_bundle_field", lambda *a, **k: (field, "chosen"))
    window._load_foreign_bundle("/d/x.ti", object())
    if call is None:
        assert window.calls == []
        assert boxes.shown == [("information", "Load Data",
                                "'mask' holds label data, which this extension does not display.")]
    elif call[1] is None:
        assert window.calls == [("_ask_tvx_mat_data_type", ("/d/x.ti", payload), {})]
    else:
        assert window.calls == [(call[0], ("/d/x.ti", payload, call[1]), {})]


def test_window_drop_of_a_bundle_restores_it(qtbot, make_window, tmp_path, monkeypatch):
    """The whole road: save, drop onto the window, background group load."""
    from drop_testing import drop, mime

    w = make_window()
    monkeypatch.setattr(w, "updateResolutionDlg", lambda: None)
    vol = np.arange(24, dtype=np.float32).reshape(2, 3, 4)
    path = save(tmp_path / "r.tvximage", [er.BundleField(er.FIELD_OCT, "data", vol)])
    assert drop(w, mime([path])).isAccepted()
    qtbot.waitUntil(lambda: w.oct_data is not None and w._volume_load_worker is None, timeout=10000)
    np.testing.assert_array_equal(w.oct_data_raw, vol)
