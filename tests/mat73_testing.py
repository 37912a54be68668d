"""Writes MATLAB 7.3 files with h5py the way MATLAB lays them out: a 512-byte
text header, one HDF5 object per variable holding the transpose of the
column-major MATLAB array, its class in "MATLAB_class", cell and struct-array
elements behind references into "#refs#"."""
import h5py
import numpy as np

_CLASSES = {np.float64: "double", np.float32: "single", np.int8: "int8", np.uint8: "uint8", np.int16: "int16",
            np.uint16: "uint16", np.int32: "int32", np.uint32: "uint32", np.int64: "int64", np.uint64: "uint64"}


def write_mat73(path, variables):
    with h5py.File(path, "w", userblock_size=512) as f:
        refs = f.create_group("#refs#")
        for name, value in variables.items():
            _put(f, refs, f, name, value)
    header = b"MATLAB 7.3 MAT-file, Platform: GLNXA64, Created on: Mon Jan  5 10:00:00 2026 HDF5 schema 1.00 ."
    with open(path, "r+b") as fh:
        fh.write(header.ljust(116, b" ") + b"\0" * 8 + b"\0\x02IM")


def _matlab_shape(arr):
    # MATLAB has no 1-D arrays: a vector is a row, a scalar is 1 x 1
    return arr.reshape(1, -1) if arr.ndim < 2 else arr


def _put(f, refs, parent, name, value):
    if isinstance(value, dict):
        group = parent.create_group(name)
        group.attrs["MATLAB_class"] = np.bytes_("struct")
        _fields_attr(group, list(value))
        for key, v in value.items():
            _put(f, refs, group, key, v)
        return group
    if isinstance(value, list) and value and all(isinstance(v, dict) for v in value):
        group = parent.create_group(name)
        group.attrs["MATLAB_class"] = np.bytes_("struct")
        _fields_attr(group, list(value[0]))
        for key in value[0]:
            targets = [_put(f, refs, refs, f"s{len(refs)}", item[key]).ref for item in value]
            group.create_dataset(key, data=np.array(targets, dtype=h5py.ref_dtype).reshape(len(value), 1))
        return group
    if isinstance(value, str):
        codes = np.array([ord(c) for c in value], dtype=np.uint16).reshape(-1, 1)
        ds = parent.create_dataset(name, data=codes)
        ds.attrs["MATLAB_class"] = np.bytes_("char")
        ds.attrs["MATLAB_int_decode"] = np.int32(2)
        return ds
    arr = np.asarray(value)
    if arr.dtype == object:
        cells = _matlab_shape(arr)
        targets = np.empty(cells.shape, dtype=h5py.ref_dtype)
        for index, item in np.ndenumerate(cells):
            targets[index] = _put(f, refs, refs, f"c{len(refs)}", item).ref
        ds = parent.create_dataset(name, data=targets.T)
        ds.attrs["MATLAB_class"] = np.bytes_("cell")
        return ds
    if arr.size == 0:
        ds = parent.create_dataset(name, data=np.array(_matlab_shape(arr).shape, dtype=np.uint64))
        ds.attrs["MATLAB_class"] = np.bytes_(_CLASSES[arr.dtype.type])
        ds.attrs["MATLAB_empty"] = np.uint8(1)
        return ds
    cls = "logical" if arr.dtype == bool else None
    if arr.dtype == bool:
        arr = arr.astype(np.uint8)
    if np.iscomplexobj(arr):
        part = arr.real.dtype
        pair = np.empty(arr.shape, dtype=[("real", part), ("imag", part)])
        pair["real"], pair["imag"] = arr.real, arr.imag
        cls, arr = _CLASSES[part.type], pair
    ds = parent.create_dataset(name, data=_matlab_shape(arr).T)
    ds.attrs["MATLAB_class"] = np.bytes_(cls or _CLASSES[arr.dtype.type])
    return ds


def _fields_attr(group, names):
    vlen = h5py.vlen_dtype(np.dtype("S1"))
    value = np.empty(len(names), dtype=object)
    for i, n in enumerate(names):
        value[i] = np.array(list(n), dtype="S1")
    group.attrs.create("MATLAB_fields", value, dtype=vlen)
