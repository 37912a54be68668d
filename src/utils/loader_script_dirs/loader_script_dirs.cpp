// Where the user's loader scripts live, how a free-text name becomes a
// script (module) name, and the text a new loader script starts with.
#include "glue.h"

#include <array>
#include <string>

namespace {

// Published as DEFAULT_LOADER_TEMPLATE. Each of its three loader functions returns None, so a new
// script parses and imports, but it loads nothing until it is edited.
const char *const kTemplate =
    "\"\"\"Custom data loader for Razuvuv Stratify.\n"
    "\n"
    "Instructions:\n"
    "1. Change the Save name field above if you want a different file name.\n"
    "2. Edit the demo functions below for your file formats.\n"
    "3. Click Test to verify the script, then OK to save and apply it.\n"
    "\n"
    "Assign loaders in Load Data Settings:\n"
    "  OCT >>          -> load_oct\n"
    "  OCTA >>         -> load_octa\n"
    "  Seg >>          -> load_segmentation\n"
    "\n"
    "Return types:\n"
    "  OCT / OCTA: numpy array with shape (frames, rows, cols), or None on failure.\n"
    "  Segmentation: curve dict with keys such as permute, flip, volume_size, curve.\n"
    "\"\"\"\n"
    "\n"
    "def load_oct(file_path):\n"
    "    \"\"\"Demo OCT loader\"\"\"\n"
    "\n"
    "    return None\n"
    "\n"
    "\n"
    "def load_octa(file_path):\n"
    "    \"\"\"Demo OCTA loader\"\"\"\n"
    "\n"
    "    return None\n"
    "\n"
    "\n"
    "def load_segmentation(file_path):\n"
    "    \"\"\"Demo segmentation loader\"\"\"\n"
    "\n"
    "    return None\n";

// The hard keywords of Python 3.13; soft keywords stay usable as names.
constexpr std::array<const char *, 35> kKeywords = {
    "False", "None",     "True",   "and",    "as",     "assert", "async",  "await",    "break",
    "class", "continue", "def",    "del",    "elif",   "else",   "except", "finally",  "for",
    "from",  "global",   "if",     "import", "in",     "is",     "lambda", "nonlocal", "not",
    "or",    "pass",     "raise",  "return", "try",    "while",  "with",   "yield"};

// Every character that is neither alphanumeric nor "_" becomes "_". A leading digit gets an "x" in
// front, and a hard keyword gets "_" appended. For example, "3d scan" becomes "3d_scan" and then
// "x3d_scan", and "class" becomes "class_".
py::object sanitize_loader_name(py::str name) {
    TVX_TRY("sanitize_loader_name") {
        // An empty name stops here, which also keeps the first-character test below from indexing
        // an empty string.
        if (py::len(name) == 0) return py::str("x");
        // Character classes are the interpreter's own Unicode tables.
        py::list chars;
        for (py::handle ch : name) {
            // isalnum works on Unicode, so a letter such as "é" is kept and not replaced.
            bool word = ch.attr("isalnum")().cast<bool>() || ch.cast<std::string>() == "_";
            chars.append(word ? py::reinterpret_borrow<py::object>(ch) : py::str("_"));
        }
        py::str result = py::str("").attr("join")(chars);
        if (result.attr("__getitem__")(0).attr("isdigit")().cast<bool>())
            result = py::str("x" + result.cast<std::string>());
        std::string text = result.cast<std::string>();
        // The comparison is case-sensitive: "None" becomes "None_", while "none" stays as it is.
        for (const char *kw : kKeywords)
            if (text == kw) return py::str(text + "_");
        return std::move(result);
    }
    TVX_CATCH
}

// mkdir with exist_ok accepts an existing folder but still raises when a non-folder already sits
// at that path.
py::object get_custom_data_loader_dir() {
    TVX_TRY("get_custom_data_loader_dir") {
        // Asked afresh at every call: the home folder may change and the
        // folder may have been removed in between.
        py::object folder = tvx::global("Path").attr("home")() / py::str(".tarvex") / py::str("customDataLoader");
        folder.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
        return folder;
    }
    TVX_CATCH
}

}  // namespace

TVX_MODULE_INIT(loader_script_dirs, m) {
    // get_custom_data_loader_dir looks up "Path" through tvx::global, so the name is set here
    // before any call.
    m.attr("Path") = tvx::import_from("pathlib", "Path");
    m.attr("DEFAULT_LOADER_TEMPLATE") = py::str(kTemplate);
    tvx::def_function("sanitize_loader_name", "name: str", sanitize_loader_name,
                      {.doc = "A script and module name made from a free-text name.", .returns = "str"});
    tvx::def_function("get_custom_data_loader_dir", "", get_custom_data_loader_dir,
                      {.doc = "The per-user loader script folder, created when missing."});
}
