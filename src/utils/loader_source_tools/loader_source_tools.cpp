// Turning a user's loader script into callable loader functions, and the
// "#deleted" markers that hide loader functions without losing their source.
#include "glue.h"

#include <algorithm>
#include <optional>
#include <string>

namespace {

// Returned as the error text by import_script when collect_functions finds no function at all.
const char *const kNoFunctions =
    "No loader functions were found.\nDefine at least one top-level function, for example load_oct or "
    "load_segmentation.";

// Offending lines longer than this are clipped to the characters around the
// error column, marked with kClipped where cut.
constexpr long kLongLine = 120;
// The number of characters kept on each side of the error column, so a clipped line shows at most
// 81 characters plus the markers.
constexpr long kAround = 40;
const char *const kClipped = "...";

// Builds the 2-tuples, such as (ok, message) or (functions, error), that the public functions
// return.
py::object pair(py::object a, py::object b) { return py::make_tuple(std::move(a), std::move(b)); }

std::string text_of(py::handle obj) { return py::str(obj).cast<std::string>(); }

// ------------------------------------------------------------ checking --

py::object format_syntax_error(py::object exc) {
    // Builds "Syntax error on line N: message", then the offending line, then a caret under the
    // 0-based column taken from the 1-based offset.
    TVX_TRY("format_syntax_error") {
        if (!py::isinstance(exc, py::handle(PyExc_SyntaxError)))
            tvx::raise_arg_type("exc", "SyntaxError", exc);
        py::object lineno = exc.attr("lineno");
        std::string line = lineno.is_none() ? "?" : text_of(lineno);
        py::object msg = exc.attr("msg");
        // An empty or missing msg falls back to the exception's whole text.
        std::string message = py::bool_(msg) ? text_of(msg) : text_of(exc);
        std::string detail = "Syntax error on line " + line + ": " + message;
        py::object source = exc.attr("text");
        if (py::bool_(source)) {
            py::object shown = source.attr("rstrip")();
            py::object offset = exc.attr("offset");
            std::optional<long> col;
            // An offset of None or 0 gives no column, so no caret line is written.
            if (py::bool_(offset)) col = std::max(0L, py::int_(offset).cast<long>() - 1);
            long length = static_cast<long>(py::len(shown));
            // A message box with a line of many thousand characters does not
            // come back for minutes: a long line is shown only around the error.
            if (length > kLongLine || (col && *col > kLongLine)) {
                // The column is clamped to the line length, so a column past the end still gives a
                // window that ends at the line end. Without a column, the window starts at 0.
                long at = col ? std::min(*col, length) : 0;
                long start = std::max(0L, at - kAround), end = std::min(length, at + kAround + 1);
                std::string head = start > 0 ? kClipped : "";
                shown = py::str(head) + shown[py::slice(start, end, 1)] + py::str(end < length ? kClipped : "");
                // The caret column is moved into the clipped text: the length of the leading
                // marker plus the column's distance from the window start.
                if (col) col = static_cast<long>(head.size()) + at - start;
            }
            detail += "\n  " + shown.cast<std::string>();
            if (col) detail += "\n  " + std::string(static_cast<size_t>(*col), ' ') + "^";
        }
        return py::str(detail);
    }
    TVX_CATCH
}

// ast.parse only builds a tree, so no script code runs. Whitespace-only text is reported as empty,
// and exceptions other than SyntaxError propagate.
py::object validate_loader_source(py::str code) {
    TVX_TRY("validate_loader_source") {
        if (py::len(code.attr("strip")()) == 0) return pair(py::bool_(false), py::str("Loader code is empty."));
        try {
            tvx::global("ast").attr("parse")(code);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_SyntaxError)) throw;
            return pair(py::bool_(false), format_syntax_error(e.value()));
        }
        return pair(py::bool_(true), py::str(""));
    }
    TVX_CATCH
}

// -------------------------------------------------------------- import --

// The interpreter's one-exception summary, or the plain text when empty.
std::string exception_summary(py::handle exc) {
    // format_exception_only gives the "Type: message" text without a traceback.
    py::object lines = tvx::global("traceback").attr("format_exception_only")(py::type::handle_of(exc), exc);
    std::string detail = py::str("").attr("join")(lines).attr("strip")().cast<std::string>();
    return detail.empty() ? text_of(exc) : detail;
}

// The script's own functions, else (for a script that only imports some)
// every function bound at its top level.
py::dict collect_functions(py::object module, py::object path) {
    py::object inspect = tvx::global("inspect");
    py::object Path = tvx::global("Path");
    py::object resolved = path.attr("resolve")();
    // getmembers with isfunction yields (name, function) pairs sorted by name; classes and
    // built-ins are left out.
    py::list members = inspect.attr("getmembers")(module, inspect.attr("isfunction"));
    py::dict local;
    for (py::handle item : members) {
        py::object name = item.attr("__getitem__")(0), fn = item.attr("__getitem__")(1);
        try {
            // A function belongs to the script when its defining file resolves to the script's
            // path. Functions whose file cannot be found (TypeError) or resolved (OSError) are
            // skipped.
            py::object source = Path(inspect.attr("getfile")(fn)).attr("resolve")();
            if (source.equal(resolved)) local[name] = fn;
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_OSError)) throw;
        }
    }
    // Fallback for a script such as "from mylib import load_oct", which defines nothing itself:
    // every function bound at its top level is offered.
    if (py::len(local) == 0)
        for (py::handle item : members) local[item.attr("__getitem__")(0)] = item.attr("__getitem__")(1);
    return local;
}

// Runs the script under a fresh import name; the registration in
// sys.modules lasts only while its top-level code runs.
py::object import_script(py::object path, const std::string &module_name) {
    py::object util = tvx::global("importlib").attr("util");
    // Twelve hex characters of a uuid4 give each import its own name, so reloading an edited
    // script runs it anew instead of reusing an earlier module.
    std::string hex = tvx::global("uuid").attr("uuid4")().attr("hex").cast<std::string>().substr(0, 12);
    std::string unique_name = "_tarvex_loader_" + module_name + "_" + hex;
    py::object spec = util.attr("spec_from_file_location")(unique_name, py::str(path));
    if (spec.is_none() || spec.attr("loader").is_none())
        return pair(py::dict(), py::str("Could not load module spec from:\n" + text_of(path)));
    py::object module = util.attr("module_from_spec")(spec);
    py::object sys = tvx::global("sys");
    py::dict modules = sys.attr("modules");
    // Registered while exec_module runs, so top-level code that looks its module up in sys.modules
    // (as dataclasses does) finds it.
    modules[py::str(unique_name)] = module;
    // No bytecode cache: it would litter the loader folder and could serve a
    // stale script rewritten within the same second at the same size.
    py::object old_flag = sys.attr("dont_write_bytecode");
    // Restored on both the failing and the succeeding path below, so the process setting outlives
    // only this import.
    sys.attr("dont_write_bytecode") = true;
    try {
        spec.attr("loader").attr("exec_module")(module);
    } catch (...) {
        sys.attr("dont_write_bytecode") = old_flag;
        // pop with a default raises nothing if the script removed its own entry.
        modules.attr("pop")(unique_name, py::none());
        throw;
    }
    sys.attr("dont_write_bytecode") = old_flag;
    modules.attr("pop")(unique_name, py::none());
    py::dict functions = collect_functions(module, path);
    if (py::len(functions) == 0) return pair(py::dict(), py::str(kNoFunctions));
    py::dict loaded;
    loaded[py::str(module_name)] = functions;
    return pair(loaded, py::none());
}

// The order is existence, read, parse, then import: a syntax error is reported before any of the
// script's code runs.
py::object load_loader_functions_from_path(py::object file_path) {
    TVX_TRY("load_loader_functions_from_path") {
        py::object path = tvx::global("Path")(file_path);
        if (!path.attr("is_file")().cast<bool>())
            return pair(py::dict(), py::str("Loader file not found:\n" + text_of(path)));
        py::object code;
        try {
            code = path.attr("read_text")(py::arg("encoding") = "utf-8");
        } catch (py::error_already_set &e) {
            // Undecodable bytes are reported like any unreadable file.
            if (!e.matches(PyExc_OSError) && !e.matches(PyExc_UnicodeDecodeError)) throw;
            return pair(py::dict(), py::str("Could not read loader file:\n" + text_of(e.value())));
        }
        py::object checked = validate_loader_source(code);
        if (!checked.attr("__getitem__")(0).cast<bool>()) return pair(py::dict(), checked.attr("__getitem__")(1));
        // The stem keys the result and forms part of the import name; for example, "my_loader.py"
        // gives "my_loader".
        std::string module_name = path.attr("stem").cast<std::string>();
        try {
            return import_script(path, module_name);
        } catch (py::error_already_set &e) {
            // Some errors pass ast.parse and appear only when compiling during the import, for
            // example "'return' outside function".
            if (e.matches(PyExc_SyntaxError)) return pair(py::dict(), format_syntax_error(e.value()));
            // A script calling exit() must not end the application.
            if (e.matches(PyExc_Exception) || e.matches(PyExc_SystemExit))
                return pair(py::dict(), py::str("Failed to import loader:\n" + exception_summary(e.value())));
            throw;
        }
    }
    TVX_CATCH
}

// -------------------------------------------------------- soft deletion --

// The file's lines, line ends read in any convention; with `keepends` each
// line keeps its end.
py::list read_lines(py::handle path, bool keepends = false) {
    // read_text decodes as UTF-8 and raises on a missing or undecodable file; splitlines accepts
    // "\n", "\r\n" and "\r" line ends.
    py::object text = path.attr("read_text")(py::arg("encoding") = "utf-8");
    return text.attr("splitlines")(keepends);
}

// `text[start:]`.
py::object tail(py::handle text, long start) {
    return text.attr("__getitem__")(tvx::builtin("slice")(py::int_(start), py::none()));
}

// The function named by a def line, or None for any other line.
py::object def_name(py::handle line) {
    // Only lines whose stripped text starts with "def " count, so indented methods count too. "
    // def load_oct(path):" gives "load_oct", while "async def" lines give None.
    py::object stripped = line.attr("strip")();
    if (!stripped.attr("startswith")("def ").cast<bool>()) return py::none();
    // The name is everything before the first "(", stripped; a def line without "(" yields its
    // whole remainder.
    py::object rest = tail(stripped, 4).attr("split")("(", 1).attr("__getitem__")(py::int_(0));
    return rest.attr("strip")();
}

py::object as_path(py::handle file_path) { return tvx::global("Path")(file_path); }

// The stripped line must equal "#deleted" exactly, so "# deleted" or "#deleted foo" is no marker.
bool is_marker(py::handle line) { return line.attr("strip")().cast<std::string>() == "#deleted"; }

// Index of the first def line of `name`, or -1.
long first_def(const py::list &lines, py::handle name) {
    // Only the first def line of a name is found; later redefinitions are never looked at.
    for (size_t i = 0; i < lines.size(); ++i) {
        py::object n = def_name(lines[i]);
        if (!n.is_none() && n.equal(name)) return static_cast<long>(i);
    }
    return -1;
}

// The marker must sit on the line directly above, so a def on the first line can never be marked.
bool marked_at(const py::list &lines, long idx) { return idx > 0 && is_marker(lines[idx - 1]); }

// A missing file gives an empty list. Duplicate names and marked functions are listed too, in file
// order.
py::object iter_file_functions(py::object file_path) {
    TVX_TRY("iter_file_functions") {
        py::object path = as_path(file_path);
        py::list names;
        if (!path.attr("is_file")().cast<bool>()) return std::move(names);
        for (py::handle line : read_lines(path)) {
            py::object n = def_name(line);
            if (!n.is_none()) names.append(n);
        }
        return std::move(names);
    }
    TVX_CATCH
}

// A missing file or an unknown name counts as not deleted.
bool deleted(py::object path, py::handle name) {
    if (!path.attr("is_file")().cast<bool>()) return false;
    py::list lines = read_lines(path);
    long idx = first_def(lines, name);
    return idx >= 0 && marked_at(lines, idx);
}

py::object is_function_deleted(py::object file_path, py::str function_name) {
    TVX_TRY("is_function_deleted") { return py::bool_(deleted(as_path(file_path), function_name)); }
    TVX_CATCH
}

// Returns False when the file or name is missing, and True without writing when the marker is
// already there, so repeated calls add no second marker.
py::object mark_function_deleted(py::object file_path, py::str function_name) {
    TVX_TRY("mark_function_deleted") {
        py::object path = as_path(file_path);
        if (!path.attr("is_file")().cast<bool>()) return py::bool_(false);
        // Kept line ends let the join below rebuild the text; read_text has already turned every
        // line end into "\n".
        py::list lines = read_lines(path, true);
        long idx = first_def(lines, function_name);
        if (idx < 0) return py::bool_(false);
        if (marked_at(lines, idx)) return py::bool_(true);
        py::object line = lines[idx];
        py::object rest = line.attr("lstrip")();
        // The def line's leading whitespace, for example "    " for "    def f():", so the marker
        // is indented like the def.
        py::object indent = line.attr("__getitem__")(
            tvx::builtin("slice")(py::int_(0), py::int_(py::len(line) - py::len(rest))));
        lines.insert(idx, indent + py::str("#deleted\n"));
        // The whole file is rewritten, and write_text turns each "\n" into the platform's line
        // end.
        path.attr("write_text")(py::str("").attr("join")(lines), py::arg("encoding") = "utf-8");
        return py::bool_(true);
    }
    TVX_CATCH
}

// One read of the file: a name's first def line is where it is first seen.
bool all_deleted(py::object path) {
    // A file without any def line is never all deleted, so delete_file_if_all_functions_deleted
    // leaves it alone.
    if (!path.attr("is_file")().cast<bool>()) return false;
    py::list lines = read_lines(path);
    py::set seen;
    for (size_t i = 0; i < lines.size(); ++i) {
        py::object n = def_name(lines[i]);
        // Only each name's first def line is checked, the same rule first_def and
        // is_function_deleted follow.
        if (n.is_none() || seen.contains(n)) continue;
        seen.add(n);
        if (!marked_at(lines, static_cast<long>(i))) return false;
    }
    return !seen.empty();
}

py::object all_functions_deleted(py::object file_path) {
    TVX_TRY("all_functions_deleted") { return py::bool_(all_deleted(as_path(file_path))); }
    TVX_CATCH
}

py::object delete_file_if_all_functions_deleted(py::object file_path) {
    TVX_TRY("delete_file_if_all_functions_deleted") {
        py::object path = as_path(file_path);
        if (!all_deleted(path)) return py::bool_(false);
        // missing_ok makes a file removed since the check no error.
        path.attr("unlink")(py::arg("missing_ok") = true);
        return py::bool_(true);
    }
    TVX_CATCH
}

}  // namespace

// Each module attribute set here is a name the functions above fetch through tvx::global.
// importlib.util is imported explicitly because importing importlib alone does not guarantee that
// its util attribute exists.
TVX_MODULE_INIT(loader_source_tools, m) {
    m.attr("ast") = tvx::import("ast");
    tvx::import("importlib.util");
    m.attr("importlib") = tvx::import("importlib");
    m.attr("inspect") = tvx::import("inspect");
    m.attr("sys") = tvx::import("sys");
    m.attr("traceback") = tvx::import("traceback");
    m.attr("uuid") = tvx::import("uuid");
    m.attr("Path") = tvx::import_from("pathlib", "Path");

    tvx::def_function("format_syntax_error", "exc", format_syntax_error,
                      {.doc = "A syntax error as a short display text.", .returns = "str"});
    tvx::def_function("validate_loader_source", "code: str", validate_loader_source,
                      {.doc = "(True, '') when the text parses, else (False, message); runs nothing."});
    tvx::def_function("load_loader_functions_from_path", "file_path", load_loader_functions_from_path,
                      {.doc = "Imports a loader script: ({stem: {name: function}}, None) or ({}, error text)."});
    tvx::def_function("iter_file_functions", "file_path", iter_file_functions,
                      {.doc = "Names of all def lines of the file, in file order."});
    tvx::def_function("is_function_deleted", "file_path, function_name: str", is_function_deleted,
                      {.doc = "Whether the first def line of the name carries a '#deleted' marker."});
    tvx::def_function("mark_function_deleted", "file_path, function_name: str", mark_function_deleted,
                      {.doc = "Writes a '#deleted' marker above the function's first def line."});
    tvx::def_function("all_functions_deleted", "file_path", all_functions_deleted,
                      {.doc = "Whether the file has def lines and all of them are marked."});
    tvx::def_function("delete_file_if_all_functions_deleted", "file_path", delete_file_if_all_functions_deleted,
                      {.doc = "Removes the file when all its functions are marked deleted."});
}
