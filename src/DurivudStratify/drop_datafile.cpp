// Reading a dropped ".mat" or ".tvx" data file on the loader's thread into
// one classified payload; MATLAB files are read selectively first.
#include "drop.h"

namespace workspace {

using namespace drop;

namespace {

// Candidate keys handed to fio.mat_volume_from_dict when it searches for the OCT and OCTA volumes.
py::tuple oct_keys() { return py::make_tuple("oct", "imgMat", "imageMat"); }
py::tuple octa_keys() { return py::make_tuple("octa", "octaMat", "imageMatAg"); }

// Only numpy arrays count as volume data here.
bool is_array(py::handle v) { return py::isinstance(v, tvx::global("np").attr("ndarray")); }

// Every payload built in this file names its outcome under "kind".
py::dict kind_payload(const char *kind) {
    py::dict p;
    p["kind"] = kind;
    return p;
}

// "curve", else "seg", else the whole content when it is a curve dictionary
// stored at the top level.
py::object curve_entry(py::handle data) {
    // dict.get gives None both for an absent key and for a key stored as None, so either case
    // moves on to the next source.
    py::object curve = data.attr("get")("curve");
    if (curve.is_none()) curve = data.attr("get")("seg");
    if (curve.is_none() && data.contains("curves") && data.contains("volume_size"))
        curve = py::reinterpret_borrow<py::object>(data);
    return curve;
}

// The call goes through the class attribute, so an override of _unwrap_tvx_mat_value applies.
py::object unwrap(py::handle v) {
    return tvx::global("DurivudStratify").attr("_unwrap_tvx_mat_value")(v);
}

}  // namespace

// Queues a single job and returns at once. If refuse_now answers true, nothing is queued. ctx
// carries the mode, path and extension to _start_volume_load along with the job.
py::object load_dropped_tvx_mat_file(py::object self, py::object file_path) {
    TVX_TRY("DurivudStratify._load_dropped_tvx_mat_file") {
        if (refuse_now(self)) return py::none();
        py::object ext = extension_of(file_path);
        py::dict job;
        job["kind"] = "tvx_mat_drop";
        job["path"] = file_path;
        job["loader"] = self.attr("_read_dropped_tvx_mat_payload");
        py::dict ctx;
        ctx["mode"] = "tvx_mat_drop";
        ctx["file_path"] = file_path;
        ctx["ext"] = ext;
        py::list jobs;
        jobs.append(job);
        self.attr("_start_volume_load")(jobs, ctx);
        return py::none();
    }
    TVX_CATCH
}

py::object read_dropped_tvx_mat_payload(py::object self, py::object path, py::object progress_callback) {
    TVX_TRY("DurivudStratify._read_dropped_tvx_mat_payload") {
        py::object ext = extension_of(path);
        // the host's MATLAB reader may report a percentage alone
        py::object prog = py::cpp_function(
            [progress_callback](py::object pct, py::object msg) {
                // pct is converted with int() before forwarding, and a None callback turns
                // progress reports into no-ops.
                if (!progress_callback.is_none()) progress_callback(builtin("int")(pct), msg);
            },
            py::name("_prog"), py::arg("pct"), py::arg("msg") = "");
        // Progress is reported at 5 before the read and 95 after it.
        prog(5, py::str("Reading ") + ext + py::str(" file..."));
        py::object payload;
        if (is_text(ext, ".mat")) {
            payload = self.attr("_read_dropped_mat_payload")(path, prog);
        } else {
            py::object data;
            // A .tvx read error becomes an "error" payload that already holds file_path and ext,
            // rather than raising.
            try {
                data = tvx::global("fio").attr("read_tvx_file")(path);
            } catch (py::error_already_set &e) {
                logger().attr("error")("Failed to read dropped %s file", ext, py::arg("exc_info") = e.value());
                py::dict p = kind_payload("error");
                p["file_path"] = path;
                p["ext"] = ext;
                return std::move(p);
            }
            payload = tvx::global("DurivudStratify").attr("_tvx_mat_payload_from_data")(data, path, ext);
        }
        prog(95, "Preparing data...");
        // A payload that already names a file keeps that name, while ext is overwritten with the
        // dropped file's extension.
        if (!payload.contains("file_path")) payload.attr("__setitem__")("file_path", path);
        payload.attr("__setitem__")("ext", ext);
        return payload;
    }
    TVX_CATCH
}

// Reads only _MAT_DROP_VARIABLES first. If that raises, returns nothing, or yields none of OCT,
// OCTA or curve, the whole file is read and classified by _tvx_mat_payload_from_data.
py::object read_dropped_mat_payload(py::object self, py::object file_path, py::object progress) {
    TVX_TRY("DurivudStratify._read_dropped_mat_payload") {
        py::object fio = tvx::global("fio");
        py::object cls = tvx::global("DurivudStratify");
        py::object selected = py::none();
        try {
            selected = fio.attr("_mat_load_selected")(file_path, self.attr("_MAT_DROP_VARIABLES"), progress);
        } catch (py::error_already_set &e) {
            logger().attr("debug")("Selective MAT read failed; falling back to full read",
                                   py::arg("exc_info") = e.value());
        }
        // None and an empty selection are both false here, so either goes straight to the full
        // read.
        if (py::bool_(selected)) {
            py::object data = cls.attr("_convert_mat_selected")(selected);
            py::object oct = fio.attr("mat_volume_from_dict")(data, oct_keys(), progress, py::arg("label") = "OCT");
            py::object octa = fio.attr("mat_volume_from_dict")(data, octa_keys(), progress, py::arg("label") = "OCTA");
            py::object curve = cls.attr("_mat_curve_from_dict")(data, file_path, progress);
            if (!oct.is_none() || !octa.is_none() || !curve.is_none()) {
                py::dict p = kind_payload("dict");
                p["oct"] = oct;
                p["octa"] = octa;
                p["curve"] = curve;
                return std::move(p);
            }
        }
        py::object data;
        try {
            data = fio.attr("read_mat_file")(file_path, py::arg("progress_callback") = progress);
        } catch (py::error_already_set &e) {
            logger().attr("error")("Failed to read dropped .mat file", py::arg("exc_info") = e.value());
            // This error payload has no file_path; read_dropped_tvx_mat_payload adds it.
            return kind_payload("error");
        }
        return cls.attr("_tvx_mat_payload_from_data")(data, file_path, ".mat");
    }
    TVX_CATCH
}

// Each selected value is converted from a MATLAB struct where possible; a value whose conversion
// raises is kept as it was read.
py::object convert_mat_selected(py::object selected) {
    TVX_TRY("DurivudStratify._convert_mat_selected") {
        py::object convert = tvx::global("fio").attr("_convert_matlab_struct_to_dict");
        py::dict out;
        for (auto item : py::reinterpret_borrow<py::dict>(selected)) {
            try {
                out[item.first] = convert(item.second);
            } catch (py::error_already_set &) {
                out[item.first] = item.second;
            }
        }
        return std::move(out);
    }
    TVX_CATCH
}

py::object mat_curve_from_dict(py::object data, py::object file_path, py::object progress) {
    TVX_TRY("DurivudStratify._mat_curve_from_dict") {
        // An embedded curve entry is found first and returned unwrapped.
        py::object curve = curve_entry(data);
        if (!curve.is_none()) return unwrap(curve);
        // Without an embedded curve, content that has "volume_size" or "permute" is reread as a
        // curve MAT file. A failure there is logged at debug level and gives None.
        if (data.contains("volume_size") || data.contains("permute")) {
            try {
                return tvx::global("fio").attr("read_curve_mat_file")(file_path, py::arg("progress_callback") = progress);
            } catch (py::error_already_set &e) {
                logger().attr("debug")("Curve MAT read failed", py::arg("exc_info") = e.value());
            }
        }
        return py::none();
    }
    TVX_CATCH
}

// Classifies read content. None is "error", an array or a one-key data wrapper is "bare", and any
// other non-dict is "unsupported". Everything else is a "dict" payload with oct, octa and curve
// entries.
py::object tvx_mat_payload_from_data(py::object data, py::object file_path, py::object ext) {
    TVX_TRY("DurivudStratify._tvx_mat_payload_from_data") {
        if (data.is_none()) return kind_payload("error");
        if (is_array(data)) {
            py::dict p = kind_payload("bare");
            p["value"] = data;
            return std::move(p);
        }
        if (!py::isinstance<py::dict>(data)) return kind_payload("unsupported");
        py::object inner = unwrap(data);
        if (is_array(inner)) {
            py::dict p = kind_payload("bare");
            p["value"] = inner;
            return std::move(p);
        }
        py::object oct, octa, curve;
        // .mat content goes through fio's volume search without a progress callback, while .tvx
        // content is taken from the plain "oct" and "octa" keys and the curve entry.
        if (is_text(ext, ".mat")) {
            py::object fio = tvx::global("fio");
            oct = fio.attr("mat_volume_from_dict")(data, oct_keys(), py::arg("label") = "OCT");
            octa = fio.attr("mat_volume_from_dict")(data, octa_keys(), py::arg("label") = "OCTA");
            curve = tvx::global("DurivudStratify").attr("_mat_curve_from_dict")(data, file_path);
        } else {
            oct = unwrap(data.attr("get")("oct"));
            octa = unwrap(data.attr("get")("octa"));
            curve = unwrap(curve_entry(data));
        }
        py::dict p = kind_payload("dict");
        // Only arrays survive as volumes, so a non-array match becomes None, while curve is kept
        // whatever its type.
        p["oct"] = is_array(oct) ? oct : py::object(py::none());
        p["octa"] = is_array(octa) ? octa : py::object(py::none());
        p["curve"] = curve;
        return std::move(p);
    }
    TVX_CATCH
}

py::object safe_read(py::object reader, py::object file_path) {
    TVX_TRY("DurivudStratify._safe_read") {
        try {
            return reader(file_path);
        } catch (py::error_already_set &e) {
            // The log falls back to the reader object itself when the callable has no __name__.
            py::object name = builtin("getattr")(reader, "__name__", reader);
            logger().attr("warning")("Failed to read %s with %s: %s", file_path, name, e.value());
            return py::none();
        }
    }
    TVX_CATCH
}

py::object unwrap_tvx_mat_value(py::object value) {
    TVX_TRY("DurivudStratify._unwrap_tvx_mat_value") {
        // Only a dict whose single key is "data" and holds an array is unwrapped. For example,
        // {"data": arr} gives arr, but {"data": arr, "x": 1} comes back unchanged.
        if (py::isinstance<py::dict>(value) && py::len(value) == 1 && value.contains("data")) {
            py::object inner = value.attr("__getitem__")("data");
            if (is_array(inner)) return inner;
        }
        return value;
    }
    TVX_CATCH
}

}  // namespace workspace
