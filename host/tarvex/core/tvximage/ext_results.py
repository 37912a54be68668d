"""Result bundles of extensions (".tvximage", ".tvximg", ".ti").

A bundle file is a zip archive holding `manifest.json` (writer id, modality,
layout and the fields with their non-array values) and one `.npy` member per
array. Reading parses JSON and loads arrays with `allow_pickle=False`, so a
bundle file never runs code.
"""
from __future__ import annotations

import datetime as _dt
import errno
import io
import json
import math
import os
import re
import secrets
import stat
import time
import zipfile
from collections.abc import Mapping
from dataclasses import dataclass, field as _dc_field

import numpy as np

from tarvex.utils.dataDict import DataDict
from tarvex.utils.utilsCommon import discard_file

FORMAT = "tvximage-1"
BUNDLE_EXTENSIONS = (".tvximage", ".tvximg", ".ti")

FIELD_OCT = "oct"
FIELD_OCTA = "octa"
FIELD_CURVE = "curve"

# the catalog of OCT workspaces: these names with these content kinds
OCT_LAYOUT = "oct-volumes-1"
_OCT_CATALOG = {FIELD_OCT: "data", FIELD_OCTA: "data", FIELD_CURVE: "curve"}

_MANIFEST = "manifest.json"
_TAG = "__tvx__"


@dataclass
class BundleField:
    """One named entry of a bundle: `content_kind` is "data", "curve", "label" or another text."""

    name: str
    content_kind: str
    payload: object

    def __post_init__(self):
        if not isinstance(self.name, str) or not self.name:
            raise TypeError("field name must be non-empty text")
        if not isinstance(self.content_kind, str) or not self.content_kind:
            raise TypeError("content kind must be non-empty text")


@dataclass
class ExtensionBundle:
    fields: list[BundleField]
    ext_id: str
    modality: str = ""
    layout: str = ""
    created: str = ""
    meta: dict = _dc_field(default_factory=dict)

    def field_names(self) -> list[str]:
        return [f.name for f in self.fields]


def _layout_of(fields) -> str:
    if fields and all(_OCT_CATALOG.get(f.name) == f.content_kind for f in fields):
        return OCT_LAYOUT
    return ""


def make_bundle(fields, ext_id: str, modality: str = "", meta: Mapping | None = None) -> ExtensionBundle:
    """Bundle of the given fields (None entries are skipped) tagged with the writer's id."""
    if not isinstance(ext_id, str) or not ext_id:
        raise TypeError("ext_id must be non-empty text")
    kept = []
    for f in fields:
        if f is None:
            continue
        if not isinstance(f, BundleField):
            raise TypeError(f"bundle fields must be BundleField, got {type(f).__name__}")
        if any(k.name == f.name for k in kept):
            raise ValueError(f"duplicate field name {f.name!r}")
        kept.append(f)
    if not kept:
        raise ValueError("a bundle needs at least one field")
    return ExtensionBundle(fields=kept, ext_id=ext_id, modality=str(modality or ""), layout=_layout_of(kept),
                           created=_dt.datetime.now(_dt.timezone.utc).isoformat(timespec="seconds"),
                           meta=dict(meta or {}))


def ext_id_of(bundle: ExtensionBundle) -> str:
    return bundle.ext_id


def bundle_field(bundle: ExtensionBundle, name: str) -> BundleField | None:
    for f in bundle.fields:
        if f.name == name:
            return f
    return None


def curve_of(bundle: ExtensionBundle):
    """The curve dictionary of a bundle's "curve" field, or None without one."""
    f = bundle_field(bundle, FIELD_CURVE)
    if f is None or f.content_kind != "curve":
        return None
    return f.payload


def shares_oct_layout(bundle: ExtensionBundle, ext_id: str | None = None) -> bool:
    """True when the bundle follows the OCT catalog (oct / octa volumes, curve dictionary).

    The catalog decides, not the writer: a bundle of another extension with
    the same catalog is taken as well. `ext_id` is the asking extension's id.
    """
    return bundle.layout == OCT_LAYOUT and all(_OCT_CATALOG.get(f.name) == f.content_kind
                                               for f in bundle.fields)


# ---- encoding
class _Writer:
    def __init__(self, zf: zipfile.ZipFile):
        self.zf = zf
        self.count = 0

    def array(self, arr: np.ndarray) -> dict:
        if arr.dtype.hasobject or arr.dtype.fields is not None:
            raise TypeError(f"cannot store arrays of dtype {arr.dtype}")
        name = f"arrays/{self.count:05d}.npy"
        self.count += 1
        with self.zf.open(name, "w", force_zip64=True) as fh:
            # ascontiguousarray would turn a 0-d array into 1-d
            np.save(fh, arr if arr.flags.c_contiguous else arr.copy(order="C"), allow_pickle=False)
        return {_TAG: "ndarray", "ref": name}

    def encode(self, value):
        if isinstance(value, np.ndarray):
            return self.array(value)
        if isinstance(value, Mapping):
            items = {}
            for k, v in value.items():
                if not isinstance(k, str):
                    raise TypeError(f"mapping keys must be text, got {type(k).__name__}")
                items[k] = self.encode(v)
            kind = "datadict" if isinstance(value, DataDict) else "dict"
            return {_TAG: kind, "items": items}
        if isinstance(value, tuple):
            return {_TAG: "tuple", "items": [self.encode(v) for v in value]}
        if isinstance(value, list):
            return [self.encode(v) for v in value]
        if isinstance(value, np.generic):
            return {_TAG: "scalar", "value": self.array(np.asarray(value))}
        if isinstance(value, float) and not math.isfinite(value):
            return {_TAG: "float", "value": repr(value)}
        if isinstance(value, complex):
            return {_TAG: "complex", "value": [value.real, value.imag]}
        if isinstance(value, bytes):
            return self.array(np.frombuffer(value, dtype=np.uint8)) | {"bytes": True}
        if value is None or isinstance(value, (bool, int, float, str)):
            return value
        raise TypeError(f"cannot store values of type {type(value).__name__}")


class _Reader:
    def __init__(self, zf: zipfile.ZipFile):
        self.zf = zf

    def array(self, ref: str) -> np.ndarray:
        with self.zf.open(ref) as fh:
            return np.load(io.BytesIO(fh.read()), allow_pickle=False)

    def decode(self, value):
        if isinstance(value, list):
            return [self.decode(v) for v in value]
        if not isinstance(value, dict):
            return value
        tag = value.get(_TAG)
        if tag == "ndarray":
            arr = self.array(value["ref"])
            return arr.tobytes() if value.get("bytes") else arr
        if tag in ("dict", "datadict"):
            items = {k: self.decode(v) for k, v in value["items"].items()}
            return DataDict(items) if tag == "datadict" else items
        if tag == "tuple":
            return tuple(self.decode(v) for v in value["items"])
        if tag == "scalar":
            return self.decode(value["value"])[()]
        if tag == "float":
            return float(value["value"])
        if tag == "complex":
            return complex(*value["value"])
        raise ValueError(f"unknown entry {tag!r} in bundle")


_PART_PREFIX, _PART_SUFFIX = ".tvximage-", ".part"
_STALE_PART_SECONDS = 3600.0


def _remove_stale_parts(folder: str) -> None:
    """Temporaries of this writer untouched for an hour were left by a killed write."""
    now = time.time()
    try:
        with os.scandir(folder) as entries:
            stale = [e.path for e in entries
                     if re.fullmatch(r"\.tvximage-[a-z0-9_]{8}\.part", e.name)
                     and e.is_file(follow_symlinks=False)
                     and e.stat(follow_symlinks=False).st_uid == os.geteuid()
                     and now - e.stat(follow_symlinks=False).st_mtime > _STALE_PART_SECONDS]
    except OSError:
        return
    for p in stale:
        try:
            os.remove(p)
        except OSError:
            pass


def _fsync_path(path: str) -> None:
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def _new_part(folder: str, mode: int = 0o666) -> str:
    """A new, empty temporary in `folder`, created with `mode` as any new file
    gets it there (less the umask, or as a default ACL says): it becomes the
    file when there was none. Created so, not narrowed later: whoever opens it
    before a chmod keeps reading what is written after."""
    alphabet = "abcdefghijklmnopqrstuvwxyz0123456789_"
    for _ in range(100):
        name = _PART_PREFIX + "".join(secrets.choice(alphabet) for _ in range(8)) + _PART_SUFFIX
        path = os.path.join(folder, name)
        try:
            os.close(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_CLOEXEC", 0), mode))
        except FileExistsError:
            continue
        return path
    raise FileExistsError(errno.EEXIST, "no free temporary name", folder)


def _refuse_unwritable(path: str, shown) -> None:
    """A rename needs only the folder's permission: a file this user may not
    write is refused as a direct write would refuse it (root may write anything)."""
    effective = os.access in os.supports_effective_ids
    if os.path.exists(path) and not os.access(path, os.W_OK, effective_ids=effective):
        raise PermissionError(errno.EACCES, os.strerror(errno.EACCES), shown)


def save_extension_data(bundle: ExtensionBundle, file_path, ext_id: str | None = None) -> None:
    """Write `bundle` to `file_path`, tagged with `ext_id` (default: the bundle's own id).

    The file is written next to its target (the file a symbolic link names,
    so the link stays), synced to disk and moved into place with the earlier
    file's permission bits (a new file gets those any new file gets; the data
    is never written under wider ones than the file ends with), so a
    failed or killed write leaves an existing file untouched. A file the user may not write is refused with PermissionError.
    """
    if not isinstance(bundle, ExtensionBundle):
        raise TypeError("expected a bundle made by make_bundle")
    writer_id = ext_id or bundle.ext_id
    path = os.path.realpath(os.fspath(file_path))
    folder = os.path.dirname(path)
    _refuse_unwritable(path, os.fspath(file_path))
    _remove_stale_parts(folder)
    # Over an existing file, no wider than it from the start: a private file
    # stays private while it is written, not only once it is in place.
    tmp = _new_part(folder, stat.S_IMODE(os.stat(path).st_mode) & 0o666 if os.path.exists(path) else 0o666)
    try:
        with zipfile.ZipFile(tmp, "w", compression=zipfile.ZIP_STORED, allowZip64=True) as zf:
            w = _Writer(zf)
            fields = [{"name": f.name, "content_kind": f.content_kind,
                       "payload": w.encode(np.asarray(f.payload) if f.content_kind == "data"
                                           and not isinstance(f.payload, np.ndarray) else f.payload)}
                      for f in bundle.fields]
            manifest = {"format": FORMAT, "ext_id": writer_id, "modality": bundle.modality,
                        "layout": bundle.layout, "created": bundle.created,
                        "meta": w.encode(bundle.meta), "fields": fields}
            zf.writestr(_MANIFEST, json.dumps(manifest, allow_nan=False, indent=1))
        _fsync_path(tmp)
        _refuse_unwritable(path, os.fspath(file_path))  # its mode may have changed meanwhile
        if os.path.exists(path):
            os.chmod(tmp, stat.S_IMODE(os.stat(path).st_mode))
        os.replace(tmp, path)
    except BaseException:
        discard_file(tmp)
        raise
    try:
        _fsync_path(folder)
    except OSError:
        pass  # not every file system syncs a folder; the data is on disk


def load_extension_data(file_path) -> ExtensionBundle:
    """Read a bundle file; raises ValueError for a file that is not a bundle."""
    path = os.fspath(file_path)
    try:
        zf = zipfile.ZipFile(path, "r")
    except zipfile.BadZipFile as exc:
        raise ValueError(f"{path}: not a TvxImage bundle") from exc
    with zf:
        try:
            manifest = json.loads(zf.read(_MANIFEST).decode("utf-8"))
        except (KeyError, UnicodeDecodeError, ValueError) as exc:
            raise ValueError(f"{path}: not a TvxImage bundle (no readable manifest)") from exc
        if not isinstance(manifest, dict) or manifest.get("format") != FORMAT:
            raise ValueError(f"{path}: unsupported bundle format {manifest.get('format')!r}"
                             if isinstance(manifest, dict) else f"{path}: not a TvxImage bundle")
        r = _Reader(zf)
        try:
            fields = [BundleField(f["name"], f["content_kind"], r.decode(f["payload"]))
                      for f in manifest.get("fields", [])]
            meta = r.decode(manifest.get("meta") or {})
        except (KeyError, TypeError) as exc:
            raise ValueError(f"{path}: damaged bundle ({exc})") from exc
    return ExtensionBundle(fields=fields, ext_id=str(manifest.get("ext_id", "")),
                           modality=str(manifest.get("modality", "")), layout=str(manifest.get("layout", "")),
                           created=str(manifest.get("created", "")), meta=dict(meta))


__all__ = ["BundleField", "ExtensionBundle", "make_bundle", "save_extension_data", "load_extension_data",
           "shares_oct_layout", "ext_id_of", "bundle_field", "FIELD_OCT", "FIELD_OCTA", "FIELD_CURVE",
           "OCT_LAYOUT", "BUNDLE_EXTENSIONS"]
