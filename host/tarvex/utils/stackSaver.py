"""Writes a volume of B-frames as an image stack (TIFF) or a video (MJPEG AVI) on a thread."""
from __future__ import annotations

import logging
import os
import struct

import numpy as np
from PySide6.QtCore import QBuffer, QByteArray, QIODevice, QThread, Signal
from PySide6.QtGui import QImage

logger = logging.getLogger(__name__)

SAVE_TYPES = ("stack", "stack_with_curve", "video_stack", "video_stack_with_curve")
CURVE_SAVE_TYPES = ("stack_with_curve", "video_stack_with_curve")
VIDEO_SAVE_TYPES = ("video_stack", "video_stack_with_curve")

_DEFAULT_COLORS = ((255, 80, 80), (80, 255, 80), (80, 160, 255), (255, 220, 0), (255, 0, 255),
                   (0, 255, 255), (255, 140, 0), (200, 200, 200))


def window_to_uint8(frame: np.ndarray, levels) -> np.ndarray:
    """Frame scaled so that levels (lo, hi) map to 0..255, as uint8."""
    lo, hi = float(levels[0]), float(levels[1])
    scale = 255.0 / (hi - lo) if hi > lo else 0.0
    out = (np.asarray(frame, dtype=np.float64) - lo) * scale
    return np.clip(np.nan_to_num(out, nan=0.0), 0, 255).astype(np.uint8)


def auto_levels(volume: np.ndarray) -> tuple[float, float]:
    finite = np.asarray(volume)[np.isfinite(volume)] if np.issubdtype(np.asarray(volume).dtype, np.floating) \
        else np.asarray(volume)
    if finite.size == 0:
        return 0.0, 1.0
    return float(finite.min()), float(finite.max())


def burn_curves(rgb: np.ndarray, curves, colors, widths) -> np.ndarray:
    """Draw polylines y = curve[x] into an (H, W, 3) uint8 image in place; NaN breaks the line."""
    h, w = rgb.shape[:2]
    for curve, color, width in zip(curves, colors, widths):
        if curve is None:
            continue
        y = np.asarray(curve, dtype=np.float64).ravel()[:w]
        n = y.size
        if n == 0:
            continue
        # dense samples along the line so steep segments stay connected
        xs = np.linspace(0, n - 1, max(1, (n - 1) * 4 + 1))
        ys = np.interp(xs, np.arange(n), y)
        left = np.floor(xs).astype(int)
        right = np.minimum(left + 1, n - 1)
        ok = np.isfinite(y[left]) & np.isfinite(y[right])
        xs, ys = np.rint(xs[ok]).astype(int), np.rint(ys[ok]).astype(int)
        half = max(0, int(width) // 2)
        for dy in range(-half, half + 1):
            yy = ys + dy
            keep = (yy >= 0) & (yy < h) & (xs >= 0) & (xs < w)
            rgb[yy[keep], xs[keep]] = color
    return rgb


def _jpeg_bytes(rgb: np.ndarray, quality: int) -> bytes:
    rgb = np.ascontiguousarray(rgb)
    h, w = rgb.shape[:2]
    img = QImage(rgb.data, w, h, 3 * w, QImage.Format.Format_RGB888)
    data = QByteArray()
    buf = QBuffer(data)
    buf.open(QIODevice.OpenModeFlag.WriteOnly)
    if not img.save(buf, "JPG", quality):
        raise OSError("JPEG encoding failed")
    buf.close()
    return bytes(data)


def write_mjpeg_avi(path: str, frames, fps: float = 10.0, quality: int = 90) -> int:
    """Write RGB uint8 frames (each H x W x 3) as a Motion-JPEG AVI; returns the frame count."""
    frames = list(frames)
    if not frames:
        raise ValueError("no frames to write")
    h, w = frames[0].shape[:2]
    jpegs = [_jpeg_bytes(f, quality) for f in frames]
    n = len(jpegs)
    fps_i = max(1, int(round(fps)))

    def chunk(fourcc: bytes, payload: bytes) -> bytes:
        pad = b"\0" if len(payload) % 2 else b""
        return fourcc + struct.pack("<I", len(payload)) + payload + pad

    def lst(kind: bytes, payload: bytes) -> bytes:
        return b"LIST" + struct.pack("<I", len(payload) + 4) + kind + payload

    biggest = max(len(j) for j in jpegs)
    avih = struct.pack("<14I", 1_000_000 // fps_i, biggest * fps_i, 0, 0x10, n, 0, 1, biggest, w, h, 0, 0, 0, 0)
    strh = struct.pack("<4s4sIHHIIIIIIiI4h", b"vids", b"MJPG", 0, 0, 0, 0, 1, fps_i, 0, n, biggest,
                       -1, 0, 0, 0, w, h)
    strf = struct.pack("<IiiHH4sIiiII", 40, w, h, 1, 24, b"MJPG", w * h * 3, 0, 0, 0, 0)
    hdrl = lst(b"hdrl", chunk(b"avih", avih) + lst(b"strl", chunk(b"strh", strh) + chunk(b"strf", strf)))
    movi_parts, index, offset = [], [], 4  # offsets count from the 'movi' tag
    for j in jpegs:
        c = chunk(b"00dc", j)
        index.append(struct.pack("<4sIII", b"00dc", 0x10, offset, len(j)))
        movi_parts.append(c)
        offset += len(c)
    body = hdrl + lst(b"movi", b"".join(movi_parts)) + chunk(b"idx1", b"".join(index))
    with open(path, "wb") as fh:
        fh.write(b"RIFF" + struct.pack("<I", len(body) + 4) + b"AVI " + body)
    return n


class StackSaveWorker(QThread):
    """Renders each slice of a volume to 8 bits (with curves when asked) and writes the file.

    Signals: `progress(done, total)`, `saved(path)`, `failed(message)`; exactly
    one of `saved` and `failed` is emitted per run.
    """

    progress = Signal(int, int)
    saved = Signal(str)
    failed = Signal(str)

    def __init__(self, save_type: str, filename: str, volume_data, levels=None, gCurves_volume=None,
                 pens=None, fps: float = 10.0, parent=None):
        super().__init__(parent)
        if save_type not in SAVE_TYPES:
            raise ValueError(f"unknown save type {save_type!r}; expected one of {SAVE_TYPES}")
        volume = np.asarray(volume_data) if volume_data is not None else None
        if volume is None or volume.ndim != 3 or 0 in volume.shape:
            raise ValueError("a non-empty 3-D volume (slices x rows x columns) is needed")
        self.save_type = save_type
        self.filename = os.fspath(filename)
        self.volume = volume
        self.levels = tuple(levels) if levels is not None else auto_levels(volume)
        self.curves = list(gCurves_volume) if gCurves_volume is not None else []
        self.pens = list(pens) if pens is not None else []
        self.fps = float(fps)
        self.cancel_requested = False

    def _pen_style(self, i):
        pen = self.pens[i] if i < len(self.pens) and isinstance(self.pens[i], dict) else {}
        color = pen.get("color", _DEFAULT_COLORS[i % len(_DEFAULT_COLORS)])
        return tuple(int(c) for c in tuple(color)[:3]), int(pen.get("width", 1)), bool(pen.get("is_visible", True))

    def render_slice(self, i: int) -> np.ndarray:
        gray = window_to_uint8(self.volume[i], self.levels)
        if self.save_type not in CURVE_SAVE_TYPES and self.save_type not in VIDEO_SAVE_TYPES:
            return gray
        rgb = np.repeat(gray[:, :, None], 3, axis=2)
        if self.save_type in CURVE_SAVE_TYPES:
            rows, colors, widths = [], [], []
            for k, curve in enumerate(self.curves):
                color, width, visible = self._pen_style(k)
                arr = np.asarray(curve, dtype=np.float64)
                if not visible or arr.ndim == 0:
                    continue
                rows.append(arr[i] if arr.ndim >= 2 else arr)
                colors.append(color)
                widths.append(width)
            burn_curves(rgb, rows, colors, widths)
        return rgb

    def run(self):
        try:
            total = self.volume.shape[0]
            frames = []
            for i in range(total):
                if self.cancel_requested:
                    raise RuntimeError("save cancelled")
                frames.append(self.render_slice(i))
                self.progress.emit(i + 1, total)
            folder = os.path.dirname(self.filename)
            if folder:
                os.makedirs(folder, exist_ok=True)
            if self.save_type in VIDEO_SAVE_TYPES:
                write_mjpeg_avi(self.filename, frames, fps=self.fps)
            else:
                import tifffile
                stack = np.stack(frames)
                tifffile.imwrite(self.filename, stack,
                                 photometric="rgb" if stack.ndim == 4 else "minisblack")
        except Exception as exc:  # reported through the signal; the thread must not die silently
            logger.exception("Saving %s to %s failed", self.save_type, self.filename)
            self.failed.emit(f"{type(exc).__name__}: {exc}")
            return
        self.saved.emit(self.filename)
