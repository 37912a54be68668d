"""The package's model utility: enciphered model files, model runs, label
volumes turned into curves, volume validation; and the host helpers the AI
run uses."""
import numpy as np
import pytest

from ai_edit_support import tiny_layer_model
from tarvex_ext_durivud_stratify.utils.utils import utils


@pytest.fixture(scope="module")
def model_bytes():
    return tiny_layer_model().SerializeToString()


def test_enciphered_model_round_trip_and_refusals(tmp_path, model_bytes):
    path = tmp_path / "m.enc"
    utils.encipherModel(model_bytes, str(path), key="1234")
    raw = path.read_bytes()
    assert model_bytes[:64] not in raw and len(raw) > len(model_bytes)
    assert utils.loadDLModel(str(path), key="1234") == model_bytes
    with pytest.raises(ValueError, match="wrong key or damaged") as info:
        utils.loadDLModel(str(path), key="1235")
    assert "1235" not in str(info.value)
    damaged = bytearray(raw)
    damaged[-1] ^= 1
    path.write_bytes(bytes(damaged))
    with pytest.raises(ValueError, match="wrong key or damaged"):
        utils.loadDLModel(str(path), key="1234")
    path.write_bytes(model_bytes)
    with pytest.raises(ValueError, match="not an enciphered model file"):
        utils.loadDLModel(str(path), key="1234")
    with pytest.raises(TypeError):
        utils.loadDLModel(str(path), key=1234)
    with pytest.raises(FileNotFoundError):
        utils.loadDLModel(str(tmp_path / "missing.enc"), key="1234")


@pytest.mark.parametrize("channels", [1, 3])
def test_model_run_labels_every_pixel(model_bytes, channels):
    from tarvex.utils.utilsONNXProvider import create_onnx_session

    session = create_onnx_session(model_bytes, device_id=0, prefer_gpu=False)
    crop = np.zeros((5, 37, 9), np.float32)  # neither side a multiple of 32, more frames than a batch
    crop[:, 10:] = 1 / 14
    crop[:, 25:] = 1.0
    labels = utils.runModel(session, crop, input_shape=[None, None, channels])
    expected = np.zeros(crop.shape, np.uint8)
    expected[:, 10:], expected[:, 25:] = 1, 14
    assert labels.dtype == np.uint8
    np.testing.assert_array_equal(labels, expected)


@pytest.mark.parametrize("end", ["finished", "stopped"])
def test_model_call_on_a_thread_stops_as_cancelled_and_leaves_no_stop_handle(qapp, model_bytes, end):
    """The AI worker's model call: a stop (interruption request and
    stopModelRun) ends the runtime's call as a cancellation; any ended call
    leaves nothing behind for a later stop to find."""
    import threading

    import onnxruntime as ort
    from PySide6.QtCore import QThread

    inside, gate = threading.Event(), threading.Event()

    class HeldSession(ort.InferenceSession):
        def run(self, output_names, feed, run_options=None):
            inside.set()
            assert gate.wait(20)
            return super().run(output_names, feed, run_options)

    class ModelThread(QThread):
        outcome = None

        def run(self):
            try:
                self.outcome = utils.runModel(HeldSession(model_bytes), np.zeros((2, 32, 32), np.float32),
                                              input_shape=[None, None, 1])
            except Exception as e:  # noqa: BLE001 - the outcome is what the test reads
                self.outcome = e

    thread = ModelThread()
    thread.start()
    try:
        assert inside.wait(20)
        if end == "stopped":
            thread.requestInterruption()
            assert utils.stopModelRun(thread) is True
    finally:
        gate.set()
        assert thread.wait(20000)
    if end == "stopped":
        assert isinstance(thread.outcome, ValueError) and str(thread.outcome) == "AI segmentation was cancelled"
    else:
        assert isinstance(thread.outcome, np.ndarray) and thread.outcome.shape == (2, 32, 32)
    assert utils.stopModelRun(thread) is False


def test_labels_become_curves_in_whole_volume_rows():
    labels = np.zeros((2, 10, 3), np.uint8)
    labels[:, 4:] = 1
    labels[:, 6:] = 3  # boundaries 2 and 3 start on the same row
    labels[1, :, 2] = 0  # an A-scan without any boundary
    offset = np.arange(6, dtype=float).reshape(2, 3)
    curve, lab, found = utils.generateCurve(labels, "0,1,2", "Left-Right", offset, 7, True, 100)
    c = curve["curves"]
    assert list(c)[:4] == ["PVD", "ILM", "NFLGCL", "GCLIPL"] and len(c) == 14
    # a boundary not found is a gap, not row 0
    np.testing.assert_array_equal(c["PVD"], np.where([[1, 1, 1], [1, 1, 0]], 104 - offset, np.nan))
    np.testing.assert_array_equal(c["ILM"], np.where([[1, 1, 1], [1, 1, 0]], 106 - offset, np.nan))
    np.testing.assert_array_equal(c["NFLGCL"], c["ILM"])
    assert np.isnan(c["GCLIPL"]).all()
    assert curve["flip"] == "LeftRight" and curve["permute"] == "0,1,2" and curve["flatten_baseline"] == 7
    assert found == ["PVD", "ILM", "NFLGCL"] and lab.shape == labels.shape
    flat, *_ = utils.generateCurve(labels, "0,1,2", "None", offset, 7, False, 0)
    assert flat["curves"]["PVD"][0, 0] == 4


def test_boundaries_outside_the_crop_are_gaps():
    # crop rows 90..99 of a volume; one A-scan per case
    labels = np.zeros((1, 10, 4), np.uint8)
    labels[0, 3:, 0] = 2             # PVD and ILM at row 93
    labels[0, :, 1] = 2              # already passed on the first row: above the crop
    labels[0, :6, 2] = 1             # PVD above the crop, ILM at row 96
    labels[0, 6:, 2] = 2
    labels[0, 4:, 3] = 1             # ILM below the crop (never reached)
    curve, _, found = utils.generateCurve(labels, "0,1,2", "None", 0, -1, False, 90)
    c = curve["curves"]
    np.testing.assert_array_equal(c["PVD"][0], [93, np.nan, np.nan, 94])
    np.testing.assert_array_equal(c["ILM"][0], [93, np.nan, 96, np.nan])
    assert found == ["PVD", "ILM"] and np.isnan(c["CHOROID"]).all()


@pytest.mark.parametrize("volume, context, message", [
    (None, None, "OCT volume: no volume"),
    (np.zeros((3, 4)), None, "3-D"),
    (np.zeros((0, 4, 4)), "OCT ROI crop", "OCT ROI crop: empty"),
    (np.full((2, 2, 2), np.nan), None, "NaN"),
    (np.zeros((2, 2, 2), bool), None, "element type"),
])
def test_unusable_volumes_are_refused(volume, context, message):
    with pytest.raises(ValueError, match=message):
        utils.validate_oct_volume(volume, context=context)


def test_usable_volume_passes():
    assert utils.validate_oct_volume(np.zeros((1, 2, 3), np.uint16)) is True
