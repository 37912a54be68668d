// Key tree of a nested dictionary. Lines are built and read back directly
// on the interpreter's text objects, so large files list and resolve fast.
#include "key_tree.h"

#include <algorithm>
#include <string>
#include <vector>

namespace group_import {

namespace {

// Text units of a line, as written by the listing and read back by the
// depth and key readers.
PyObject *g_pipe = nullptr;        // "│   "
PyObject *g_blank = nullptr;       // "    "
PyObject *g_tee = nullptr;         // "├── "
PyObject *g_elbow = nullptr;       // "└── "
PyObject *g_group_icon = nullptr;  // "🗄️ "
PyObject *g_data_icon = nullptr;   // "🔢 "
PyObject *g_empty = nullptr;
PyObject *g_listing = nullptr;     // the class's own _extract_keys_recursive
constexpr long kDirectDepth = 64;

const std::u32string kPipe = U"\u2502   ";
const std::u32string kBlank = U"    ";
const std::u32string kTee = U"\u251C\u2500\u2500 ";
const std::u32string kElbow = U"\u2514\u2500\u2500 ";
const std::u32string kGroupIcon = U"\U0001F5C4\uFE0F ";
const std::u32string kDataIcon = U"\U0001F522 ";

PyObject *make_text(const std::u32string &s) {
    PyObject *o = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, s.data(), static_cast<Py_ssize_t>(s.size()));
    if (!o) throw py::error_already_set();
    return o;
}

py::object steal(PyObject *o) {
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

// Depth of a line: leading "│   "/"    " units, plus one for a connector.
long line_depth(PyObject *line) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(line);
    const int kind = PyUnicode_KIND(line);
    const void *data = PyUnicode_DATA(line);
    long depth = 0;
    for (Py_ssize_t pos = 0; pos + 4 <= n; pos += 4) {
        Py_UCS4 c0 = PyUnicode_READ(kind, data, pos), c1 = PyUnicode_READ(kind, data, pos + 1),
                c2 = PyUnicode_READ(kind, data, pos + 2), c3 = PyUnicode_READ(kind, data, pos + 3);
        if ((c0 == 0x2502 || c0 == ' ') && c1 == ' ' && c2 == ' ' && c3 == ' ') {
            ++depth;
            continue;
        }
        if ((c0 == 0x251C || c0 == 0x2514) && c1 == 0x2500 && c2 == 0x2500 && c3 == ' ') ++depth;
        break;
    }
    return depth;
}

// str.replace(pattern, "") on a code-point string: left to right, no overlaps.
void remove_all(std::u32string &s, const std::u32string &pattern) {
    if (s.size() < pattern.size()) return;
    std::u32string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        if (s.compare(i, pattern.size(), pattern) == 0) {
            i += pattern.size();
        } else {
            out.push_back(s[i++]);
        }
    }
    s.swap(out);
}

// The key a line shows: units, connectors and icons removed, blanks
// stripped, then the first word.
py::object line_key(PyObject *line) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(line);
    const int kind = PyUnicode_KIND(line);
    const void *data = PyUnicode_DATA(line);
    std::u32string s;
    s.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) s.push_back(PyUnicode_READ(kind, data, i));
    for (const auto *p : {&kPipe, &kBlank, &kTee, &kElbow, &kGroupIcon, &kDataIcon}) remove_all(s, *p);
    size_t b = 0, e = s.size();
    while (b < e && Py_UNICODE_ISSPACE(s[b])) ++b;
    while (e > b && Py_UNICODE_ISSPACE(s[e - 1])) --e;
    size_t space = s.find(U' ', b);
    if (space != std::u32string::npos && space < e) e = space;
    return steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, s.data() + b, static_cast<Py_ssize_t>(e - b)));
}

void require_text(py::handle obj, const char *name) {
    if (!PyUnicode_Check(obj.ptr())) tvx::raise_arg_type(name, "str", obj);
}

void require_dict(py::handle obj, const char *name) {
    if (!PyDict_Check(obj.ptr())) tvx::raise_arg_type(name, "dict", obj);
}

// Guards the C stack against a dictionary that contains itself.
struct RecursionGuard {
    RecursionGuard() {
        if (Py_EnterRecursiveCall(" while listing a key tree")) throw py::error_already_set();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
};

// Texts of the element types met in one dictionary. The array library
// writes a type's text in interpreted code, and the arrays of a file share a
// few type objects, so each is written once per dictionary.
using DtypeTexts = std::vector<std::pair<py::object, py::object>>;

py::object dtype_text(DtypeTexts &cache, py::object dtype) {
    for (const auto &[type, text] : cache)
        if (type.ptr() == dtype.ptr()) return text;
    py::object text = steal(PyObject_Str(dtype.ptr()));
    if (cache.size() < 16) cache.emplace_back(dtype, text);
    return text;
}

}  // namespace

void init_key_tree() {
    if (g_pipe) return;
    g_pipe = make_text(kPipe);
    g_blank = make_text(kBlank);
    g_tee = make_text(kTee);
    g_elbow = make_text(kElbow);
    g_group_icon = make_text(kGroupIcon);
    g_data_icon = make_text(kDataIcon);
    g_empty = make_text(U"");
}

void set_listing_function(py::object fn) {
    g_listing = fn.release().ptr();
}

py::object extract_keys_recursive(py::object self, py::object data, py::object keys, py::object depth,
                                  py::object parent_prefixes) {
    TVX_TRY("LoadGroupDataClass._extract_keys_recursive") {
        require_dict(data, "data");
        RecursionGuard guard;
        const long d = depth.cast<long>();
        // Read only here; every group below gets its own copy.
        py::object units = parent_prefixes.is_none() ? py::list() : parent_prefixes;
        py::object indent = steal(PyUnicode_Join(g_empty, units.ptr()));
        py::object ndarray = tvx::global("np").attr("ndarray");
        // A snapshot of the entries, so a value's text cannot change the walk.
        py::list items = PyDict_CheckExact(data.ptr()) ? steal(PyDict_Items(data.ptr()))
                                                       : py::list(data.attr("items")());
        const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
        DtypeTexts dtype_texts;
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject *item = PyList_GET_ITEM(items.ptr(), i);
            py::object k = steal(PySequence_GetItem(item, 0));
            py::object v = steal(PySequence_GetItem(item, 1));
            const bool last = i == n - 1;
            PyObject *connector = d == 0 ? g_empty : (last ? g_elbow : g_tee);
            PyObject *group_icon = d == 0 ? g_group_icon : g_empty;
            PyObject *data_icon = d > 0 ? g_data_icon : g_empty;
            py::object key = PyUnicode_Check(k.ptr()) ? k : steal(PyObject_Str(k.ptr()));
            int is_array = PyObject_IsInstance(v.ptr(), ndarray.ptr());
            if (is_array < 0) throw py::error_already_set();
            py::object line;
            if (is_array) {
                py::object dtype = dtype_text(dtype_texts, v.attr("dtype"));
                py::object shape = steal(PyObject_Str(v.attr("shape").ptr()));
                line = steal(PyUnicode_FromFormat("%U%U%U%U [array %U, %U]", indent.ptr(), connector, data_icon,
                                                  key.ptr(), dtype.ptr(), shape.ptr()));
            } else if (PyDict_Check(v.ptr())) {
                Py_ssize_t count = PyObject_Length(v.ptr());
                if (count < 0) throw py::error_already_set();
                line = steal(PyUnicode_FromFormat("%U%U%U%U [dict, %zd items]", indent.ptr(), connector,
                                                  group_icon, key.ptr(), count));
            } else {
                py::object type_name = steal(PyType_GetName(Py_TYPE(v.ptr())));
                py::object text = steal(PyObject_Str(v.ptr()));
                line = steal(PyUnicode_FromFormat("%U%U%U%U [%U, %U]", indent.ptr(), connector, data_icon,
                                                  key.ptr(), type_name.ptr(), text.ptr()));
            }
            if (PyList_Append(keys.ptr(), line.ptr()) < 0) throw py::error_already_set();
            if (!is_array && PyDict_Check(v.ptr())) {
                py::list child_units = steal(PySequence_List(units.ptr()));
                if (d > 0) child_units.append(py::reinterpret_borrow<py::object>(last ? g_blank : g_pipe));
                py::object listing = self.attr("_extract_keys_recursive");
                // The class's own listing is entered directly, skipping the
                // argument checks that these arguments pass by construction;
                // a replaced one is called as such. Deep nesting goes through
                // the interpreter, whose recursion limit then guards the stack.
                if (d < kDirectDepth && PyMethod_Check(listing.ptr()) && PyMethod_GET_FUNCTION(listing.ptr()) == g_listing &&
                    PyMethod_GET_SELF(listing.ptr()) == self.ptr())
                    extract_keys_recursive(self, v, keys, py::int_(d + 1), child_units);
                else
                    listing(v, keys, py::arg("depth") = d + 1, py::arg("parent_prefixes") = child_units);
            }
        }
        return py::none();
    }
    TVX_CATCH
}

py::object calculate_tree_depth(py::object, py::object line) {
    TVX_TRY("LoadGroupDataClass._calculate_tree_depth") {
        require_text(line, "line");
        return py::int_(line_depth(line.ptr()));
    }
    TVX_CATCH
}

py::object extract_key_from_tree_line(py::object, py::object line) {
    TVX_TRY("LoadGroupDataClass._extract_key_from_tree_line") {
        require_text(line, "line");
        return line_key(line.ptr());
    }
    TVX_CATCH
}

py::object build_key_path(py::object, py::object current_index, py::object current_key, py::object current_depth,
                          py::object string_list) {
    TVX_TRY("LoadGroupDataClass._build_key_path") {
        const long target_start = current_depth.cast<long>();
        if (target_start == 0) return current_key;
        const Py_ssize_t start = current_index.cast<Py_ssize_t>();
        PyObject *lines = string_list.ptr();
        if (start - 1 >= PyList_GET_SIZE(lines)) throw py::index_error("list index out of range");
        std::vector<py::object> parts;  // ancestors, innermost first
        long target = target_start;
        // Nothing below calls back into the interpreter, so the list stays as it is.
        for (Py_ssize_t i = start - 1; i >= 0; --i) {
            PyObject *line = PyList_GET_ITEM(lines, i);
            require_text(line, "line");
            long depth = line_depth(line);
            if (depth >= target) continue;
            py::object key = line_key(line);
            if (PyUnicode_GET_LENGTH(key.ptr()) == 0) continue;
            parts.push_back(std::move(key));
            target = depth;
            if (depth == 0) break;
        }
        py::list joined;
        for (auto it = parts.rbegin(); it != parts.rend(); ++it) joined.append(*it);
        joined.append(current_key);
        return steal(PyUnicode_Join(py::str(".").ptr(), joined.ptr()));
    }
    TVX_CATCH
}

py::object get_nested_value(py::object, py::object data, py::object key_path) {
    TVX_TRY("LoadGroupDataClass._get_nested_value") {
        require_dict(data, "data");
        py::object parts = steal(PyUnicode_Split(key_path.ptr(), py::str(".").ptr(), -1));
        py::object current = data;
        const Py_ssize_t n = PyList_GET_SIZE(parts.ptr());
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject *part = PyList_GET_ITEM(parts.ptr(), i);
            if (!PyDict_Check(current.ptr())) return py::none();
            int has = PySequence_Contains(current.ptr(), part);
            if (has < 0) throw py::error_already_set();
            if (!has) return py::none();
            current = steal(PyObject_GetItem(current.ptr(), part));
        }
        return current;
    }
    TVX_CATCH
}

}  // namespace group_import
