// View transforms (flatten, axis order, flip), region of interest, the
// redraw slots of the side panel and the two orientation selectors.
#include "loading.h"
#include "views.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <vector>

namespace workspace {

namespace {

// Runs the host's flattening and stores its results; on failure the progress
// dialog is closed, the window's flatten state is left as it was, the status
// bar says so and the exception goes on to the caller.
void compute_flattening(py::object self, const py::object &method) {
    py::object progress = self.attr("_create_progress_dialog")("Flatten Data", "Flattening Data...");
    try {
        py::object dp = tvx::global("dp");
        py::object reference = self.attr("curve_data_dict")["None_012"]["curves"]["RPEBM"];
        py::object result = dp.attr("flatten_oct_octa")(self.attr("oct_data_raw"), self.attr("octa_data_raw"),
                                                       py::arg("permute") = "auto", py::arg("method") = method,
                                                       py::arg("reference_curve") = reference);
        // Exactly five values, as tuple unpacking would demand.
        py::tuple values = py::tuple(result);
        if (values.size() != 5) {
            PyErr_Format(PyExc_ValueError, "flatten_oct_octa returned %zd values, expected 5",
                         static_cast<Py_ssize_t>(values.size()));
            throw py::error_already_set();
        }
        self.attr("_update_progress_dialog")(progress, 90);
        py::object mapping = dp.attr("add_flatten_parameters_in_curve_dict")(self.attr("curve_data_dict"), values[2],
                                                                              values[3], values[4]);
        // Stored only once both host calls succeeded, so a failure leaves the
        // previous flattening (and its method) in force.
        self.attr("current_flatten_method") = method;
        self.attr("oct_data_flatten") = py::object(values[0]);
        self.attr("octa_data_flatten") = py::object(values[1]);
        self.attr("flatten_offset") = py::object(values[2]);
        self.attr("flatten_baseline") = py::object(values[3]);
        self.attr("flatten_permute") = py::object(values[4]);
        self.attr("oct_data_flatten_raw") = py::object(values[0]);
        self.attr("octa_data_flatten_raw") = py::object(values[1]);
        self.attr("curve_data_dict") = mapping;
        self.attr("_update_progress_dialog")(progress, 100);
    } catch (py::error_already_set &e) {
        std::string reason = py::str(e.value()).cast<std::string>();
        try {
            if (!progress.is_none()) progress.attr("close")();
        } catch (py::error_already_set &) {
            // The dialog may already be gone; the flattening error matters more.
        }
        try {
            tvx::global("logger").attr("error")("Flattening failed: %s", e.value());
            show_status(self, ("Flattening failed: " + reason).c_str(), 5000);
        } catch (py::error_already_set &) {
        }
        throw;
    }
}

// Windows inside onTransform_changed. Its automatic region of interest
// would redraw the editor's curves through onROIChanged, and the transform
// redraws everything a moment later: one orientation change, one redraw.
std::vector<PyObject *> g_in_transform;

struct InTransform {
    explicit InTransform(py::handle w) : window(w.ptr()) { g_in_transform.push_back(window); }
    ~InTransform() {
        auto it = std::find(g_in_transform.rbegin(), g_in_transform.rend(), window);
        if (it != g_in_transform.rend()) g_in_transform.erase(std::next(it).base());
    }
    InTransform(const InTransform &) = delete;
    InTransform &operator=(const InTransform &) = delete;
    PyObject *window;
};

bool in_transform(py::handle w) {
    return std::find(g_in_transform.begin(), g_in_transform.end(), w.ptr()) != g_in_transform.end();
}

}  // namespace

py::object on_transform_changed(py::object self) {
    TVX_TRY("DurivudStratify.onTransform_changed") {
        if (self.attr("oct_data").is_none() && self.attr("octa_data").is_none()) return py::none();
        InTransform guard(self);
        py::object ui = self.attr("ui");
        py::object np = tvx::global("np");

        py::object method = ui.attr("comboBox_flatten").attr("currentText")();
        if (!method.equal(py::str("None")) &&
            (py::object(self.attr("flatten_baseline")).equal(py::int_(-1)) ||
             py::object(self.attr("current_flatten_method")).not_equal(method)))
            compute_flattening(self, method);

        // Views of the stored volumes: each run starts again from them, so
        // orders and flips never accumulate and nothing is copied.
        const char *sources[] = {"oct_data_raw", "octa_data_raw", "oct_data_flatten_raw", "octa_data_flatten_raw"};
        py::object vols[4];
        for (int i = 0; i < 4; ++i) vols[i] = self.attr(sources[i]);

        py::object permute_text = ui.attr("comboBox_permute").attr("currentText")();
        py::list order;
        for (py::handle piece : permute_text.attr("split")(",")) order.append(py::int_(py::reinterpret_borrow<py::object>(piece)));
        if (!py::tuple(order).equal(py::make_tuple(0, 1, 2)))
            for (auto &v : vols)
                if (!v.is_none()) v = np.attr("transpose")(v, order);

        py::object flip_text = ui.attr("comboBox_flip").attr("currentText")();
        int axis = flip_text.equal(py::str("Left-Right")) ? 2 : flip_text.equal(py::str("Up-Down")) ? 1 : 0;
        if (axis)
            for (auto &v : vols)
                if (!v.is_none()) v = np.attr("flip")(v, py::arg("axis") = axis);

        py::object key = tvx::global("dp").attr("generate_curve_dict_key")(permute_text, flip_text);
        self.attr("gCurve_data") = self.attr("curve_data_dict")[key];

        const char *targets[] = {"oct_data", "octa_data", "oct_data_flatten", "octa_data_flatten"};
        for (int i = 0; i < 4; ++i) self.attr(targets[i]) = vols[i];

        const bool roi_later = !vols[0].is_none() && roi_in_flight_for(self, vols[0]);
        if (!vols[0].is_none()) {
            py::object shape = vols[0].attr("shape");
            py::object frames = shape[py::int_(0)], rows = shape[py::int_(1)];
            py::object last_row = rows - py::int_(1);
            ui.attr("lineEdit_totalFrame").attr("setText")(py::str(frames));
            ui.attr("spinBox_frameIdx").attr("setMaximum")(frames);
            py::object top = ui.attr("spinBox_roi_top"), bot = ui.attr("spinBox_roi_bot");
            if (top.attr("value")() > last_row) top.attr("setValue")(last_row);
            if (bot.attr("value")() > rows) bot.attr("setValue")(rows);
            top.attr("setMaximum")(last_row);
            bot.attr("setMaximum")(rows);
            if (!roi_later) self.attr("onAutoROI")();
        }
        self.attr("onTabChanged")(py::arg("autoRange") = true);
        if (roi_later) {
            // The region of interest was being computed meanwhile; it moves
            // only the B-frame's region lines, redrawn as onROIChanged would.
            self.attr("onAutoROI")();
            self.attr("onTabChanged")(py::arg("autoRange") = true, py::arg("roi_update") = true);
        }
        self.attr("_update_data_status_bar")();
        return py::none();
    }
    TVX_CATCH
}

namespace {

// The automatic region of interest of `volume_data` (never written).
// `known_peak`: the largest value, when a load has just read the volume
// whole and found every value finite.
py::object roi_of(py::object volume_data, std::optional<double> known_peak) {
    py::object np = tvx::global("np");
    py::object logger = tvx::global("logger");
    py::object rows = volume_data.attr("shape")[py::int_(1)];
    auto full_height = [&] { return py::make_tuple(0, rows); };

    // The common types are read in one pass in C++; others go through NumPy.
    std::optional<RoiFigures> figures =
        known_peak ? std::optional<RoiFigures>(finite_roi_figures(volume_data, *known_peak)) : roi_figures(volume_data);
    double peak;
    if (figures) {
        peak = figures->peak;
    } else {
        // Also run on the region-of-interest thread: nanmax without its all-NaN
        // warning, so no warning filter is touched (see numpy_nan_range).
        tvx::QuietFloats quiet;
        try {
            peak = py::float_(np.attr("fmax").attr("reduce")(volume_data, py::arg("axis") = py::none())).cast<double>();
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_ValueError)) throw;
            peak = std::numeric_limits<double>::quiet_NaN();
        }
    }
    const char *sparse = "Auto ROI: insufficient bright pixels for surface fitting (max=%s), using full height";
    if (!std::isfinite(peak)) {
        logger.attr("warning")(sparse, py::float_(peak));
        return full_height();
    }
    bool bright;
    if (figures) {
        bright = figures->bright;
    } else {
        py::object ascan_peaks;
        {
            tvx::QuietFloats quiet;
            ascan_peaks = np.attr("fmax").attr("reduce")(volume_data, py::arg("axis") = 1);
        }
        bright = py::bool_(np.attr("any")(ascan_peaks.attr("__gt__")(py::float_(0.6 * peak))));
    }
    if (!bright) {
        logger.attr("warning")(sparse, py::float_(peak));
        return full_height();
    }
    try {
        // The host gets a volume without non-finite values; the one given
        // here (the stored volume or a view of it) is never written.
        py::object finite;
        if (!figures)
            finite = np.attr("nan_to_num")(volume_data, py::arg("copy") = true, py::arg("nan") = 0.0,
                                           py::arg("posinf") = 0.0, py::arg("neginf") = 0.0);
        else
            finite = figures->non_finite ? finite_copy(volume_data) : volume_data;
        return tvx::global("dp").attr("calculate_roi")(finite);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        logger.attr("warning")("Auto ROI: calculate_roi failed (%s), using full height", e.value());
        return full_height();
    }
}

// One pool thread for regions of interest computed while a load is applied.
py::object roi_pool() {
    py::module_ m = tvx::this_module();
    py::object pool = py::getattr(m, "_roi_pool", py::none());
    if (pool.is_none()) {
        pool = tvx::import_from("concurrent.futures", "ThreadPoolExecutor")(
            py::arg("max_workers") = 1, py::arg("thread_name_prefix") = "stratify-roi");
        m.attr("_roi_pool") = pool;
    }
    return pool;
}

}  // namespace

BackgroundRoi::BackgroundRoi(py::handle self, py::object volume) : window(py::reinterpret_borrow<py::object>(self)) {
    // The load has just read this very volume whole.
    std::optional<double> peak = known_peak_of(volume);
    py::object job = py::cpp_function([volume, peak]() { return roi_of(volume, peak); });
    window.attr("_roi_in_flight") = py::make_tuple(volume, roi_pool().attr("submit")(job));
}

BackgroundRoi::~BackgroundRoi() {
    // Dropped however the apply ends: a result nobody took is not kept.
    PyObject *pending = PyErr_GetRaisedException();
    if (PyObject_SetAttrString(window.ptr(), "_roi_in_flight", Py_None) != 0) PyErr_Clear();
    PyErr_SetRaisedException(pending);
}

bool roi_in_flight_for(py::handle self, py::handle volume) {
    py::object pending = py::getattr(self, "_roi_in_flight", py::none());
    return !pending.is_none() && py::tuple(pending)[0].ptr() == volume.ptr();
}

py::object calculate_roi_safe(py::object self, py::object volume_data) {
    TVX_TRY("DurivudStratify._calculate_roi_safe") {
        if (roi_in_flight_for(self, volume_data)) {
            py::tuple pending = self.attr("_roi_in_flight");
            self.attr("_roi_in_flight") = py::none();
            return pending[1].attr("result")();
        }
        return roi_of(volume_data, std::nullopt);
    }
    TVX_CATCH
}

py::object on_auto_roi(py::object self) {
    TVX_TRY("DurivudStratify.onAutoROI") {
        py::object oct = self.attr("oct_data"), octa = self.attr("octa_data");
        if (oct.is_none() && octa.is_none()) {
            show_status(self, "No data is loaded", 5000);
            return py::none();
        }
        py::object statusbar = self.attr("ui").attr("statusbar");
        statusbar.attr("showMessage")("Computing ROI...", 5000);
        statusbar.attr("repaint")();
        py::object roi = self.attr("_calculate_roi_safe")(oct.is_none() ? octa : oct);
        py::object top = roi[py::int_(0)], bottom = roi[py::int_(1)];
        py::object ui = self.attr("ui");
        py::object top_box = ui.attr("spinBox_roi_top"), bot_box = ui.attr("spinBox_roi_bot");
        {
            tvx::SignalBlocker quiet_top(top_box), quiet_bot(bot_box);
            top_box.attr("setValue")(py::int_(top));
            bot_box.attr("setValue")(py::int_(bottom));
        }
        self.attr("onROIChanged")();
        show_status(self, "ROI updated", 5000);
        return py::none();
    }
    TVX_CATCH
}

py::object on_tab_changed(py::object self, py::object autoRange, py::object roi_update) {
    TVX_TRY("DurivudStratify.onTabChanged") {
        py::object ui = self.attr("ui");
        py::list keys(self.attr("tab_initializers").attr("keys")());
        ui.attr("stackedWidget").attr("setCurrentIndex")(keys.attr("index")("Stratify"));
        for (const char *group : {"groupBox_4", "groupBox_frame", "groupBox_5"})
            ui.attr(group).attr("setVisible")(true);
        py::object editor = self.attr("Stratify");
        if (!editor.is_none())
            editor.attr("onTabChanged")(py::arg("autoRange") = py::bool_(autoRange),
                                        py::arg("roi_update") = py::bool_(roi_update));
        return py::none();
    }
    TVX_CATCH
}

py::object on_roi_changed(py::object self) {
    TVX_TRY("DurivudStratify.onROIChanged") {
        if (self.attr("oct_data").is_none()) return py::none();
        if (in_transform(self)) return py::none();  // the transform's own full redraw follows
        self.attr("onTabChanged")(py::arg("autoRange") = true, py::arg("roi_update") = true);
        return py::none();
    }
    TVX_CATCH
}

py::object on_changed_octa_visibility(py::object self) {
    TVX_TRY("DurivudStratify.on_changedOCTAVisibility") {
        self.attr("onTabChanged")(py::arg("autoRange") = true);
        return py::none();
    }
    TVX_CATCH
}

namespace {

// The orientation redraw itself comes from onTransform_changed, which runs
// first on the same signal; this only re-binds the editor's views. Without
// an editor there is nothing to re-bind.
void empty_refresh(py::object self) {
    py::object editor = self.attr("Stratify");
    if (editor.is_none()) return;
    editor.attr("_refreshGUI")(py::arg("updateItems") = tvx::global("UpdateUIItems")());
}

}  // namespace

py::object on_permute_changed(py::object self, py::object /*state*/) {
    TVX_TRY("DurivudStratify.onPermute_changed") {
        empty_refresh(self);
        return py::none();
    }
    TVX_CATCH
}

py::object on_flip_changed(py::object self, py::object /*state*/) {
    TVX_TRY("DurivudStratify.onFlip_changed") {
        empty_refresh(self);
        return py::none();
    }
    TVX_CATCH
}

}  // namespace workspace
