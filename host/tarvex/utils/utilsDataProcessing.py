"""Host data processing: curve dictionaries, flattening, region of interest, name checks.

Volumes are (frames, rows, cols): rows run along depth, cols are A-scans.
A curve dictionary ("CurveDict") holds one depth position per frame and
A-scan for each retinal boundary, for one orientation (axis order + flip)
of the volume. "volume_size" always records the volume as loaded, so
`volume_size[int(permute[0])]` is the frame count of the orientation.
"""
from __future__ import annotations

import itertools
import keyword
import re
from collections.abc import Mapping

import numpy as np

from tarvex.utils.dataDict import DataDict

CURVE_KEYS = ("PVD", "ILM", "NFLGCL", "GCLIPL", "IPLINL", "INLOPL", "OPLONL",
              "ELM", "EZ", "EZIZ", "IZRPE", "RPEBM", "SATHAL", "CHOROID")
PERMUTES = tuple(itertools.permutations(range(3)))
FLIPS = ("None", "LeftRight", "UpDown")
FLATTEN_METHODS = ("Fitting", "RPE-BM")

# flip spellings, compared without case and separators
_FLIP_NAMES = {"": "None", "none": "None", "no": "None",
               "leftright": "LeftRight", "lr": "LeftRight", "horizontal": "LeftRight",
               "updown": "UpDown", "ud": "UpDown", "vertical": "UpDown"}


def _parse_permute(permute) -> tuple[int, int, int]:
    if isinstance(permute, str):
        digits = tuple(int(c) for c in re.findall(r"\d", permute))
    else:
        digits = tuple(int(v) for v in permute)
    if sorted(digits) != [0, 1, 2]:
        raise ValueError(f"not an axis order of a volume: {permute!r}")
    return digits


def _parse_flip(flip) -> str:
    text = "" if flip is None else re.sub(r"[^a-z]", "", str(flip).lower())
    try:
        return _FLIP_NAMES[text]
    except KeyError:
        raise ValueError(f"unknown flip {flip!r}") from None


def _shape3(frames, rows, cols) -> tuple[int, int, int]:
    if rows is None and cols is None:
        frames, rows, cols = frames  # one shape argument
    shape = tuple(int(v) for v in (frames, rows, cols))
    if min(shape) < 1:
        raise ValueError(f"invalid volume size {shape}")
    return shape


def _smooth_rows(img: np.ndarray) -> np.ndarray:
    # a short smoothing along depth keeps single bright noise pixels from winning argmax
    k = (0.25, 0.5, 0.25)
    pad = np.pad(img, ((0, 0), (1, 1), (0, 0)), mode="edge")
    return k[0] * pad[:, :-2] + k[1] * pad[:, 1:-1] + k[2] * pad[:, 2:]


class DataProcessing:
    """Stateless helpers; all methods are static."""

    CURVE_KEYS = CURVE_KEYS

    # ---- intensity scaling
    @staticmethod
    def mat2gray(image, limits=None) -> np.ndarray:
        """Float image scaled so that limits (lo, hi) map to 0..1, clipped; NaN stays NaN.

        Without limits the finite minimum and maximum of the image are used.
        Equal limits give 0 at or below them and 1 above.
        """
        img = np.asarray(image, dtype=np.float64)
        if limits is None:
            finite = img[np.isfinite(img)]
            lo, hi = (float(finite.min()), float(finite.max())) if finite.size else (0.0, 1.0)
        else:
            lo, hi = float(limits[0]), float(limits[1])
        if hi <= lo:
            out = (img > lo).astype(np.float64)
            out[np.isnan(img)] = np.nan
            return out
        return np.clip((img - lo) / (hi - lo), 0.0, 1.0)

    # ---- curve dictionaries
    @staticmethod
    def generate_curve_dict_key(permute, flip) -> str:
        """Orientation key, e.g. "None_012" for ("0,1,2", "None")."""
        digits = "".join(map(str, _parse_permute(permute)))
        return f"{_parse_flip(flip)}_{digits}"

    @staticmethod
    def create_zero_curve(frames, rows=None, cols=None, permute="0,1,2", flip="None") -> DataDict:
        """CurveDict of zero curves for a volume as loaded, seen in one orientation."""
        shape = _shape3(frames, rows, cols)
        perm = _parse_permute(permute)
        f, w = shape[perm[0]], shape[perm[2]]
        # np.zeros is lazily committed, so the unused orientations cost little memory
        curves = DataDict({k: np.zeros((f, w), dtype=np.float64) for k in CURVE_KEYS})
        return DataDict({"curves": curves, "volume_size": shape, "permute": ",".join(map(str, perm)),
                         "flip": _parse_flip(flip), "flatten_offset": 0, "flatten_baseline": -1})

    @staticmethod
    def create_zero_curve_dict(frames, depth, width) -> DataDict:
        """Zero CurveDict for every orientation, plus the loaded "volume_size"."""
        shape = _shape3(frames, depth, width)
        out = DataDict({"volume_size": shape})
        for perm in PERMUTES:
            for flip in FLIPS:
                key = DataProcessing.generate_curve_dict_key(perm, flip)
                out[key] = DataProcessing.create_zero_curve(shape, permute=perm, flip=flip)
        return out

    @staticmethod
    def validate_curve(value) -> bool:
        """True for a CurveDict: same-shaped 2-D numeric curves, consistent volume_size."""
        try:
            if not isinstance(value, Mapping):
                return False
            curves = value.get("curves")
            if not isinstance(curves, Mapping) or not curves:
                return False
            shapes = set()
            for arr in curves.values():
                arr = np.asarray(arr)
                if arr.ndim != 2 or arr.dtype == bool or not np.issubdtype(arr.dtype, np.number):
                    return False
                shapes.add(arr.shape)
            if len(shapes) != 1:
                return False
            size = value.get("volume_size")
            if size is None:
                return True
            size = tuple(int(v) for v in np.asarray(size).ravel())
            if len(size) != 3 or min(size) < 1:
                return False
            perm = _parse_permute(value.get("permute") or "0,1,2")
            return shapes.pop() == (size[perm[0]], size[perm[2]])
        except (TypeError, ValueError):
            return False

    @staticmethod
    def add_flatten_parameters_in_curve_dict(curve_data_dict: Mapping, flatten_offset, flatten_baseline,
                                             flatten_permute=(0, 1, 2)) -> DataDict:
        """New mapping with the flattening recorded in every CurveDict.

        The offset (frames x A-scans in the flattening's axis order) is carried
        into each orientation that keeps the same depth axis; other orientations
        get offset 0. Entries are updated in place so that a CurveDict held
        elsewhere (the one being shown) sees the values too.
        """
        fperm = _parse_permute(flatten_permute)
        offset = np.asarray(flatten_offset)
        baseline = int(flatten_baseline)
        size = curve_data_dict.get("volume_size")
        out = DataDict(curve_data_dict)
        for key, entry in curve_data_dict.items():
            if not (isinstance(entry, Mapping) and "curves" in entry):
                continue
            perm = _parse_permute(entry.get("permute") or "0,1,2")
            flip = _parse_flip(entry.get("flip"))
            if perm[1] != fperm[1]:
                entry["flatten_offset"], entry["flatten_baseline"] = 0, baseline
                continue
            off, base = offset, baseline
            if off.ndim == 2 and perm[0] != fperm[0]:
                off = off.T
            if flip == "LeftRight" and off.ndim == 2:
                off = off[:, ::-1]
            elif flip == "UpDown":
                esize = size if size is not None else entry.get("volume_size")
                depth = int(np.asarray(esize).ravel()[perm[1]])
                off, base = -off, depth - 1 - baseline
            entry["flatten_offset"] = off.copy() if off.ndim else off.item()
            entry["flatten_baseline"] = int(base)
        return out

    # ---- flattening
    @staticmethod
    def _reference_surface(base: np.ndarray, reference_curve, method: str) -> np.ndarray:
        frames, rows, cols = base.shape
        ref = None
        if reference_curve is not None:
            ref = np.asarray(reference_curve, dtype=np.float64)
            if ref.shape != (frames, cols) or not np.isfinite(ref).any() or not np.any(ref[np.isfinite(ref)]):
                ref = None
        if ref is None:
            img = np.nan_to_num(np.asarray(base, dtype=np.float32), nan=0.0, posinf=0.0, neginf=0.0)
            ref = np.argmax(_smooth_rows(img), axis=1).astype(np.float64)
        finite = np.isfinite(ref)
        # second-order surface over (frame, A-scan), least squares on the finite samples
        ff, cc = np.meshgrid(np.linspace(-1, 1, frames), np.linspace(-1, 1, cols), indexing="ij")
        terms = np.stack([np.ones_like(ff), ff, cc, ff * ff, ff * cc, cc * cc], axis=-1)
        coef, *_ = np.linalg.lstsq(terms[finite], ref[finite], rcond=None)
        fitted = terms @ coef
        if method == "Fitting":
            return fitted
        return np.where(finite, ref, fitted)

    @staticmethod
    def shift_volume(volume: np.ndarray, offset: np.ndarray) -> np.ndarray:
        """out[f, r + offset[f, c], c] = volume[f, r, c]; exposed pixels are 0."""
        rows = volume.shape[1]
        src = np.arange(rows, dtype=np.intp)[None, :, None] - offset.astype(np.intp)[:, None, :]
        valid = (src >= 0) & (src < rows)
        out = np.take_along_axis(volume, np.clip(src, 0, rows - 1), axis=1)
        out[~valid] = 0
        return out

    @staticmethod
    def flatten_oct_octa(oct_data, octa_data, permute="auto", method="Fitting", reference_curve=None):
        """Shift every A-scan so the reference boundary lies on one row.

        Returns (oct_flat, octa_flat, offset, baseline, permute): volumes in
        the axis order given, offset per frame and A-scan (flattened row =
        row + offset), the baseline row and the axis order the shifts ran in.
        """
        if method not in FLATTEN_METHODS:
            raise ValueError(f"unknown flatten method {method!r}")
        vols = [None if v is None else np.asarray(v) for v in (oct_data, octa_data)]
        base = vols[0] if vols[0] is not None else vols[1]
        if base is None:
            raise ValueError("nothing to flatten")
        if any(v is not None and v.ndim != 3 for v in vols):
            raise ValueError("volumes must be 3-D")
        if vols[0] is not None and vols[1] is not None and vols[0].shape != vols[1].shape:
            raise ValueError(f"OCT {vols[0].shape} and OCTA {vols[1].shape} differ in shape")
        perm = (0, 1, 2) if permute == "auto" else _parse_permute(permute)
        inverse = tuple(int(i) for i in np.argsort(perm))
        if perm != (0, 1, 2):
            vols = [None if v is None else np.transpose(v, perm) for v in vols]
            base = np.transpose(base, perm)
        ref = DataProcessing._reference_surface(base, reference_curve, method)
        rows = base.shape[1]
        baseline = int(np.clip(np.rint(np.median(ref)), 0, rows - 1))
        offset = (baseline - np.rint(np.clip(ref, -rows, 2 * rows))).astype(np.int32)
        flat = [None if v is None else DataProcessing.shift_volume(v, offset) for v in vols]
        if perm != (0, 1, 2):
            flat = [None if v is None else np.transpose(v, inverse) for v in flat]
        return flat[0], flat[1], offset, baseline, perm

    # ---- en-face projection
    @staticmethod
    def generate_enface_image(volume, upper, lower, proj_type: str = "Mean") -> np.ndarray:
        """En-face image (frames x A-scans) of the slab between two row surfaces.

        For frame f and A-scan a the slab is rows upper[f, a] .. lower[f, a] - 1
        (the single row upper[f, a] where the surfaces meet); "Mean" averages it,
        "Maximum" takes its largest value; NaN samples are skipped (an all-NaN
        slab gives NaN). The result is scaled so that its finite range spans 0..255.
        """
        vol = np.asarray(volume)
        if vol.ndim != 3:
            raise ValueError(f"a volume of three axes is needed, got shape {vol.shape}")
        frames, rows, cols = vol.shape
        up = np.asarray(upper)
        lo = np.asarray(lower)
        if up.shape != (frames, cols) or lo.shape != (frames, cols):
            raise ValueError(f"surfaces of shape {(frames, cols)} are needed, got {up.shape} and {lo.shape}")
        if proj_type not in ("Mean", "Maximum"):
            raise ValueError(f"unknown projection type {proj_type!r}")
        up = np.clip(up.astype(np.intp), 0, rows - 1)
        lo = np.clip(lo.astype(np.intp), 0, rows)
        lo = np.maximum(lo, up + 1)
        acc = np.zeros((frames, cols), dtype=np.float64)
        count = np.zeros((frames, cols), dtype=np.int64)
        best = np.full((frames, cols), -np.inf)
        # one depth row at a time: no full-size temporary of the volume
        for r in range(int(up.min()), int(lo.max())):
            plane = vol[:, r, :].astype(np.float64, copy=False)
            inside = (up <= r) & (r < lo) & ~np.isnan(plane)
            if proj_type == "Mean":
                acc += np.where(inside, plane, 0.0)
                count += inside
            else:
                np.maximum(best, np.where(inside, plane, -np.inf), out=best)
        if proj_type == "Mean":
            with np.errstate(invalid="ignore", divide="ignore"):
                img = np.where(count > 0, acc / np.maximum(count, 1), np.nan)
        else:
            img = np.where(np.isneginf(best), np.nan, best)
        return DataProcessing.mat2gray(img) * 255.0

    # ---- region of interest
    @staticmethod
    def calculate_roi(volume, threshold: float = 0.2, margin: float = 0.05) -> tuple[int, int]:
        """Rows (top, bottom), bottom exclusive, that hold the retina's signal.

        A row belongs to the signal when its mean intensity lies above
        `threshold` of the way from the dimmest to the brightest row mean.
        """
        vol = np.asarray(volume)
        if vol.ndim == 2:
            vol = vol[np.newaxis]
        if vol.ndim != 3 or vol.size == 0:
            raise ValueError(f"cannot find a region in an array of shape {vol.shape}")
        profile = vol.mean(axis=(0, 2), dtype=np.float64)
        lo, hi = float(profile.min()), float(profile.max())
        if not (np.isfinite(lo) and np.isfinite(hi)) or hi - lo <= 1e-12 * max(1.0, abs(hi)):
            raise ValueError("volume has no contrast along depth")
        rows = np.flatnonzero(profile > lo + threshold * (hi - lo))
        pad = max(1, int(round(margin * profile.size)))
        top = max(0, int(rows[0]) - pad)
        bottom = min(profile.size, int(rows[-1]) + 1 + pad)
        return top, bottom

    # ---- AI segmentation support
    @staticmethod
    def resize_3d(volume, size, order: int = 0) -> np.ndarray:
        """Array resampled to `size` (one target size per axis); order 0 is nearest neighbour."""
        from scipy import ndimage

        vol = np.asarray(volume)
        size = tuple(int(v) for v in size)
        if len(size) != vol.ndim or min(size, default=1) < 1:
            raise ValueError(f"cannot resize an array of shape {vol.shape} to {size}")
        if size == vol.shape:
            return vol.copy()
        factors = [n / o for n, o in zip(size, vol.shape)]
        out = ndimage.zoom(vol, factors, order=int(order), mode="nearest", grid_mode=True)
        return out.astype(vol.dtype, copy=False)

    @staticmethod
    def cropping_data_for_layerSegment(volume, min_height: int = 416, is_flatten: bool = False,
                                       flatten_baseline=-1, flatten_offset=0):
        """(crop, (top, bottom)): the depth rows that hold the retina, at least
        `min_height` rows when the volume has them; bottom is exclusive.

        For a flattened volume with a known baseline the region is widened to
        hold the baseline row.
        """
        vol = np.asarray(volume)
        if vol.ndim != 3 or vol.size == 0:
            raise ValueError(f"cannot crop an array of shape {vol.shape}")
        rows = vol.shape[1]
        try:
            top, bottom = DataProcessing.calculate_roi(vol)
        except ValueError:
            top, bottom = 0, rows
        if is_flatten and flatten_baseline is not None and 0 <= int(flatten_baseline) < rows:
            top, bottom = min(top, int(flatten_baseline)), max(bottom, int(flatten_baseline) + 1)
        need = min(int(min_height), rows)
        if bottom - top < need:
            centre = (top + bottom) // 2
            top = max(0, min(centre - need // 2, rows - need))
            bottom = top + need
        return vol[:, top:bottom, :], (int(top), int(bottom))

    @staticmethod
    def roll_volume_inverse(volume, flatten_offset) -> np.ndarray:
        """Undo a flattening shift: out[f, r, c] = volume[f, r + offset[f, c], c]."""
        vol = np.asarray(volume)
        offset = np.broadcast_to(np.asarray(flatten_offset), (vol.shape[0], vol.shape[2]))
        return DataProcessing.shift_volume(vol, -np.rint(offset).astype(np.intp))

    @staticmethod
    def resize_curve_data(curve_dict, raw_size) -> DataDict:
        """Copy of a CurveDict whose curves are resampled (nearest) to raw_size's
        frame and A-scan counts; depth values are unchanged."""
        frames, cols = int(raw_size[0]), int(raw_size[2])
        out = DataDict(curve_dict)
        out["curves"] = DataDict({k: DataProcessing.resize_3d(np.asarray(v), (frames, cols), order=0)
                                  for k, v in curve_dict["curves"].items()})
        return out

    # ---- names
    @staticmethod
    def validate_variable_name(text, default: str) -> str:
        """A valid Python identifier made from `text`, or `default` when it is blank."""
        if text is None or not str(text).strip():
            return default
        name = re.sub(r"[^0-9A-Za-z_]", "_", str(text))
        if name[0].isdigit():
            name = "_" + name
        if keyword.iskeyword(name):
            name += "_"
        return name

    # ---- layer segmentation label arrays
    @staticmethod
    def _label_values(labels) -> np.ndarray:
        return np.unique(np.asarray(labels))

    @staticmethod
    def layer_seg_array_error(labels):
        """None when `labels` is a 3-D array of whole-number layer labels
        (2 to len(CURVE_KEYS) + 1 distinct values), else the reason."""
        if not isinstance(labels, np.ndarray):
            return f"it is a {type(labels).__name__}, not an array"
        if labels.ndim != 3:
            return f"it has {labels.ndim} dimensions instead of 3"
        if labels.size == 0:
            return "it is empty"
        if labels.dtype == bool or not np.issubdtype(labels.dtype, np.number):
            return f"its values ({labels.dtype}) are not layer labels"
        values = DataProcessing._label_values(labels)
        if not np.all(np.isfinite(values)) or not np.all(values == np.round(values)):
            return "its values are not whole-number layer labels"
        if len(values) < 2:
            return "it holds a single label, so no boundary"
        if len(values) - 1 > len(CURVE_KEYS):
            return f"it holds {len(values)} labels, more than {len(CURVE_KEYS) + 1}"
        return None

    @staticmethod
    def curve_array_layer_count(labels) -> int:
        """Number of boundaries between the distinct labels of the array."""
        try:
            return max(len(DataProcessing._label_values(labels)) - 1, 0)
        except (TypeError, ValueError):
            return 0

    @staticmethod
    def convert_array_to_curve_dict(labels, frames, rows, cols, permute="0,1,2", flip="None"):
        """CurveDict of a label array seen in the orientation (permute, flip).

        `labels` is (frames, rows, cols) of that orientation, the labels rising
        with depth; boundary k lies at the number of rows whose label is below
        the k-th smallest label. `frames, rows, cols` is the volume as loaded;
        (1, 1, 1) (no volume) takes the labels' own size. None when the array
        does not fit the volume or holds no boundary.
        """
        if DataProcessing.layer_seg_array_error(labels) is not None:
            return None
        perm = _parse_permute(permute)
        size = _shape3(frames, rows, cols)
        if size == (1, 1, 1):
            inverse = np.argsort(perm)
            size = tuple(int(labels.shape[i]) for i in inverse)
        if labels.shape != tuple(size[i] for i in perm):
            return None
        values = DataProcessing._label_values(labels)
        curve = DataProcessing.create_zero_curve(size, permute=perm, flip=flip)
        for key, value in zip(CURVE_KEYS, values[1:]):
            curve["curves"][key] = np.sum(labels < value, axis=1).astype(np.float64)
        return curve
