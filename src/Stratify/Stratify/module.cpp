// Top level of the editor module: imports in their fixed order (VTK and the
// host's VTK utilities behind guards), the en-face tables and the classes.
#include "editor.h"
#include "views.h"

#include <string>

namespace editor {

// The twelve update-item names, spelled as the views pass them to ui_items.
const char *const kFlags[12] = {
    "bframeA_oct",  "bframeA_curve",      "bframeA_indicators", "bframeB_oct",
    "bframeA_octa", "bframeB_curve",      "bframeB_indicators", "enfaceA_img",
    "enfaceA_indicators", "enfaceA_interp", "enfaceB_img",      "enfaceB_indicators",
};

// Fourteen boundary entries in fixed order from PVD to CHOROID. Each pairs an upper-case name with
// a lower-case key, three values from 0 to 255 and a layout name. The upper-case names are the
// ones the en-face slab presets refer to.
const Boundary kBoundaries[14] = {
    {"PVD", "pvd", 172, 81, 252, "horizontalLayout_40"},
    {"ILM", "ilm", 0, 255, 0, "horizontalLayout_2"},
    {"NFLGCL", "nflgcl", 0, 255, 255, "horizontalLayout_4"},
    {"GCLIPL", "gclipl", 0, 155, 0, "horizontalLayout_5"},
    {"IPLINL", "iplinl", 255, 145, 0, "horizontalLayout_6"},
    {"INLOPL", "inlopl", 255, 0, 255, "horizontalLayout_7"},
    {"OPLONL", "oplonl", 255, 255, 0, "horizontalLayout_8"},
    {"ELM", "elm", 0, 155, 155, "horizontalLayout_9"},
    {"EZ", "ez", 255, 85, 55, "horizontalLayout_10"},
    {"EZIZ", "eziz", 13, 255, 203, "horizontalLayout_11"},
    {"IZRPE", "izrpe", 255, 0, 255, "horizontalLayout_12"},
    {"RPEBM", "rpebm", 0, 0, 255, "horizontalLayout_13"},
    {"SATHAL", "sathal", 255, 50, 150, "horizontalLayout_14"},
    {"CHOROID", "choroid", 250, 250, 55, "horizontalLayout_21"},
};

// Each name becomes a True keyword argument. For example, {"bframeB_oct", "enfaceA_interp"}
// becomes UpdateUIItems(bframeB_oct=True, enfaceA_interp=True).
py::object ui_items(std::initializer_list<const char *> names) {
    py::dict kwargs;
    for (const char *n : names) kwargs[n] = true;
    return ui_items(kwargs);
}

py::object ui_items(py::dict kwargs) { return tvx::global("UpdateUIItems")(**kwargs); }

// Goes through the editor's _refreshGUI with the flags object as updateItems.
void refresh(py::handle self, py::handle items) { self.attr("_refreshGUI")(py::arg("updateItems") = items); }

py::object attr_or_none(py::handle obj, const char *name) { return py::getattr(obj, name, py::none()); }

namespace {
// A null result from the C API means a Python exception is pending; error_already_set captures it
// so it propagates as the original exception.
py::object steal(PyObject *o) {
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}
}  // namespace

// Uses Python's + and - protocol, so numpy arrays broadcast; for example, a curve plus a
// per-column offset array adds column by column.
py::object py_add(py::handle a, py::handle b) { return steal(PyNumber_Add(a.ptr(), b.ptr())); }
py::object py_sub(py::handle a, py::handle b) { return steal(PyNumber_Subtract(a.ptr(), b.ptr())); }

bool flatten_shown(py::handle window) {
    // Any combo text other than "None" counts as flattened.
    return !window.attr("ui").attr("comboBox_flatten").attr("currentText")().equal(py::str("None"));
}

long current_frame_index(py::handle window) {
    // The spin box counts frames from 1; the return value counts from 0, so a display of 1 gives
    // 0.
    return py::int_(window.attr("ui").attr("spinBox_frameIdx").attr("value")()).cast<long>() - 1;
}

namespace {

// Whether some value of `a` is above 1 (NaN is not). Curves are floating
// point and traced ones answer at their first value, so the common types are
// scanned here with an early exit instead of comparing the whole array.
template <class T>
bool any_above_one(const py::buffer_info &info) {
    // Offsets use the buffer's byte strides, so sliced and transposed views are read in place. The
    // caller only sends one- or two-dimensional buffers.
    const auto *base = static_cast<const char *>(info.ptr);
    if (info.ndim == 1) {
        for (py::ssize_t i = 0; i < info.shape[0]; ++i)
            if (*reinterpret_cast<const T *>(base + i * info.strides[0]) > T(1)) return true;
        return false;
    }
    for (py::ssize_t i = 0; i < info.shape[0]; ++i)
        for (py::ssize_t j = 0; j < info.shape[1]; ++j)
            if (*reinterpret_cast<const T *>(base + i * info.strides[0] + j * info.strides[1]) > T(1)) return true;
    return false;
}

}  // namespace

// float64 and float32 arrays with one or two dimensions take the scanning path. Anything else is
// answered by numpy.any(a > 1). An empty array has no value above 1 and gives false.
bool traced(py::handle a) {
    py::object np = tvx::global("np");
    if (py::isinstance(a, np.attr("ndarray"))) {
        int ndim = py::int_(a.attr("ndim")).cast<int>();
        std::string code = py::str(a.attr("dtype").attr("char"));
        // numpy's dtype codes 'd' and 'f' are float64 and float32.
        if ((ndim == 1 || ndim == 2) && (code == "d" || code == "f")) {
            py::buffer_info info = py::reinterpret_borrow<py::buffer>(a).request();
            return code == "d" ? any_above_one<double>(info) : any_above_one<float>(info);
        }
    }
    // The comparison may raise; steal turns the null result into that exception.
    return py::bool_(np.attr("any")(steal(PyObject_RichCompare(a.ptr(), py::int_(1).ptr(), Py_GT))));
}

double spin_value(py::handle ui, const char *name) { return py::float_(ui.attr(name).attr("value")()).cast<double>(); }

py::list levels_0_255() {
    py::list l;
    l.append(0);
    l.append(255);
    return l;
}

}  // namespace editor

namespace {

// Names bound to empty classes when VTK cannot be imported, so module-level references to them
// still resolve.
const char *const kVtkPlaceholders[] = {
    "vtkActor",     "vtkPolyDataMapper", "vtkRenderer",   "vtkCameraOrientationWidget", "vtkLookupTable",
    "vtkPoints",    "vtkFloatArray",     "vtkPolyData",   "vtkCellArray",               "vtkLight", "vtkIdTypeArray", "vtkTypeInt32Array",
    "vtkCellPicker", "QVTKRenderWindowInteractor",         "vtkInteractorStyleTrackballCamera", "vtkSMPTools",
    "vtkRenderWindow",
};

// Equivalent to type(name, (), ns), with __module__ set to this module's name so the class reports
// itself as belonging here.
py::object empty_class(py::module_ &m, const char *name) {
    py::dict ns;
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = name;
    return tvx::builtin("type")(name, py::tuple(), ns);
}

// Only an import error means "no VTK"; anything else fails the module.
void bind_vtk(py::module_ &m) {
    // Any ImportError along this chain sends all placeholders into place, including over names
    // that earlier steps had already bound.
    try {
        py::module_::import("vtkmodules.vtkInteractionStyle");
        py::module_::import("vtkmodules.vtkRenderingOpenGL2");
        tvx::bind_from("vtkmodules.qt.QVTKRenderWindowInteractor", {"QVTKRenderWindowInteractor"});
        tvx::bind_from("vtkmodules.util", {"numpy_support"});
        tvx::bind_from("vtkmodules.vtkCommonCore", {"VTK_FLOAT", "vtkFloatArray", "vtkIdTypeArray", "vtkLookupTable", "vtkPoints", "vtkSMPTools", "vtkTypeInt32Array"});
        tvx::bind_from("vtkmodules.vtkCommonDataModel", {"vtkCellArray", "vtkPolyData"});
        tvx::bind_from("vtkmodules.vtkInteractionStyle", {"vtkInteractorStyleTrackballCamera"});
        tvx::bind_from("vtkmodules.vtkInteractionWidgets", {"vtkCameraOrientationWidget"});
        tvx::bind_from("vtkmodules.vtkRenderingCore",
                  {"vtkActor", "vtkCellPicker", "vtkLight", "vtkPolyDataMapper", "vtkRenderer", "vtkRenderWindow"});
        m.attr("VTK_AVAILABLE") = true;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        py::object logger = m.attr("logger");
        logger.attr("warning")("VTK modules not available in Stratify: %s", e.value());
        logger.attr("warning")("VTK-related functionality will be disabled.");
        for (const char *name : kVtkPlaceholders) m.attr(name) = empty_class(m, name);
        // These two names become None rather than classes.
        m.attr("VTK_FLOAT") = py::none();
        m.attr("numpy_support") = py::none();
        m.attr("VTK_AVAILABLE") = false;
    }
}

// A trackball style that picks on a click.
void define_pick_style() {
    // Defined only when VTK loaded, because its base would otherwise be an empty placeholder
    // class.
    tvx::ClassBuilder cls("_VolumePickInteractorStyle", tvx::global("vtkInteractorStyleTrackballCamera"));
    cls.method("__init__", "self, owner", editor::views::pick_style_init);
    cls.method("_on_left_press", "self, _obj, _event", editor::views::pick_style_on_left_press);
    cls.method("_on_left_release", "self, _obj, _event", editor::views::pick_style_on_left_release);
    cls.create();
}

// Accepts and ignores any arguments.
py::object nothing(py::args, py::kwargs) { return py::none(); }

// Stand-ins for the VTK render widget on a machine without OpenGL.
void define_no_opengl_classes() {
    {
        tvx::ClassBuilder cls("_NoOpenGlRenderWindow", py::tuple(),
                              "Swallows the render-window calls the surrounding code makes.");
        cls.method("Render", "self", [](py::object) { return py::none(); });
        cls.method("AddRenderer", "self, *args, **kwargs", nothing);
        cls.method("MakeCurrent", "self", [](py::object) { return py::none(); });
        // Looks up _NoOpenGlInteractor at call time, so it resolves even though that class is
        // created after this one, and each call returns a new instance.
        cls.method("GetInteractor", "self", [](py::object) {
            TVX_TRY("_NoOpenGlRenderWindow.GetInteractor") { return tvx::global("_NoOpenGlInteractor")(); }
            TVX_CATCH
        });
        cls.create();
    }
    {
        tvx::ClassBuilder cls("_NoOpenGlInteractor", py::tuple(), "Swallows interactor-style calls.");
        cls.method("SetInteractorStyle", "self, *args, **kwargs", nothing);
        cls.create();
    }
    {
        tvx::ClassBuilder cls("_NoOpenGlView", tvx::global("QLabel"));
        cls.attr("_NULL_RENDER_WINDOW", tvx::global("_NoOpenGlRenderWindow")());
        cls.method("__init__", "self, message: str, parent=None", [](py::object self, py::object message,
                                                                     py::object parent) {
            TVX_TRY("_NoOpenGlView.__init__") {
                py::object Qt = tvx::global("Qt");
                tvx::init_base(tvx::global("QLabel"), self, message, parent);
                self.attr("setWordWrap")(true);
                self.attr("setAlignment")(Qt.attr("AlignmentFlag").attr("AlignCenter"));
                self.attr("setMinimumHeight")(160);
                self.attr("setTextInteractionFlags")(Qt.attr("TextInteractionFlag").attr("TextSelectableByMouse"));
                self.attr("setStyleSheet")("color: #9aa0a6; padding: 24px;");
                return py::none();
            }
            TVX_CATCH
        });
        cls.method("GetRenderWindow", "self", [](py::object self) {
            TVX_TRY("_NoOpenGlView.GetRenderWindow") { return self.attr("_NULL_RENDER_WINDOW"); }
            TVX_CATCH
        });
        // Initialize, Start and Finalize are no-ops, so lifecycle code can call them on either
        // view.
        for (const char *name : {"Initialize", "Start", "Finalize"})
            cls.method(name, "self", [](py::object) { return py::none(); });
        cls.create();
    }
}

// The host's VTK utilities are optional: local stand-ins answer without them.
void bind_vtk_utilities(py::module_ &m) {
    try {
        // Only an ImportError selects the local fallbacks; any other failure propagates.
        tvx::bind_from("tarvex.utils.utilsVtk",
                  {"install_vtk_log_redirect", "opengl_is_usable", "opengl_unavailable_message"});
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        // The fallback redirect installs nothing and reports False.
        tvx::def_function("install_vtk_log_redirect", "", [] { return py::bool_(false); }, {.returns = "bool"});
        tvx::def_function(
            "opengl_is_usable", "*, refresh: bool = False",
            [](py::object) {
                // Answers from VTK_AVAILABLE, so the refresh argument has no effect.
                TVX_TRY("opengl_is_usable") { return py::bool_(py::bool_(tvx::global("VTK_AVAILABLE"))); }
                TVX_CATCH
            },
            {.doc = "Fall back to VTK's importability when the probe is unavailable.", .returns = "bool"});
        tvx::def_function(
            "opengl_unavailable_message", "purpose: str = 'The 3-D view'",
            [](py::str purpose) {
                // Appends a fixed sentence to purpose, so the default gives "The 3-D view is
                // unavailable: …".
                return py::str(purpose + py::str(" is unavailable: this build of Tarvex has no OpenGL probe."));
            },
            {.returns = "str"});
    }
}

// Builds a tuple of (boundary name, weight) pairs from the given list.
py::tuple terms(std::initializer_list<std::pair<const char *, double>> items) {
    py::list l;
    for (auto [key, w] : items) l.append(py::make_tuple(key, w));
    return py::tuple(l);
}

void define_enface_tables(py::module_ &m) {
    m.attr("ENFACE_MODE_CYCLE") = py::make_tuple("layer", "oct", "octa");
    py::dict labels;
    labels["layer"] = "Layer";
    labels["oct"] = "OCT";
    labels["octa"] = "OCTA";
    m.attr("ENFACE_MODE_LABELS") = labels;

    py::dict slabs;
    // Each preset is an (upper surface, lower surface) pair of weighted boundaries, and the
    // weights on each side add up to 1.0. Superficial ends where Intermediate begins, at the
    // 0.33/0.67 blend of NFLGCL and IPLINL.
    slabs["Superficial"] = py::make_tuple(terms({{"ILM", 1.0}}), terms({{"NFLGCL", 0.33}, {"IPLINL", 0.67}}));
    slabs["Intermediate"] = py::make_tuple(terms({{"NFLGCL", 0.33}, {"IPLINL", 0.67}}), terms({{"OPLONL", 1.0}}));
    // Deep and Outer have identical terms.
    slabs["Deep"] = py::make_tuple(terms({{"OPLONL", 1.0}}), terms({{"RPEBM", 1.0}}));
    slabs["Inner"] = py::make_tuple(terms({{"ILM", 1.0}}), terms({{"OPLONL", 1.0}}));
    slabs["Outer"] = py::make_tuple(terms({{"OPLONL", 1.0}}), terms({{"RPEBM", 1.0}}));
    slabs["Choroid"] = py::make_tuple(terms({{"RPEBM", 1.0}}), terms({{"CHOROID", 1.0}}));
    slabs["Whole"] = py::make_tuple(terms({{"ILM", 1.0}}), terms({{"CHOROID", 1.0}}));
    m.attr("ENFACE_SLAB_PRESETS") = slabs;

    py::dict proj;
    proj["oct"] = "Mean";
    proj["octa"] = "Maximum";
    m.attr("ENFACE_PROJ_TYPES") = proj;

    // No positions: evenly spaced stops at 0.0 and 1.0, black to white.
    py::object gray = m.attr("pg").attr("colormap").attr("ColorMap")(py::none(), py::make_tuple(0.0, 1.0));
    // The same object serves as the oct colour map below.
    m.attr("_ENFACE_GRAYSCALE_CMAP") = gray;
    py::dict cmaps;
    cmaps["layer"] = "turbo";
    cmaps["oct"] = gray;
    // angio_colormap is called once, when the module loads; every editor shares its result.
    cmaps["octa"] = m.attr("angio_colormap")();
    m.attr("ENFACE_MODE_CMAPS") = cmaps;
}

// Marks the source line of the step that runs, for the traceback of a failed load.
#define STEP line = __LINE__;

}  // namespace

TVX_MODULE_INIT(Stratify, m) {
    // Updated by each STEP, so the catch knows which step failed.
    int line = __LINE__;
    try {
        STEP tvx::quiet_ml_runtime();  // before the host's modules bring the runtime in
        STEP for (const char *name : {"logging", "os", "timeit"}) m.attr(name) = tvx::import(name);
        STEP m.attr("np") = tvx::import("numpy");
        STEP m.attr("pg") = tvx::import("pyqtgraph");
        STEP tvx::bind_from("PySide6.QtCore", {"QByteArray", "QEvent", "QSize", "Qt", "QThread", "QTimer", "Signal", "Slot"});
        STEP tvx::bind_from("PySide6.QtGui", {"QColor", "QIcon", "QImage", "QPainter", "QPainterPath", "QPen", "QPixmap"});
        STEP tvx::bind_from("PySide6.QtWidgets", {"QApplication", "QLabel", "QMessageBox", "QProgressDialog",
                                                "QSizePolicy", "QSplitter", "QVBoxLayout", "QWidget"});
        STEP tvx::bind_from("scipy.interpolate", {"PchipInterpolator"});
        STEP tvx::bind_from("..utils.model_rejoin", {"get_model_file_path", "stop_downloads_when"});
        STEP m.attr("logger") = m.attr("logging").attr("getLogger")(m.attr("__name__"));

        STEP bind_vtk(m);
        // Skipped without VTK, since the trackball base would be a placeholder.
        STEP if (py::bool_(m.attr("VTK_AVAILABLE"))) define_pick_style();
        STEP define_no_opengl_classes();

        STEP tvx::bind_from("tarvex.utils.bframeWorker", {"BFrameRefreshWorker"});
        STEP tvx::bind_from("tarvex.utils.colorMaps", {"angio_colormap"});
        STEP tvx::bind_from("tarvex.utils.curveEditorPlot", {"CurveEditorPlot"});
        STEP tvx::bind_from("tarvex.utils.indicatorPlot", {"IndicatorPlot"});
        STEP m.attr("dp") = tvx::import_from("tarvex.utils.utilsDataProcessing", "DataProcessing");
        STEP tvx::bind_from("tarvex.utils.utilsONNXProvider", {"create_onnx_session", "get_available_devices"});
        STEP tvx::bind_from("tarvex.utils.utilsPyside6", {"pump_events_once"});
        STEP bind_vtk_utilities(m);
        STEP tvx::bind_from("pyqtgraph.dockarea", {"Dock", "DockArea"});
        STEP tvx::bind_from("..utils.utils", {"utils"});
        STEP tvx::bind_from(".StratifyUI", {"Ui_Stratify"});
        STEP tvx::bind_from(".StratifySidePanelUI", {"Ui_LayerSegSideControlPanel"});

        // "#151515" with alpha 60, as the workspace sets it.
        STEP m.attr("pg").attr("setConfigOption")("background", "#1515153c");
        // pyqtgraph's colour-map menu lists matplotlib's maps, importing it
        // the first time; that import keeps its callers' frames alive. Done
        // here, so that they are not those of the first editor's construction,
        // which would hold its window for the life of the process.
        STEP m.attr("pg").attr("colormap").attr("listMaps")("matplotlib");

        STEP tvx::def_function("_nearest_square_upsample", "img", editor::views::nearest_square_upsample);
        // Must follow the angio_colormap import, which it calls.
        STEP define_enface_tables(m);
        STEP editor::define_ai_seg_worker();
        STEP editor::define_update_ui_items();
        STEP editor::define_editor();
    } catch (...) {
        // catch (...) also takes C++ exceptions; each is rethrown with the recorded line of the
        // failing step.
        tvx::rethrow_with_traceback("init " TVX_MODULE, "tarvex_ext_durivud_stratify/Stratify/Stratify", line);
    }
}
