"""The stand-in layer model: a hand-made ONNX graph for the synthetic scans of
`oct_sample`, enciphered and split into chunks like a shipped model.

It is no trained network and knows only those scans. The graph takes grey
B-frames as NHWC (frames, rows, A-scans, channels; values 0..1) and gives a
label map (frames, rows, A-scans) whose value at a row is the number of
boundaries at or above it, which is what the extension's model utility turns
into the 14 curves. Inside: the channel mean, two depth-derivative filters
(short and wide for thin layers, tall for the choroid) and a local mean, the
ILM as the first bright row, then for every other boundary the strongest edge
of its polarity in a depth window below (or, for the PVD, above) the
boundary found before it.

    python -m tarvex_demo.layer_model OUT_DIR [--key KEY] [--metadata-only | --chunks-only]

writes `layersegmodel.meta.json` and the chunk files into OUT_DIR. The
enciphered file is reproducible (fixed salt), so the metadata that the
package ships for this model stays valid.
"""
from __future__ import annotations

import argparse
import hashlib
import hmac
import json
import os
import struct

import numpy as np

from tarvex_demo.oct_sample import BOUNDARIES, thickness_range

MODEL_NAME = "layersegmodel"
CHUNK_SIZE = 4096
NOTE = "Stand-in model of the demo: a hand-made graph for the synthetic sample scans only; not a clinical model."

# Sign of the grey-level step going down across each boundary.
POLARITY = {"PVD": 1, "ILM": 1, "NFLGCL": -1, "GCLIPL": 1, "IPLINL": -1, "INLOPL": 1, "OPLONL": -1,
            "ELM": 1, "EZ": 1, "EZIZ": -1, "IZRPE": 1, "RPEBM": -1, "SATHAL": -1, "CHOROID": -1}
TALL = {"SATHAL", "CHOROID"}           # searched on the tall filter
ILM_SHARE = 0.6                        # the nerve fibre layer reaches this share of the brightest
SLACK = 2                              # rows added on both sides of a search window


def build_model():
    import onnx
    from onnx import TensorProto, helper, numpy_helper

    inits, nodes = [], []

    def const(name, value, dtype=np.float32):
        inits.append(numpy_helper.from_array(np.asarray(value, dtype=dtype), name))
        return name

    def node(op, inputs, name, **attrs):
        nodes.append(helper.make_node(op, inputs, [name], **attrs))
        return name

    # Two filters: rows r-4 .. r+3 (kernel row i is row r + i - 4), 15 A-scans.
    w = np.zeros((3, 1, 8, 15), np.float32)
    w[0, 0, 2:4, 3:12] = -1.0 / 18      # two rows above against two at and below, 9 A-scans
    w[0, 0, 4:6, 3:12] = 1.0 / 18
    w[1, 0, 0:4, :] = -1.0 / 60         # four rows against four, 15 A-scans
    w[1, 0, 4:8, :] = 1.0 / 60
    w[2, 0, 3:6, 6:9] = 1.0 / 9         # local mean: 3 rows, 3 A-scans
    const("w", w)
    const("pads", [0, 0, 4, 7, 0, 0, 3, 7], np.int64)

    grey = node("ReduceMean", ["x"], "grey", axes=[3], keepdims=1)               # N H W 1
    nchw = node("Transpose", [grey], "nchw", perm=[0, 3, 1, 2])                 # N 1 H W
    padded = node("Pad", [nchw, "pads"], "padded", mode="edge")
    edges = node("Conv", [padded, "w"], "edges")                                # N 3 H W
    const("split", [1, 1, 1], np.int64)
    nodes.append(helper.make_node("Split", [edges, "split"], ["thin", "tall", "mean"], axis=1))

    # Row index as a float column (1, 1, H, 1).
    shape = node("Shape", ["x"], "shape")
    const("i1", [1], np.int64)
    const("i2", [2], np.int64)
    height = node("Slice", [shape, "i1", "i2"], "height")
    const("zero_i", 0, np.int64)
    const("one_i", 1, np.int64)
    h0 = node("Squeeze", [height], "h0")
    rows_i = node("Range", ["zero_i", h0, "one_i"], "rows_i")
    rows_f = node("Cast", [rows_i], "rows_f", to=TensorProto.FLOAT)
    const("col_shape", [1, 1, -1, 1], np.int64)
    rows = node("Reshape", [rows_f, "col_shape"], "rows")
    const("low", -1e9)

    def pick(score, lo, hi, tag):
        """Row of the largest score with lo <= row <= hi, per A-scan (N 1 1 W)."""
        inside = node("And", [node("GreaterOrEqual", [rows, lo], f"{tag}_ge"),
                              node("LessOrEqual", [rows, hi], f"{tag}_le")], f"{tag}_in")
        masked = node("Where", [inside, score, "low"], f"{tag}_masked")
        idx = node("ArgMax", [masked], f"{tag}_idx", axis=2, keepdims=1)
        found = node("Cast", [idx], f"{tag}_found", to=TensorProto.FLOAT)
        return node("Max", [found, lo], f"{tag}_row")    # an empty window gives its top

    # ILM: the first row as bright as the nerve fibre layer (a share of the
    # column's brightest, the RPE), then the strongest rise around it.
    top = node("ReduceMax", ["mean"], "mean_max", axes=[2], keepdims=1)
    const("share", ILM_SHARE)
    bright = node("GreaterOrEqual", ["mean", node("Mul", [top, "share"], "mean_cut")], "bright")
    first = node("Cast", [node("ArgMax", [node("Cast", [bright], "bright_f", to=TensorProto.FLOAT)],
                               "first_i", axis=2, keepdims=1)], "first", to=TensorProto.FLOAT)
    const("before", -2.0)
    const("after", 1.0)
    found = {"ILM": pick("thin", node("Add", [first, "before"], "ilm_lo"), node("Add", [first, "after"], "ilm_hi"),
                         "ILM")}

    def offset(base, delta, tag):
        return node("Add", [base, const(f"{tag}_d", float(delta))], tag)

    def search(name, ref, lo, hi):
        sign = const(f"{name}_sign", float(POLARITY[name]))
        score = node("Mul", ["tall" if name in TALL else "thin", sign], f"{name}_score")
        found[name] = pick(score, offset(ref, lo, f"{name}_lo"), offset(ref, hi, f"{name}_hi"), name)

    def span(names):
        """Smallest and largest summed thickness of the layers starting at `names`."""
        ranges = [thickness_range(n) for n in names]
        return sum(r[0] for r in ranges), sum(r[1] for r in ranges)

    def down(name, ref, names):
        lo, hi = span(names)
        search(name, found[ref], max(1.0, np.floor(lo) - SLACK), np.ceil(hi) + SLACK)

    def up(name, ref, names):
        lo, hi = span(names)
        search(name, found[ref], -np.ceil(hi) - SLACK, -max(1.0, np.floor(lo) - SLACK))

    # Inner retina downwards from the ILM; the outer retina hangs from the
    # IZ/RPE rise, the strongest one below the ONL, so that the faint ELM is
    # searched in a short window above the EZ.
    up("PVD", "ILM", ["PVD"])
    for prev, name in zip(BOUNDARIES[1:6], BOUNDARIES[2:7]):
        down(name, prev, [prev])
    down("IZRPE", "OPLONL", ["OPLONL", "ELM", "EZ", "EZIZ"])
    up("EZIZ", "IZRPE", ["EZIZ"])
    up("EZ", "EZIZ", ["EZ"])
    up("ELM", "EZ", ["ELM"])
    for prev, name in zip(BOUNDARIES[10:13], BOUNDARIES[11:14]):
        down(name, prev, [prev])

    below = [node("Cast", [node("GreaterOrEqual", [rows, found[n]], f"{n}_below")], f"{n}_below_f",
                  to=TensorProto.FLOAT) for n in BOUNDARIES]
    total = node("Sum", below, "count")                                         # N 1 H W
    const("ax1", [1], np.int64)
    node("Squeeze", [total, "ax1"], "labels")                                  # N H W

    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, ["frames", "rows", "ascans", 3])
    y = helper.make_tensor_value_info("labels", TensorProto.FLOAT, ["frames", "rows", "ascans"])
    graph = helper.make_graph(nodes, "stand_in_layers", [x], [y], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], producer_name="tarvex_demo")
    model.ir_version = 8
    model.doc_string = NOTE
    onnx.checker.check_model(model)
    return model


# --------------------------------------------------------------- cipher --
# The extension's enciphered-file layout: magic, 16-byte salt, iteration
# count (uint32 LE), HMAC-SHA256 tag, then the model bytes XORed with a
# xoshiro256** stream. Written here with a fixed salt so that the file, and
# with it the shipped metadata, is the same on every machine.

_MAGIC = b"TVXENC01"
_ITERATIONS = 100000
_SALT = hashlib.sha256(b"tarvex demo stand-in layer model").digest()[:16]
_M64 = (1 << 64) - 1


def _rotl(x, k):
    return ((x << k) | (x >> (64 - k))) & _M64


def _key_stream(seed: bytes, n: int) -> bytes:
    s = list(struct.unpack("<4Q", seed))
    if not any(s):
        s[0] = 1
    out = bytearray()
    while len(out) < n:
        result = (_rotl((s[1] * 5) & _M64, 7) * 9) & _M64
        t = (s[1] << 17) & _M64
        s[2] ^= s[0]
        s[3] ^= s[1]
        s[1] ^= s[2]
        s[0] ^= s[3]
        s[2] ^= t
        s[3] = _rotl(s[3], 45)
        out += struct.pack("<Q", result)
    return bytes(out[:n])


def encipher(plain: bytes, key: str) -> bytes:
    derived = hashlib.pbkdf2_hmac("sha256", key.encode(), _SALT, _ITERATIONS, 64)
    stream = np.frombuffer(_key_stream(derived[:32], len(plain)), np.uint8)
    body = (np.frombuffer(plain, np.uint8) ^ stream).tobytes()
    header = _MAGIC + _SALT + struct.pack("<I", _ITERATIONS)
    tag = hmac.new(derived[32:], header + body, "sha256").digest()
    return header + tag + body


# --------------------------------------------------------------- chunks --

def package_key() -> str:
    """The model key the extension's manifest names."""
    from launcher import extension_manifest

    return extension_manifest()[0]["model_key"]


def chunked_model(key: str | None = None, chunk_size: int = CHUNK_SIZE) -> tuple[dict, dict]:
    """(metadata, {chunk name: bytes}) of the enciphered stand-in model."""
    data = encipher(build_model().SerializeToString(), key or package_key())
    chunks = {f"{MODEL_NAME}.enc.{i // chunk_size:03d}": data[i:i + chunk_size]
              for i in range(0, len(data), chunk_size)}
    metadata = {
        "note": NOTE,
        "original_size": len(data),
        "original_md5": hashlib.md5(data).hexdigest(),
        "chunks": [{"filename": n, "md5": hashlib.md5(b).hexdigest(), "size": len(b)} for n, b in chunks.items()],
    }
    return metadata, chunks


def write_chunks(folder, key: str | None = None, chunks: bool = True, metadata: bool = True) -> dict:
    """Writes the chunk files and/or the metadata into `folder`; returns the metadata."""
    meta, parts = chunked_model(key)
    os.makedirs(folder, exist_ok=True)
    for name, data in parts.items() if chunks else ():
        with open(os.path.join(folder, name), "wb") as fh:
            fh.write(data)
    if metadata:
        with open(os.path.join(folder, f"{MODEL_NAME}.meta.json"), "w", encoding="utf-8") as fh:
            json.dump(meta, fh, indent=2)
            fh.write("\n")
    return meta


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description="Write the stand-in layer model as chunks with their metadata.")
    ap.add_argument("folder")
    ap.add_argument("--key", help="model key (default: the package's model_key)")
    what = ap.add_mutually_exclusive_group()
    what.add_argument("--metadata-only", action="store_true", help="write only layersegmodel.meta.json")
    what.add_argument("--chunks-only", action="store_true", help="write only the chunk files")
    args = ap.parse_args(argv)
    meta = write_chunks(args.folder, args.key, chunks=not args.metadata_only, metadata=not args.chunks_only)
    print(f"{len(meta['chunks'])} chunks, {meta['original_size']} bytes, in {args.folder}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
