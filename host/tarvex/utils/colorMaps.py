"""Colour maps of the host's image views."""
from __future__ import annotations

import numpy as np
import pyqtgraph as pg

# black -> deep red -> orange -> yellow -> white: weak flow stays dark, strong flow glows
_ANGIO_STOPS = (0.0, 0.35, 0.65, 0.85, 1.0)
_ANGIO_COLORS = ((0, 0, 0), (140, 0, 0), (255, 110, 0), (255, 220, 40), (255, 255, 255))


def angio_colormap() -> pg.ColorMap:
    """New colour map for OCTA (angiography) images; a fresh object per call."""
    return pg.ColorMap(np.array(_ANGIO_STOPS), np.array(_ANGIO_COLORS, dtype=np.ubyte),
                       name="tarvex-angio")


def gray_colormap() -> pg.ColorMap:
    """Linear black-to-white map."""
    return pg.ColorMap(np.array([0.0, 1.0]), np.array([(0, 0, 0), (255, 255, 255)], dtype=np.ubyte),
                       name="tarvex-gray")


def colormap_lut(cmap, n: int = 256) -> np.ndarray:
    """(n, 3) uint8 table of a colour map object or of a pyqtgraph colour-map name."""
    if isinstance(cmap, str):
        cmap = pg.colormap.get(cmap)
    lut = np.asarray(cmap.getLookupTable(nPts=n, alpha=False))
    return np.ascontiguousarray(lut[:, :3], dtype=np.uint8)
