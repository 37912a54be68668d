// Top level of the workspace module: imports (VTK behind a guard),
// constants, the pyqtgraph background and the two classes.
#include "workspace.h"

namespace {

// Binds one imported name under a different module name. fio, uc and dp below are the host's
// FileIO, Utils and DataProcessing classes.
void bind_as(py::module_ &m, const char *alias, const char *module, const char *name) {
    m.attr(alias) = tvx::import_from(module, name);
}

// VTK is optional: without it the names become bare placeholder classes.
void bind_vtk(py::module_ &m) {
    // All three imports share one try. If a later one raises ImportError, the placeholders and
    // None set below replace the listed names, and VTK_AVAILABLE ends false.
    try {
        tvx::bind_from("vtkmodules.util", {"numpy_support"});
        tvx::bind_from("vtkmodules.vtkCommonCore", {"VTK_FLOAT", "vtkFloatArray", "vtkIdTypeArray", "vtkPoints", "vtkTypeInt32Array"});
        tvx::bind_from("vtkmodules.vtkCommonDataModel", {"vtkCellArray", "vtkPolyData"});
        m.attr("VTK_AVAILABLE") = true;
    } catch (py::error_already_set &e) {
        // Only ImportError is absorbed; any other error stops the module's initialisation.
        if (!e.matches(PyExc_ImportError)) throw;
        py::object logger = m.attr("logger");
        logger.attr("warning")("VTK modules not available: %s", e.value());
        logger.attr("warning")("VTK-related functionality will be disabled.");
        py::object type = tvx::builtin("type");
        // Each placeholder is an empty class made with type(name, (), ns), with __module__ set to
        // this module. The names still resolve in code that refers to them.
        for (const char *name : {"vtkPoints", "vtkFloatArray", "vtkIdTypeArray", "vtkTypeInt32Array", "vtkPolyData", "vtkCellArray"}) {
            py::dict ns;
            ns["__module__"] = m.attr("__name__");
            m.attr(name) = type(name, py::tuple(), ns);
        }
        m.attr("VTK_FLOAT") = py::none();
        m.attr("numpy_support") = py::none();
        m.attr("VTK_AVAILABLE") = false;
    }
}

}  // namespace

// Order matters here. The logger must exist before bind_vtk, which logs through m.attr("logger").
// The Qt and host names must be bound before define_window, which looks up QMainWindow among the
// globals.
TVX_MODULE_INIT(DurivudStratify, m) {
    for (const char *name : {"configparser", "fnmatch", "logging", "os", "re"})
        m.attr(name) = tvx::import(name);
    tvx::bind_from("pathlib", {"Path"});
    m.attr("np") = tvx::import("numpy");
    m.attr("pg") = tvx::import("pyqtgraph");
    tvx::bind_from("PySide6.QtCore", {"QByteArray", "QEvent", "Qt", "QTimer", "QUrl", "Slot"});
    tvx::bind_from("PySide6.QtGui", {"QIcon", "QImage", "QPixmap"});
    tvx::bind_from("PySide6.QtWidgets", {"QApplication", "QDialog", "QFileDialog", "QLabel", "QMainWindow",
                                       "QMessageBox", "QProgressDialog"});

    // Named after the module. The logger, exception, error, warning and info calls made through
    // tvx::global("logger") all reach this one logger.
    m.attr("logger") = m.attr("logging").attr("getLogger")(m.attr("__name__"));

    bind_vtk(m);

    tvx::bind_from("collections.abc", {"Callable"});
    tvx::bind_from("typing", {"Any"});

    tvx::bind_from("tarvex.utils.dataDict", {"DataDict"});
    bind_as(m, "fio", "tarvex.utils.fileIO", "FileIO");
    tvx::bind_from("tarvex.utils.last_folder", {"last_folder", "remember_file"});
    tvx::bind_from("tarvex.utils.loadMatDataDlg", {"LoadMatData"});
    tvx::bind_from("tarvex.utils.loadTvxDataDlg", {"LoadTvxData"});
    bind_as(m, "uc", "tarvex.utils.utilsCommon", "Utils");
    bind_as(m, "dp", "tarvex.utils.utilsDataProcessing", "DataProcessing");
    tvx::bind_from("tarvex.utils.utilsPyside6", {"pump_events_once", "qt_alive"});

    tvx::bind_from(".Stratify", {"Stratify"});
    tvx::bind_from(".LoaderSettingsForm", {"LoadDataSettings"});
    tvx::bind_from(".ResolutionHelper", {"CalculateResolution"});
    tvx::bind_from(".DurivudStratifyUI", {"Ui_DurivudStratify"});
    tvx::bind_from(".volume_load_worker", {"VolumeLoadWorker"});

    // The bundle suffixes and their filter text are defined once. load_curve_file checks
    // TVXIMAGE_EXTENSIONS, and SAVE_FILE_FILTER embeds the same filter between MAT and All Files.
    py::tuple bundle_exts = py::make_tuple(".tvximage", ".tvximg", ".ti");
    std::string bundle_filter = "TvxImage Files (*.tvximage *.tvximg *.ti)";
    m.attr("TVXIMAGE_EXTENSIONS") = bundle_exts;
    m.attr("TVXIMAGE_FILE_FILTER") = bundle_filter;
    m.attr("SAVE_FILE_FILTER") = "TVX Files (*.tvx);;MAT Files (*.mat);;" + bundle_filter + ";;All Files (*)";
    m.attr("APP_ID") = "tarvex-ext-retinal-stratify";

    // "#151515" with alpha 60: a translucent dark grey behind every plot.
    m.attr("pg").attr("setConfigOption")("background", py::str("{}{:02x}").attr("format")("#151515", 60));

    // define_window runs last, after every module name it or the handlers read through tvx::global
    // is bound.
    workspace::define_update_ui_items();
    workspace::define_window();
}
