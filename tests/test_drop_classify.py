"""What a dropped file holds, from its name, and the data type question."""
import logging
import os

import pytest

import tarvex_ext_durivud_stratify.DurivudStratify as ws
from drop_testing import install_boxes

W = ws.DurivudStratify


@pytest.fixture
def window(make_window):
    return make_window()


@pytest.mark.parametrize("path, volume, image, generic", [
    ("a/SCAN.FOCT", True, False, "oct"),
    ("x.dcm", True, True, "oct"),
    ("x.TIF", True, True, "oct"),
    ("x.ssada", True, False, "octa"),
    ("x.octa", True, False, "octa"),
    ("x.img", True, False, None),
    ("x.png", False, True, None),
    ("x.mat", False, False, None),
    ("curves.json", False, False, "seg"),
    ("x.ti", False, False, None),
    ("archive.tar.gz", False, False, None),
    (".png", False, False, None),
    ("dir.tif/noext", False, False, None),
])
def test_extension_tables(path, volume, image, generic):
    assert W._is_volume_capable_file(path) is volume
    assert W._is_image_file(path) is image
    assert W._generic_file_data_type(path) == generic


def test_patterns_longest_first_then_kind_order(window):
    window.oct_file_extensions = ["oct.tiff", ".dcm", ""]
    window.octa_file_extensions = ["angio_oct.tiff", ".dcm", " .x"]
    window.seg_file_extensions = [".json", ".ti"]
    cases = {
        "eye1_angio_oct.tiff": "octa", "EYE1_OCT.TIFF": "oct", "myoct.tiff": "oct", "x.dcm": "oct",
        "a/b .x": "octa", "a/b.x": "oct",  # the empty OCT pattern claims what nothing else does
        "c.ti": "seg", "c.json": "seg",
    }
    for path, kind in cases.items():
        assert window._categorize_dropped_file(path) == kind, path
    window.oct_file_extensions, window.octa_file_extensions = [".foct"], []
    assert window._categorize_dropped_file("scan.img") is None
    assert window._dropped_file_data_type("scan.dcm") == "oct"  # by extension
    assert window._dropped_file_data_type("scan.img") is None
    assert window._dropped_file_data_type("b.ti") == "seg"  # bundles are in the segmentation list


def test_natural_sort_key():
    names = ["dir/frame10.png", "b.png", "z/frame2.png", "2b.png"]
    assert sorted(names, key=W._natural_sort_key) == ["2b.png", "b.png", "z/frame2.png", "dir/frame10.png"]
    assert W._natural_sort_key("a/Img01.png") == W._natural_sort_key("img1.png") == [(1, "img"), (0, 1), (1, ".png")]


def test_folder_scan(window, tmp_path, caplog):
    (tmp_path / "sub").mkdir()
    for name in ("frame2.png", "notes.txt", "sub/x.JSON", "sub/y.foct", "b.tvximage"):
        (tmp_path / name).write_text("")
    found = window._scan_directory_for_files(str(tmp_path))
    assert sorted(found) == sorted(str(tmp_path / n) for n in ("frame2.png", "b.tvximage", "sub/x.JSON", "sub/y.foct"))
    # a folder's own files come before those of its sub-folders
    assert found.index(str(tmp_path / "frame2.png")) < found.index(os.path.join(str(tmp_path), "sub", "y.foct"))
    assert window._scan_directory_for_files(str(tmp_path / "missing")) == []
    window.seg_file_extensions = window.seg_file_extensions + [""]
    assert len(window._scan_directory_for_files(str(tmp_path))) == 5
    window.seg_file_extensions = [None]  # a broken list: logged, the files found so far
    with caplog.at_level(logging.ERROR):
        assert window._scan_directory_for_files(str(tmp_path)) == []
    assert "Error scanning directory" in caplog.text


def test_load_from_folder_only_logs(caplog):
    with caplog.at_level(logging.INFO):
        assert W.loadDataFromFolder("/data") is None
    assert "Loading Data from Folder /data" in caplog.text


def test_question_box(window, monkeypatch):
    boxes = install_boxes(monkeypatch, ["default", "OCTA", "Cancel", None, "Seg"])
    assert window._prompt_volume_load_type("a.dcm", suggested="octa", reason="") == "octa"
    box = boxes.made[0]
    assert box.parent is window and box.title == "Select Data Type" and box.icon == boxes.Icon.Question
    assert box.text == "Select how to load this volume.\n\nLoad 'a.dcm' as:"
    assert [(b.text, b.role) for b in box.buttons] == [
        ("OCT", boxes.ButtonRole.AcceptRole), ("OCTA", boxes.ButtonRole.AcceptRole),
        ("Seg", boxes.ButtonRole.AcceptRole), ("Cancel", boxes.ButtonRole.RejectRole)]
    window.oct_data = object()
    assert window._prompt_volume_load_type("eye_01.dcm", suggested="bogus") == "octa"
    assert boxes.made[1].text == "OCT data is already loaded.\n\nLoad 'eye_01.dcm' as:"
    assert boxes.made[1].default.text == "OCT"
    assert window._prompt_volume_load_type("x", reason="Why.") is None
    assert boxes.made[2].text.startswith("Why.\n\n")
    assert window._prompt_volume_load_type("x") is None  # Escape
    assert window._prompt_volume_load_type("x", suggested="seg") == "seg"
    with pytest.raises(TypeError):
        window._prompt_volume_load_type(None)


@pytest.mark.parametrize("path, oct_loaded, asked", [
    ("curves.json", True, None),
    ("/d/angio.dcm", True, ("angio.dcm", "OCTA", "")),
    ("/d/scan.ssada", True, ("scan.ssada", "OCTA", "")),
    ("/d/scan.img", True, ("scan.img", "OCT", "")),
    ("/d/retina_seg.tif", True, ("retina_seg.tif", "Seg", "")),
    ("/d/retina_seg.tif", False, None),
    ("/d/scan.img", False, ("scan.img", "OCT", "Could not determine the data type from the file name.")),
    ("/d/photo.png", True, ("photo.png", "OCT", "Could not determine the data type from the file name.")),
    ("/d/scan.foct", False, None),
    ("/d/scan.ssada", False, None),
])
def test_resolve_rule(window, monkeypatch, path, oct_loaded, asked):
    window.oct_file_extensions = [".foct", ".dcm"]
    window.octa_file_extensions = [".ssada", ".dcm", "angio.dcm"]
    window.seg_file_extensions = [".json", "_seg.tif"]
    if oct_loaded:
        window.oct_data = object()
    boxes = install_boxes(monkeypatch, ["default"])
    got = window._resolve_dropped_file_type(path)
    if asked is None:
        assert not boxes.made
        assert got == {"curves.json": "seg", "retina_seg.tif": "seg", "scan.foct": "oct",
                       "scan.ssada": "octa"}[os.path.basename(path)]
    else:
        [box] = boxes.made
        name, default, reason = asked
        assert box.default.text == default and got == default.lower()
        assert box.text.endswith(f"\n\nLoad '{name}' as:")
        if reason:
            assert box.text.startswith(reason)
        else:
            assert box.text.startswith("OCT data is already loaded.")
