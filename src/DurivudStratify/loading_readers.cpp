// Built-in readers of OCT, OCTA and segmentation files: the host reader is
// chosen by the file's suffix; no format is parsed here.
#include "loading.h"

namespace workspace {

namespace {

py::object progress_kw(py::object cb) {
    py::dict kw;
    kw["progress_callback"] = cb;
    return kw;
}

bool is_file(py::handle path) { return py::bool_(tvx::global("os").attr("path").attr("isfile")(path)); }

py::object read_dicom_volume(py::object path) {
    py::dict kw;
    kw["as_uint8"] = true;
    // colour frames become grey: a volume is frames x rows x columns
    kw["color_mode"] = "gray";
    py::object vol = tvx::global("fio").attr("read_dicom_file")(path, **kw);
    // A single 2-D frame gets a leading axis through vol[np.newaxis, ...], so a 496 x 512 image
    // comes back as 1 x 496 x 512. A one-frame file is then still a three-dimensional volume of
    // frames x rows x columns and meets the shape rule in volume_refusal.
    if (!vol.is_none() && vol.attr("ndim").cast<int>() == 2)
        vol = vol.attr("__getitem__")(py::make_tuple(tvx::global("np").attr("newaxis"), py::ellipsis()));
    return vol;
}

// Looked up in the module globals at each call. The TIFF path therefore goes through the class's
// registered static methods, not straight to the C++ functions.
py::object window_class() { return tvx::global("DurivudStratify"); }

}  // namespace

// Reads the stack, converts it to grayscale, then passes it through the float sanitiser. Errors
// from the reader or either step are not caught here and go on to TVX_CATCH.
py::object load_tiff_volume(py::object file_path, py::object progress_callback) {
    TVX_TRY("DurivudStratify._load_tiff_volume") {
        py::dict kw = progress_kw(progress_callback);
        py::object items = tvx::global("fio").attr("read_stack_image_file")(file_path, **kw);
        // Exactly three items; anything else is an error, as unpacking is.
        py::tuple parts = py::tuple(items);
        if (parts.size() != 3) {
            PyErr_Format(PyExc_ValueError, "expected 3 values to unpack (got %zd)", (Py_ssize_t)parts.size());
            throw py::error_already_set();
        }
        // Only the first of the three items is used; the other two are read and dropped.
        py::object volume = window_class().attr("_as_grayscale_volume")(parts[0]);
        return window_class().attr("_sanitize_float_volume")(volume);
    }
    TVX_CATCH
}

// Returns None when the path is not a file, for .img, and for any unlisted suffix, so the caller
// sees that nothing was read instead of an error. The .foct and .oct suffixes share one reader.
// The DICOM path gets no progress callback.
py::object load_oct_file(py::object file_path, py::object progress_callback) {
    TVX_TRY("DurivudStratify.loadOCTFile") {
        if (!is_file(file_path)) return py::none();
        std::string ext = str_of(extension_of(file_path));
        py::object fio = tvx::global("fio");
        py::dict kw = progress_kw(progress_callback);
        if (ext == ".foct" || ext == ".oct") return fio.attr("read_foct_file")(file_path, **kw);
        if (ext == ".dcm") return read_dicom_volume(file_path);
        if (ext == ".ioct") return fio.attr("read_ioct_file")(file_path, **kw);
        if (ext == ".img") return py::none();
        if (ext == ".mat") return fio.attr("read_mat_oct_file")(file_path, **kw);
        // Goes through the class attribute and passes the callback by keyword, matching the
        // registered signature filePath, progress_callback=None.
        if (ext == ".tif" || ext == ".tiff") return window_class().attr("_load_tiff_volume")(file_path, **kw);
        return py::none();
    }
    TVX_CATCH
}

// Same dispatch as load_oct_file, but with the OCTA readers. Here both .img and .tvx give None.
py::object load_octa_file(py::object file_path, py::object progress_callback) {
    TVX_TRY("DurivudStratify.loadOCTAFile") {
        if (!is_file(file_path)) return py::none();
        std::string ext = str_of(extension_of(file_path));
        py::object fio = tvx::global("fio");
        py::dict kw = progress_kw(progress_callback);
        if (ext == ".ssada") return fio.attr("read_ssada_file")(file_path, **kw);
        if (ext == ".dcm") return read_dicom_volume(file_path);
        if (ext == ".octa") return fio.attr("read_octa_file")(file_path, **kw);
        if (ext == ".img" || ext == ".tvx") return py::none();
        if (ext == ".mat") return fio.attr("read_mat_octa_file")(file_path, **kw);
        if (ext == ".tif" || ext == ".tiff") return window_class().attr("_load_tiff_volume")(file_path, **kw);
        return py::none();
    }
    TVX_CATCH
}

namespace {

// Tries up to three reads of one .mat file. First only the four named variables, then the whole
// file, then the host's own curve reader. The last read's result is returned unchecked.
py::object read_mat_curve(py::object path, py::object progress_callback) {
    py::object fio = tvx::global("fio");
    py::object validate = tvx::global("dp").attr("validate_curve");
    py::dict kw = progress_kw(progress_callback);
    py::dict sel = progress_kw(progress_callback);
    sel["variable_names"] = py::make_tuple("curve", "volume_size", "permute", "flip");
    py::object data = fio.attr("read_mat_file")(path, **sel);
    bool is_dict = py::isinstance<py::dict>(data);
    // A nested curve dictionary that validate_curve accepts is returned on its own, without the
    // volume_size, permute or flip read beside it.
    if (is_dict && data.contains("curve")) {
        py::object curve = data.attr("__getitem__")("curve");
        if (py::isinstance<py::dict>(curve) && py::bool_(validate(curve))) return curve;
    }
    // When volume_size sits at the top level, the file is read again in full and validated as one
    // curve dictionary.
    if (is_dict && !data.attr("get")("volume_size").is_none()) {
        py::object whole = fio.attr("read_mat_file")(path, **kw);
        if (py::isinstance<py::dict>(whole) && py::bool_(validate(whole))) return whole;
    }
    return fio.attr("read_curve_mat_file")(path, **kw);
}

}  // namespace

// Dispatches by suffix like the volume loaders. The .json, .dcm, bundle and .tvx readers get no
// progress callback; only the .mat path passes it on.
py::object load_curve_file(py::object file_path, py::object progress_callback) {
    TVX_TRY("DurivudStratify.loadCurveFile") {
        try {
            if (!is_file(file_path)) return py::none();
            std::string ext = str_of(extension_of(file_path));  // CURVES.JSON is a curve file too
            py::object fio = tvx::global("fio");
            if (ext == ".json") return fio.attr("read_curve_json_file")(file_path);
            if (ext == ".dcm") return fio.attr("read_curve_dicom_file")(file_path);
            if (ext == ".mat") return read_mat_curve(file_path, progress_callback);
            // Bundle suffixes come from the module constant TVXIMAGE_EXTENSIONS. The two helpers
            // are imported at call time, only when such a file is loaded.
            if (py::tuple(tvx::global("TVXIMAGE_EXTENSIONS")).contains(py::str(ext))) {
                py::object curve_of = tvx::import_from("tarvex.core.tvximage.ext_results", "curve_of");
                py::object load = tvx::import_from("tarvex.core.tvximage.ext_results", "load_extension_data");
                return curve_of(load(file_path));
            }
            if (ext == ".tvx") return fio.attr("read_curve_tvx_file")(file_path);
            return py::none();
        } catch (py::error_already_set &e) {
            // Every failure becomes None: a broken segmentation file must not
            // fail the load of the volumes beside it.
            py::dict kw;
            kw["exc_info"] = e.value();
            // The exception value fills the %s of the message, and exc_info adds its traceback to
            // the log record.
            tvx::global("logger").attr("exception")("Error loading curve file: %s", e.value(), **kw);
            return py::none();
        }
    }
    TVX_CATCH
}

}  // namespace workspace
