"""Host file readers and writers.

Host data files (.tvx) are gzip-compressed JSON; arrays are stored as
base64 of their raw bytes with dtype and shape, so reading never runs code.
"""
from __future__ import annotations

import base64
import gzip
import json
import os
from collections.abc import Mapping

import numpy as np

_TAG = "__tvx__"
_FORMAT = "tvx-json-1"


def _encode(value):
    if isinstance(value, Mapping):
        out = {}
        for k, v in value.items():
            if not isinstance(k, str):
                raise TypeError(f"data file keys must be text, got {type(k).__name__}")
            out[k] = _encode(v)
        return out
    if isinstance(value, np.ndarray):
        if value.dtype.hasobject or value.dtype.fields is not None:
            raise TypeError(f"cannot store arrays of dtype {value.dtype}")
        arr = np.ascontiguousarray(value)
        return {_TAG: "ndarray", "dtype": arr.dtype.str, "shape": list(arr.shape),
                "data": base64.b64encode(arr.tobytes()).decode("ascii")}
    if isinstance(value, (list, tuple)):
        return [_encode(v) for v in value]
    if isinstance(value, np.generic):
        return _encode(value.item())
    if isinstance(value, float) and not np.isfinite(value):
        return {_TAG: "float", "value": repr(value)}
    if isinstance(value, complex):
        return {_TAG: "complex", "value": [value.real, value.imag]}
    if isinstance(value, bytes):
        return {_TAG: "bytes", "data": base64.b64encode(value).decode("ascii")}
    if value is None or isinstance(value, (bool, int, float, str)):
        return value
    raise TypeError(f"cannot store values of type {type(value).__name__}")


def _decode(value):
    if isinstance(value, dict):
        tag = value.get(_TAG)
        if tag == "ndarray":
            raw = base64.b64decode(value["data"])
            return np.frombuffer(raw, dtype=np.dtype(value["dtype"])).reshape(value["shape"]).copy()
        if tag == "float":
            return float(value["value"])
        if tag == "complex":
            return complex(*value["value"])
        if tag == "bytes":
            return base64.b64decode(value["data"])
        return {k: _decode(v) for k, v in value.items()}
    if isinstance(value, list):
        return [_decode(v) for v in value]
    return value


class FileIO:
    """Readers return plain dicts, lists, numbers, text and numpy arrays."""

    # ---- host data files (.tvx)
    @staticmethod
    def write_tvx_file(path, data, compression: str | None = "gzip") -> None:
        payload = json.dumps({"format": _FORMAT, "data": _encode(data)}, allow_nan=False).encode("utf-8")
        if compression not in (None, "gzip"):
            raise ValueError(f"unsupported compression {compression!r}")
        opener = gzip.open if compression == "gzip" else open
        with opener(os.fspath(path), "wb") as fh:
            fh.write(payload)

    @staticmethod
    def read_tvx_file(path):
        with open(os.fspath(path), "rb") as fh:
            raw = fh.read()
        if raw[:2] == b"\x1f\x8b":
            raw = gzip.decompress(raw)
        try:
            doc = json.loads(raw.decode("utf-8"))
        except (UnicodeDecodeError, ValueError) as exc:
            raise ValueError(f"{path}: not a Tarvex data file") from exc
        if not isinstance(doc, dict) or doc.get("format") != _FORMAT:
            raise ValueError(f"{path}: not a Tarvex data file")
        return _decode(doc.get("data"))

    @staticmethod
    def write_curve_tvx_file(path, data, compression: str | None = "gzip") -> None:
        FileIO.write_tvx_file(path, data, compression=compression)

    @staticmethod
    def read_curve_tvx_file(path):
        data = FileIO.read_tvx_file(path)
        if isinstance(data, Mapping) and "curves" not in data and isinstance(data.get("curve"), Mapping):
            data = data["curve"]
        return data

    # ---- MATLAB files
    @staticmethod
    def write_mat_file(path, data: Mapping) -> None:
        from scipy.io import savemat
        if not isinstance(data, Mapping):
            raise TypeError("a MATLAB file holds a mapping of variables")
        savemat(os.fspath(path), _to_mat(data), do_compression=True, long_field_names=True)

    @staticmethod
    def read_mat_file(path, variable_names=None, progress_callback=None) -> dict:
        """Variables of a MATLAB file; structs become dicts, singleton axes are squeezed."""
        from scipy.io import loadmat
        if progress_callback is not None:
            progress_callback(0)
        names = list(variable_names) if variable_names is not None else None
        raw = loadmat(os.fspath(path), variable_names=names, simplify_cells=True)
        data = {k: v for k, v in raw.items() if not k.startswith("__")}
        if progress_callback is not None:
            progress_callback(100)
        return data

    # ---- image stacks
    @staticmethod
    def read_tiff_stack(path) -> np.ndarray:
        """A TIFF file as (frames, rows, cols[, channels])."""
        import tifffile
        arr = np.asarray(tifffile.imread(os.fspath(path)))
        if arr.ndim == 2:
            arr = arr[np.newaxis]
        return arr


def _to_mat(value):
    # savemat stores None badly and refuses numpy scalars in nested dicts on some versions
    if isinstance(value, Mapping):
        return {str(k): _to_mat(v) for k, v in value.items()}
    if value is None:
        return np.zeros((0, 0))
    if isinstance(value, tuple):
        return np.asarray(value)
    if isinstance(value, list):
        try:
            return np.asarray(value)
        except ValueError:
            return [_to_mat(v) for v in value]
    return value
