"""A synthetic spectral-domain OCT volume (frames x rows x A-scans, uint8) with
speckle, a curved retina and the 14 layer boundaries at known depths.

Depths are in pixels whatever the volume size, so a small volume shows the
same layers as a full one, only with less room around them and fewer A-scans.
The outer retina (the IZ/RPE boundary) is a smooth bowl; the inner layers are
stacked upwards from it and thin towards a shallow foveal pit, the choroid
hangs below it.
"""
from __future__ import annotations

from dataclasses import dataclass

import numpy as np

# Boundaries in depth order (the curve keys of the extension).
BOUNDARIES = ("PVD", "ILM", "NFLGCL", "GCLIPL", "IPLINL", "INLOPL", "OPLONL",
              "ELM", "EZ", "EZIZ", "IZRPE", "RPEBM", "SATHAL", "CHOROID")

# Per boundary: thickness in pixels of the layer that starts at it, and that
# layer's grey level. PVD's layer is the detached hyaloid with the dark gap
# behind it (its thickness is the gap to the ILM); CHOROID's is the sclera.
LAYERS = {
    "PVD": (18.0, 10.0), "ILM": (12.0, 185.0), "NFLGCL": (10.0, 100.0), "GCLIPL": (9.0, 150.0),
    "IPLINL": (9.0, 70.0), "INLOPL": (7.0, 135.0), "OPLONL": (24.0, 50.0), "ELM": (6.0, 105.0),
    "EZ": (4.0, 215.0), "EZIZ": (4.0, 100.0), "IZRPE": (7.0, 240.0), "RPEBM": (20.0, 160.0),
    "SATHAL": (35.0, 105.0), "CHOROID": (0.0, 45.0),
}
VITREOUS = 6.0
HYALOID = (3.0, 65.0)        # the detached posterior hyaloid: thickness, level
PVD_GAP = (6.0, 16.0)        # distance PVD -> ILM
VARIATION = 0.10             # slow thickness variation, +- this fraction
FOVEA_THINNING = {"ILM": 0.30, "NFLGCL": 0.30, "GCLIPL": 0.30, "OPLONL": -0.25}
SPECKLE = 10.0               # log-domain speckle scale (grey levels)
AXIAL_BLUR = 0.7             # sigma in rows


def thickness_range(name: str) -> tuple[float, float]:
    """Smallest and largest thickness (pixels) of the layer starting at `name`."""
    if name == "PVD":
        return PVD_GAP
    base = LAYERS[name][0]
    thin = FOVEA_THINNING.get(name, 0.0)
    lo = base * (1 - VARIATION) * (1 - max(thin, 0.0))
    hi = base * (1 + VARIATION) * (1 - min(thin, 0.0))
    return lo, hi


@dataclass
class OctSample:
    volume: np.ndarray          # uint8, frames x rows x A-scans
    depths: dict                # boundary -> float depth (frames x A-scans), rows
    truth: dict                 # boundary -> first row at or below the boundary


def _smooth_field(rng, frames, cols):
    """A slow random field in [-1, 1] over (frame, A-scan)."""
    f = np.linspace(0, 1, frames)[:, None]
    c = np.linspace(0, 1, cols)[None, :]
    a, b, p, q = rng.uniform(0.5, 1.5, 4)
    return 0.5 * (np.sin(2 * np.pi * (a * c + p)) + np.cos(2 * np.pi * (b * f + q * c + p * q)))


def make_oct_sample(frames: int = 64, rows: int = 496, cols: int = 512, seed: int = 7) -> OctSample:
    rng = np.random.default_rng(seed)
    thick = {name: LAYERS[name][0] * (1 + VARIATION * _smooth_field(rng, frames, cols))
             for name in BOUNDARIES[1:-1]}
    f = (np.arange(frames)[:, None] - (frames - 1) / 2) / max(frames / 2, 1)
    c = (np.arange(cols)[None, :] - (cols - 1) / 2) / max(cols / 2, 1)
    pit = np.exp(-(c ** 2) / (2 * 0.15 ** 2) - (f ** 2) / (2 * 0.25 ** 2))
    for name, amount in FOVEA_THINNING.items():
        thick[name] = thick[name] * (1 - amount * pit)
    gap = PVD_GAP[0] + (PVD_GAP[1] - PVD_GAP[0]) * (0.5 + 0.5 * _smooth_field(rng, frames, cols))
    thick["PVD"] = np.clip(gap, *PVD_GAP)

    inner = sum(LAYERS[n][0] for n in BOUNDARIES[1:10]) * (1 + VARIATION)
    outer = sum(LAYERS[n][0] for n in BOUNDARIES[10:13]) * (1 + VARIATION)
    above = PVD_GAP[1] + inner + 12
    room = rows - above - outer - 20
    if room < 0:
        raise ValueError(f"{rows} rows cannot hold the retina and choroid")
    bowl = min(0.1 * rows, 0.8 * room)
    shape = 0.7 * (c ** 2 + 0.5 * f ** 2) + 0.15 * c      # 0 .. ~1
    rpe = above + (room - bowl) / 2 + bowl * shape / 1.05

    depths = {"IZRPE": rpe}
    for i in range(9, -1, -1):                 # EZIZ ... PVD, upwards
        depths[BOUNDARIES[i]] = depths[BOUNDARIES[i + 1]] - thick[BOUNDARIES[i]]
    for i in range(11, 14):                    # RPEBM, SATHAL, CHOROID, downwards
        depths[BOUNDARIES[i]] = depths[BOUNDARIES[i - 1]] + thick[BOUNDARIES[i - 1]]
    depths = {name: depths[name] for name in BOUNDARIES}

    r = np.arange(rows, dtype=np.float32)[None, :, None]
    # Layer index of every pixel, then its grey level (float32 keeps it quick).
    index = np.zeros((frames, rows, cols), np.uint8)
    for name in BOUNDARIES:
        index += r >= depths[name][:, None, :].astype(np.float32)
    levels = np.array([VITREOUS] + [LAYERS[n][1] for n in BOUNDARIES], np.float32)
    img = levels[index]
    pvd = depths["PVD"][:, None, :].astype(np.float32)
    img[(r >= pvd) & (r < pvd + HYALOID[0])] = HYALOID[1]
    # The sclera fades with depth.
    below = r - depths["CHOROID"][:, None, :].astype(np.float32)
    img -= np.where(below > 0, np.float32(15.0) * (1 - np.exp(-below / np.float32(30.0))), np.float32(0.0))

    from scipy.ndimage import gaussian_filter1d

    img = gaussian_filter1d(img, AXIAL_BLUR, axis=1)
    # Log-compressed fully developed speckle: additive, level independent.
    draws = np.maximum(rng.standard_exponential(img.shape, dtype=np.float32), np.float32(1e-6))
    speckle = np.log(draws) + np.float32(np.euler_gamma)
    img += np.float32(SPECKLE) * speckle
    volume = np.clip(np.rint(img), 0, 255).astype(np.uint8)
    truth = {name: np.ceil(d) for name, d in depths.items()}
    return OctSample(volume, depths, truth)
