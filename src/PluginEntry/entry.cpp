// The extension class that the host registers and asks for its main widget.
#include "glue.h"

namespace {

// This becomes the __init__ docstring. It records why ext_init passes a slug with no spaces as
// author_name, while get_author returns the spaced form.
const char *kInitDoc =
    "Initialize the extension.\n\n"
    "Host registration keys strip spaces (\"tarvexteam.retinalstratify\") while the SDK\n"
    "turns spaces into underscores, so the normalised author slug \"tarvexteam\" is\n"
    "passed: that way ``instance.id`` matches the host registration key. The display\n"
    "form \"Tarvex Team\" is returned by ``get_author`` only.";

// super is looked up as the builtin and given the class from the module globals, so the base
// extension's __init__ runs with the fixed extension and author names.
py::object ext_init(py::object self) {
    TVX_TRY("DurivudStratifyExtension.__init__") {
        py::object super = tvx::builtin("super");
        super(tvx::global("DurivudStratifyExtension"), self)
            .attr("__init__")(py::arg("extension_name") = "DurivudStratify", py::arg("author_name") = "tarvexteam");
        return py::none();
    }
    TVX_CATCH
}

py::object create_widget(py::object self, py::object parent, py::dict kwargs) {
    TVX_TRY("DurivudStratifyExtension.create_widget") {
        py::module_ m = tvx::this_module();
        // The module-level flag makes the first create_widget call in a process log the extension
        // id; later calls skip it.
        if (!py::bool_(m.attr("_initialized_logged"))) {
            // Set before logging: the line is written once per process even
            // when logging itself fails.
            m.attr("_initialized_logged") = true;
            m.attr("logger").attr("info")("Extension initialized with ID: %s", self.attr("id"));
        }
        // parentWindow and app_context are always supplied here. A caller keyword with either name
        // raises TypeError, as a duplicate keyword would in Python, e.g.
        // create_widget(app_context=x). Other keywords are passed through unchanged.
        py::dict keywords;
        keywords["parentWindow"] = parent;
        keywords["app_context"] = self.attr("app_context");
        for (auto item : kwargs) {
            if (keywords.contains(item.first)) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", "function",
                             item.first.ptr());
                throw py::error_already_set();
            }
            keywords[item.first] = item.second;
        }
        // The widget class is constructed with the merged keywords, and its instance is returned
        // to the host.
        return tvx::global("DurivudStratify")(**keywords);
    }
    TVX_CATCH
}

}  // namespace

TVX_MODULE_INIT(PluginEntry, m) {
    tvx::quiet_ml_runtime();  // before the host's modules bring the runtime in
    m.attr("logging") = tvx::import("logging");
    m.attr("os") = tvx::import("os");
    m.attr("TYPE_CHECKING") = tvx::import_from("typing", "TYPE_CHECKING");
    m.attr("Optional") = tvx::import_from("typing", "Optional");
    m.attr("tarvex") = tvx::import("tarvex");
    m.attr("np") = tvx::import("numpy");
    m.attr("DataDict") = tvx::import_from("tarvex.utils.dataDict", "DataDict");
    m.attr("dp") = tvx::import_from("tarvex.utils.utilsDataProcessing", "DataProcessing");
    m.attr("create_onnx_session") = tvx::import_from("tarvex.utils.utilsONNXProvider", "create_onnx_session");
    m.attr("get_available_devices") = tvx::import_from("tarvex.utils.utilsONNXProvider", "get_available_devices");
    m.attr("BaseExtension") = tvx::import_from("tarvex_extension_sdk", "BaseExtension");
    m.attr("api_method") = tvx::import_from("tarvex_extension_sdk", "api_method");
    for (const char *name : {"QtCore", "QtGui", "QtWidgets"}) m.attr(name) = tvx::import_from("PySide6", name);
    // This import is outside the guarded blocks below, so its failure aborts module init.
    m.attr("DurivudStratify") = tvx::import_from(".DurivudStratify", "DurivudStratify");

    py::object logger = m.attr("logging").attr("getLogger")(m.attr("__name__"));
    m.attr("logger") = logger;
    // The flag is reset whenever the module is initialised, so the log line can appear once per
    // load.
    m.attr("_initialized_logged") = false;

    // utils is optional. An ImportError is logged and utils is set to None; any other error still
    // aborts init.
    try {
        m.attr("utils") = tvx::import_from(".utils.utils", "utils");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        logger.attr("warning")("Could not import DurivudStratify utils: %s", e.value());
        m.attr("utils") = py::none();
    }

    // One guard covers all four imports. If any of them fails, all four names are set to None,
    // including those that imported: a missing ResolutionHelper also leaves Stratify as None.
    try {
        m.attr("LoadTvxData") = tvx::import_from("tarvex.utils.loadTvxDataDlg", "LoadTvxData");
        m.attr("Stratify") = tvx::import_from(".Stratify", "Stratify");
        m.attr("LoadDataSettings") = tvx::import_from(".LoaderSettingsForm", "LoadDataSettings");
        m.attr("CalculateResolution") = tvx::import_from(".ResolutionHelper", "CalculateResolution");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        logger.attr("warning")("Could not import some DurivudStratify sub-modules: %s", e.value());
        for (const char *name : {"Stratify", "CalculateResolution", "LoadDataSettings", "LoadTvxData"})
            m.attr(name) = py::none();
    }

    tvx::ClassBuilder cls("DurivudStratifyExtension", m.attr("BaseExtension"),
                          "Extension wrapper for DurivudStratify toolbox.");
    cls.method("__init__", "self", ext_init, {.doc = kInitDoc});
    struct Getter {
        const char *name, *text, *doc;
    };
    // Each entry becomes a method that takes only self and returns fixed text. The lambda captures
    // its own copy of the text.
    for (const Getter &g : {
             Getter{"get_author", "Tarvex Team", "Return the human-readable author shown in the host UI."},
             Getter{"get_version", "202610110430", "Get extension version."},
             Getter{"get_description",
                    "Comprehensive retinal stratify tool with automated analysis and quantitative features",
                    "Get extension description."},
             Getter{"get_category", "Medical Imaging", "Get extension category."},
         }) {
        std::string text = g.text;
        cls.method(g.name, "self", [text](py::object) { return py::str(text); },
                   {.doc = g.doc, .returns = "str"});
    }
    // The signature string lets callers pass parent positionally or omit it, with extra keywords
    // collected into kwargs.
    cls.method("create_widget", "self, parent: QtWidgets.QWidget | None = None, **kwargs", create_widget,
               {.doc = "Create the extension's main widget.", .returns = "QtWidgets.QWidget"});
    cls.create();
    // Only the extension class is exported by a star import.
    m.attr("__all__") = py::list(py::make_tuple("DurivudStratifyExtension"));
}
