"""Host file readers and writers.

Host data files (.tvx) are gzip-compressed JSON; arrays are stored as
base64 of their raw bytes with dtype and shape, so reading never runs code.

Volume files (.foct/.oct, .ioct, .ssada, .octa, .img) share one binary
layout, all little-endian:

    offset  size  field
    0       4     magic: b"FOCT" (.foct, .oct), b"IOCT" (.ioct),
                  b"SSAD" (.ssada), b"OCTA" (.octa), b"IMG0" (.img)
    4       2     version, 1
    6       2     sample type: 1 uint8, 2 uint16, 3 float32, 4 float64
    8       4     frames   (uint32)
    12      4     rows     (uint32, depth)
    16      4     columns  (uint32, A-scans)
    20      ...   frames*rows*columns samples, C order (frame, row, column)

Curve files (.json) hold {"format": "tvx-curve-json-1", "curves": {key:
rows of numbers, null for NaN}, "volume_size", "permute", "flip",
"flatten_offset", "flatten_baseline"}. DICOM curve files carry the same
JSON text in the private element (0011,1010) of creator "TARVEX CURVES".
"""
from __future__ import annotations

import base64
import gzip
import json
import os
from collections.abc import Mapping

import numpy as np

from tarvex.utils.dataDict import DataDict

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
        """Variables of a MATLAB file; structs become dicts, singleton axes are squeezed.
        MATLAB 7.3 files (HDF5 inside) give the same values as a 7.2 file would."""
        from scipy.io import loadmat
        if progress_callback is not None:
            progress_callback(0)
        names = list(variable_names) if variable_names is not None else None
        if _is_mat73(path):
            data = _read_mat73(path, names)
        else:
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


# ---- volume files
_VOLUME_MAGIC = {".foct": b"FOCT", ".oct": b"FOCT", ".ioct": b"IOCT", ".ssada": b"SSAD", ".octa": b"OCTA",
                 ".img": b"IMG0"}
_SAMPLE_TYPES = {1: np.dtype("<u1"), 2: np.dtype("<u2"), 3: np.dtype("<f4"), 4: np.dtype("<f8")}
_HEADER = np.dtype([("magic", "S4"), ("version", "<u2"), ("type", "<u2"), ("shape", "<u4", (3,))])
_CHUNK_BYTES = 16 << 20


def _report(progress_callback, value, text):
    if progress_callback is not None:
        progress_callback(int(value), text)


def write_volume_file(path, volume, magic: bytes | None = None) -> None:
    """Writes a 3-D volume in the layout above; the magic follows the suffix."""
    path = os.fspath(path)
    if magic is None:
        magic = _VOLUME_MAGIC[os.path.splitext(path)[1].lower()]
    vol = np.asarray(volume)
    if vol.ndim != 3:
        raise ValueError(f"a volume file holds a 3-D array, got shape {vol.shape}")
    code = next((c for c, dt in _SAMPLE_TYPES.items() if dt == vol.dtype.newbyteorder("<")), None)
    if code is None:
        raise TypeError(f"volume files hold uint8, uint16, float32 or float64 samples, not {vol.dtype}")
    header = np.zeros((), dtype=_HEADER)
    header["magic"], header["version"], header["type"], header["shape"] = magic, 1, code, vol.shape
    with open(path, "wb") as fh:
        fh.write(header.tobytes())
        fh.write(np.ascontiguousarray(vol, dtype=_SAMPLE_TYPES[code]).tobytes())


def read_volume_file(path, magic: bytes, progress_callback=None) -> np.ndarray:
    """Reads a volume file whose magic must be `magic`; raises ValueError on a damaged file."""
    path = os.fspath(path)
    name = os.path.basename(path)
    with open(path, "rb") as fh:
        raw = fh.read(_HEADER.itemsize)
        if len(raw) < _HEADER.itemsize:
            raise ValueError(f"{name}: file too short for a volume header")
        header = np.frombuffer(raw, dtype=_HEADER)[0]
        if bytes(header["magic"]) != magic:
            raise ValueError(f"{name}: not a {magic.decode()} volume file")
        if int(header["version"]) != 1:
            raise ValueError(f"{name}: unsupported volume file version {int(header['version'])}")
        dtype = _SAMPLE_TYPES.get(int(header["type"]))
        if dtype is None:
            raise ValueError(f"{name}: unknown sample type {int(header['type'])}")
        shape = tuple(int(v) for v in header["shape"])
        size = int(np.prod(shape, dtype=np.int64)) * dtype.itemsize
        if os.fstat(fh.fileno()).st_size - _HEADER.itemsize != size:
            raise ValueError(f"{name}: data size does not match the header shape {shape}")
        out = np.empty(shape, dtype=dtype.newbyteorder("="))
        view = memoryview(out.reshape(-1).view(np.uint8))
        done = 0
        _report(progress_callback, 0, f"Reading {name}")
        while done < size:
            n = fh.readinto(view[done:done + _CHUNK_BYTES])
            if not n:
                raise ValueError(f"{name}: unexpected end of file")
            done += n
            _report(progress_callback, 100 * done / size, f"Reading {name}")
    if dtype.byteorder not in ("=", "|") and not np.little_endian:  # pragma: no cover - big-endian hosts
        out.byteswap(inplace=True)
    return out


# ---- curve files
_CURVE_FORMAT = "tvx-curve-json-1"
_DICOM_CREATOR = "TARVEX CURVES"


def _curve_to_json(curve) -> str:
    def rows(arr):
        arr = np.asarray(arr, dtype=np.float64)
        return [[v if np.isfinite(v) else None for v in row] for row in arr.tolist()]

    offset = curve.get("flatten_offset", 0)
    doc = {"format": _CURVE_FORMAT,
           "curves": {str(k): rows(v) for k, v in curve["curves"].items()},
           "volume_size": None if curve.get("volume_size") is None else [int(v) for v in curve["volume_size"]],
           "permute": curve.get("permute", "0,1,2"), "flip": curve.get("flip", "None"),
           "flatten_offset": np.asarray(offset).tolist(),
           "flatten_baseline": int(curve.get("flatten_baseline", -1))}
    return json.dumps(doc, allow_nan=False)


def _curve_from_json(text: str, name: str) -> DataDict:
    try:
        doc = json.loads(text)
    except ValueError as exc:
        raise ValueError(f"{name}: not a curve file") from exc
    if not isinstance(doc, dict) or not isinstance(doc.get("curves"), dict):
        raise ValueError(f"{name}: not a curve file")
    curves = DataDict({k: np.array([[np.nan if v is None else v for v in row] for row in rows], dtype=np.float64)
                       .reshape(len(rows), -1) for k, rows in doc["curves"].items()})
    size = doc.get("volume_size")
    offset = doc.get("flatten_offset", 0)
    return DataDict({"curves": curves, "volume_size": None if size is None else tuple(int(v) for v in size),
                     "permute": doc.get("permute", "0,1,2"), "flip": doc.get("flip", "None"),
                     "flatten_offset": np.asarray(offset, dtype=np.float64) if isinstance(offset, list) else offset,
                     "flatten_baseline": doc.get("flatten_baseline", -1)})


_OCT_MAT_KEYS = ("oct", "imgMat", "imageMat", "oct_data", "octdata", "volume")
_OCTA_MAT_KEYS = ("octa", "octaMat", "imageMatAg", "octa_data", "octadata", "volume")


def _add_volume_readers():
    def reader(magic):
        def read(path, progress_callback=None):
            return read_volume_file(path, magic, progress_callback=progress_callback)
        return staticmethod(read)

    FileIO.read_foct_file = reader(b"FOCT")
    FileIO.read_ioct_file = reader(b"IOCT")
    FileIO.read_ssada_file = reader(b"SSAD")
    FileIO.read_octa_file = reader(b"OCTA")
    FileIO.read_img_file = reader(b"IMG0")
    FileIO.write_volume_file = staticmethod(write_volume_file)


class _FileIOMore:
    """Readers mixed into FileIO below (kept apart for readability)."""

    # ---- MATLAB volumes and curves
    @staticmethod
    def _is_volume(value) -> bool:
        return isinstance(value, np.ndarray) and value.ndim == 3 and np.issubdtype(value.dtype, np.number)

    @staticmethod
    def mat_volume_from_dict(data, keys, progress_callback=None, label="OCT"):
        """The first 3-D numeric array under one of `keys`, else None."""
        if not isinstance(data, Mapping):
            return None
        for key in keys:
            value = data.get(key)
            if FileIO._is_volume(value):
                _report(progress_callback, 100, f"{label} volume found in '{key}'")
                return value
        return None

    @staticmethod
    def _read_mat_volume(path, keys, label, progress_callback=None):
        data = FileIO.read_mat_file(path)
        vol = FileIO.mat_volume_from_dict(data, keys, progress_callback, label=label)
        if vol is None:
            # a file holding exactly one volume needs no agreed name
            found = [v for v in data.values() if FileIO._is_volume(v)]
            vol = found[0] if len(found) == 1 else None
        return vol

    @staticmethod
    def read_mat_oct_file(path, progress_callback=None):
        return FileIO._read_mat_volume(path, _OCT_MAT_KEYS, "OCT", progress_callback)

    @staticmethod
    def read_mat_octa_file(path, progress_callback=None):
        return FileIO._read_mat_volume(path, _OCTA_MAT_KEYS, "OCTA", progress_callback)

    @staticmethod
    def read_curve_mat_file(path, progress_callback=None):
        """Legacy MATLAB curves: one variable per boundary key (frames x A-scans)."""
        from tarvex.utils.utilsDataProcessing import CURVE_KEYS
        data = FileIO.read_mat_file(path, progress_callback=progress_callback)
        curves = DataDict({k: np.asarray(data[k], dtype=np.float64) for k in CURVE_KEYS
                           if isinstance(data.get(k), np.ndarray) and np.asarray(data[k]).ndim == 2})
        if not curves:
            return None
        size = data.get("volume_size")
        return DataDict({"curves": curves,
                         "volume_size": None if size is None else tuple(int(v) for v in np.ravel(size)),
                         "permute": str(data.get("permute", "0,1,2")), "flip": str(data.get("flip", "None")),
                         "flatten_offset": 0, "flatten_baseline": -1})

    # ---- curve JSON and DICOM
    @staticmethod
    def read_curve_json_file(path):
        path = os.fspath(path)
        with open(path, encoding="utf-8") as fh:
            return _curve_from_json(fh.read(), os.path.basename(path))

    @staticmethod
    def write_curve_json_file(path, curve) -> None:
        with open(os.fspath(path), "w", encoding="utf-8") as fh:
            fh.write(_curve_to_json(curve))

    @staticmethod
    def read_curve_dicom_file(path):
        import pydicom
        path = os.fspath(path)
        ds = pydicom.dcmread(path)
        try:
            block = ds.private_block(0x0011, _DICOM_CREATOR)
            text = block[0x10].value
        except KeyError:
            raise ValueError(f"{os.path.basename(path)}: no curve data in this DICOM file") from None
        if isinstance(text, bytes):
            text = text.decode("utf-8")
        return _curve_from_json(text, os.path.basename(path))

    @staticmethod
    def write_curve_dicom_file(path, curve) -> None:
        ds = _new_dicom_dataset()
        block = ds.private_block(0x0011, _DICOM_CREATOR, create=True)
        block.add_new(0x10, "UT", _curve_to_json(curve))
        ds.save_as(os.fspath(path), enforce_file_format=True)

    # ---- DICOM volumes
    @staticmethod
    def read_dicom_file(path, as_uint8=True, color_mode=None):
        """Pixel data as (rows, cols) or (frames, rows, cols), colour data with a
        last axis of samples; "gray" turns colour into BT.601 luma. With as_uint8
        the values are scaled from their minimum..maximum onto 0..255 (8-bit
        data is kept as it is)."""
        import pydicom
        ds = pydicom.dcmread(os.fspath(path))
        if "PixelData" not in ds:
            return None
        arr = np.asarray(ds.pixel_array)
        if color_mode == "gray" and int(ds.get("SamplesPerPixel", 1)) > 1 and arr.shape[-1] in (3, 4):
            rgb = arr[..., :3].astype(np.float64)
            luma = 0.299 * rgb[..., 0] + 0.587 * rgb[..., 1] + 0.114 * rgb[..., 2]
            arr = np.rint(luma).astype(arr.dtype) if arr.dtype.kind in "iu" else luma.astype(arr.dtype)
        if as_uint8 and arr.dtype != np.uint8:
            data = arr.astype(np.float64)
            lo, hi = float(np.nanmin(data)), float(np.nanmax(data))
            scale = 255.0 / (hi - lo) if hi > lo else 0.0
            arr = np.clip(np.rint((data - lo) * scale), 0, 255).astype(np.uint8)
        return arr

    @staticmethod
    def write_dicom_file(path, volume) -> None:
        """An uncompressed monochrome DICOM of a 2-D image or 3-D stack (uint8 or uint16)."""
        vol = np.asarray(volume)
        if vol.dtype not in (np.uint8, np.uint16) or vol.ndim not in (2, 3):
            raise TypeError("DICOM volumes are 2-D or 3-D uint8 or uint16 arrays")
        ds = _new_dicom_dataset()
        ds.Rows, ds.Columns = vol.shape[-2:]
        if vol.ndim == 3:
            ds.NumberOfFrames = vol.shape[0]
        ds.SamplesPerPixel = 1
        ds.PhotometricInterpretation = "MONOCHROME2"
        ds.BitsAllocated = ds.BitsStored = vol.dtype.itemsize * 8
        ds.HighBit = ds.BitsStored - 1
        ds.PixelRepresentation = 0
        ds.PixelData = np.ascontiguousarray(vol, dtype=vol.dtype.newbyteorder("<")).tobytes()
        ds.save_as(os.fspath(path), enforce_file_format=True)

    # ---- images
    @staticmethod
    def read_stack_image_file(path, progress_callback=None):
        """A TIFF stack: (image, colour map or None, description text)."""
        import tifffile
        path = os.fspath(path)
        _report(progress_callback, 0, f"Reading {os.path.basename(path)}")
        with tifffile.TiffFile(path) as tif:
            image = tif.asarray()
            page = tif.pages[0]
            cmap = getattr(page, "colormap", None)
            description = getattr(page, "description", "") or ""
        _report(progress_callback, 100, f"Reading {os.path.basename(path)}")
        return image, cmap, description

    @staticmethod
    def write_tiff_stack(path, volume) -> None:
        import tifffile
        tifffile.imwrite(os.fspath(path), np.asarray(volume))

    @staticmethod
    def read_image_file(path, color_mode="gray"):
        """One image as an array; "gray" turns colour into BT.601 luma."""
        path = os.fspath(path)
        ext = os.path.splitext(path)[1].lower()
        if ext in (".tif", ".tiff"):
            import tifffile
            img = np.asarray(tifffile.imread(path))
        elif ext == ".dcm":
            img = FileIO.read_dicom_file(path, as_uint8=True, color_mode=color_mode)
        else:
            from PySide6.QtGui import QImage
            q = QImage(path)
            if q.isNull():
                raise ValueError(f"{os.path.basename(path)}: not a readable image")
            q = q.convertToFormat(QImage.Format.Format_RGBA8888)
            img = np.frombuffer(q.constBits(), dtype=np.uint8).reshape(q.height(), q.bytesPerLine())
            img = img[:, :q.width() * 4].reshape(q.height(), q.width(), 4)[..., :3].copy()
        if color_mode == "gray" and img is not None and img.ndim == 3 and img.shape[-1] in (3, 4):
            rgb = img[..., :3].astype(np.float32)
            img = (0.299 * rgb[..., 0] + 0.587 * rgb[..., 1] + 0.114 * rgb[..., 2]).astype(img.dtype)
        return img


def _new_dicom_dataset():
    from pydicom.dataset import FileDataset, FileMetaDataset
    from pydicom.uid import ExplicitVRLittleEndian, SecondaryCaptureImageStorage, generate_uid
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = SecondaryCaptureImageStorage
    meta.MediaStorageSOPInstanceUID = generate_uid()
    meta.TransferSyntaxUID = ExplicitVRLittleEndian
    ds = FileDataset(None, {}, file_meta=meta, preamble=b"\0" * 128)
    ds.SOPClassUID = meta.MediaStorageSOPClassUID
    ds.SOPInstanceUID = meta.MediaStorageSOPInstanceUID
    ds.Modality = "OT"
    return ds


for _name, _value in vars(_FileIOMore).items():
    if not _name.startswith("__"):
        setattr(FileIO, _name, _value)
_add_volume_readers()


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


class _FileIOSelected:
    """Selective MATLAB reads: only the named variables are decoded."""

    @staticmethod
    def _mat_load_selected(path, names, progress=None) -> dict:
        """The variables of `names` that the file holds, as scipy gives them
        (structures unconverted); empty when it holds none of them."""
        from scipy.io import loadmat, whosmat
        path = os.fspath(path)
        if _is_mat73(path):
            with _open_mat73(path) as f:
                present = _mat73_names(f)
                wanted = [n for n in names if n in present]
                if not wanted:
                    return {}
                _report(progress, 10, f"Reading {', '.join(wanted)}")
                return {n: _mat73_value(f, f[n]) for n in wanted}
        present = {name for name, _shape, _cls in whosmat(path)}
        wanted = [n for n in names if n in present]
        if not wanted:
            return {}
        _report(progress, 10, f"Reading {', '.join(wanted)}")
        raw = loadmat(path, variable_names=wanted, squeeze_me=True, struct_as_record=False)
        return {k: raw[k] for k in wanted if k in raw}

    @staticmethod
    def _convert_matlab_struct_to_dict(value):
        """A MATLAB structure (also nested, or in a cell array) as dicts and lists."""
        from scipy.io.matlab import mat_struct
        if isinstance(value, mat_struct):
            return {f: FileIO._convert_matlab_struct_to_dict(getattr(value, f)) for f in value._fieldnames}
        if isinstance(value, np.ndarray) and value.dtype == object:
            return [FileIO._convert_matlab_struct_to_dict(v) for v in value.ravel()]
        return value


for _name, _value in vars(_FileIOSelected).items():
    if not _name.startswith("__"):
        setattr(FileIO, _name, _value)


# ---- MATLAB 7.3 files: HDF5 with a 512-byte user block. MATLAB writes its
# arrays column-major, so every HDF5 dataset holds the transpose of the
# MATLAB array; the values below are what scipy gives for a 7.2 file
# (squeezed, structs as dicts, struct arrays as lists of dicts, cells as
# object arrays, logical as uint8).
_HDF5_SIGNATURE = b"\x89HDF\r\n\x1a\n"
_MAT73_INTERNAL = ("#refs#", "#subsystem#")
_MAT73_NUMERIC = {"double": np.float64, "single": np.float32, "int8": np.int8, "uint8": np.uint8,
                  "int16": np.int16, "uint16": np.uint16, "int32": np.int32, "uint32": np.uint32,
                  "int64": np.int64, "uint64": np.uint64, "logical": np.uint8}


def _is_mat73(path) -> bool:
    """True for an HDF5 file (MATLAB puts its header in a 512-byte user block)."""
    try:
        with open(os.fspath(path), "rb") as fh:
            head = fh.read(520)
    except OSError:
        return False
    return head[512:520] == _HDF5_SIGNATURE or head[:8] == _HDF5_SIGNATURE


def _open_mat73(path):
    import h5py
    return h5py.File(os.fspath(path), "r")


def _mat73_names(f) -> list:
    return [n for n in f.keys() if n not in _MAT73_INTERNAL]


def _read_mat73(path, names=None) -> dict:
    with _open_mat73(path) as f:
        present = _mat73_names(f)
        wanted = present if names is None else [n for n in names if n in present]
        return {n: _mat73_value(f, f[n]) for n in wanted}


def _attr_text(obj, name, default=""):
    value = obj.attrs.get(name, default)
    if isinstance(value, bytes):
        return value.decode("ascii", "replace")
    if isinstance(value, np.ndarray):
        return "".join(v.decode() if isinstance(v, bytes) else str(v) for v in value.ravel())
    return str(value)


def _squeeze(arr):
    # scipy's squeeze for 7.2 files: an empty array becomes a flat empty one,
    # a single element becomes a Python scalar
    if not arr.size:
        return np.array([], dtype=arr.dtype)
    arr = np.squeeze(arr)
    if not arr.shape and arr.dtype.isbuiltin:
        return arr.item()
    return arr


def _mat73_value(f, obj):
    import h5py
    cls = _attr_text(obj, "MATLAB_class")
    if isinstance(obj, h5py.Group):
        if "MATLAB_sparse" in obj.attrs:
            return _mat73_sparse(obj, cls)
        if cls == "struct" or not cls:
            return _mat73_struct(f, obj)
        return None  # MATLAB objects (string, table, ...) have no plain value
    if int(obj.attrs.get("MATLAB_empty", 0)):
        if cls == "char":
            return ""
        return np.array([], dtype=_MAT73_NUMERIC.get(cls, np.float64))
    if obj.dtype == h5py.ref_dtype:
        return _mat73_cell(f, obj)
    raw = obj[()]
    arr = np.asarray(raw).T
    if cls == "char":
        return _mat73_chars(arr)
    if arr.dtype.names and {"real", "imag"} <= set(arr.dtype.names):
        arr = arr["real"] + 1j * arr["imag"]
    elif cls in _MAT73_NUMERIC:
        arr = arr.astype(_MAT73_NUMERIC[cls], copy=False)
    elif cls:
        return None
    return _squeeze(arr)


def _mat73_chars(arr):
    codes = np.atleast_2d(arr).astype(np.uint32)
    rows = ["".join(map(chr, row)) for row in codes]
    return rows[0] if len(rows) == 1 else np.array(rows)


def _mat73_cell(f, obj):
    refs = np.asarray(obj[()]).T
    out = np.empty(refs.shape, dtype=object)
    for index, ref in np.ndenumerate(refs):
        out[index] = _mat73_value(f, f[ref])
    if not out.size:
        return np.array([], dtype=object)
    out = np.squeeze(out)
    if out.ndim == 0:  # a single cell gives its content, as for a 7.2 file
        return out.item()
    if any(isinstance(v, dict) for v in out.ravel()):
        return list(out.ravel())
    return out


def _mat73_struct(f, group):
    import h5py
    fields = group.attrs.get("MATLAB_fields")
    if fields is not None:
        names = ["".join(c.decode() if isinstance(c, bytes) else str(c) for c in np.ravel(name)) for name in fields]
    else:
        names = list(group.keys())
    names = [n for n in names if n in group]
    members = {n: group[n] for n in names}
    # a struct array keeps one reference per element in each field
    is_array = bool(members) and all(isinstance(m, h5py.Dataset) and m.dtype == h5py.ref_dtype
                                     and "MATLAB_class" not in m.attrs for m in members.values())
    if not is_array:
        return {n: _mat73_value(f, m) for n, m in members.items()}
    refs = {n: np.asarray(m[()]).T for n, m in members.items()}  # each field's references, read once
    shape = next(iter(refs.values())).shape
    items = []
    for index in np.ndindex(*shape):
        items.append({n: _mat73_value(f, f[r[index]]) for n, r in refs.items()})
    return items[0] if len(items) == 1 else items


def _mat73_sparse(group, cls):
    from scipy.sparse import csc_matrix
    rows = int(group.attrs["MATLAB_sparse"])
    jc = np.asarray(group["jc"][()]).ravel().astype(np.int64)
    cols = len(jc) - 1
    if "data" in group:
        data = np.asarray(group["data"][()]).ravel()
        if data.dtype.names:
            data = data["real"] + 1j * data["imag"]
        ir = np.asarray(group["ir"][()]).ravel().astype(np.int64)
    else:
        data, ir = np.zeros(0), np.zeros(0, np.int64)
    data = data.astype(_MAT73_NUMERIC.get(cls, data.dtype), copy=False)
    return csc_matrix((data, ir, jc), shape=(rows, cols))
