/*
 * Glue shared by an extension module: module creation and one-time initialisation bound to a
 * single interpreter, synthetic traceback entries for C++ failures, and Python trampolines that
 * check annotated arguments before calling a C++ implementation. ClassBuilder builds classes from
 * these trampolines; classes on Qt bases get a wrapped __init__ and a default __del__.
 * module_create and module_exec run first and store the module in g_module, which this_module(),
 * global() and most helpers read afterwards. Running worker threads are tracked in a leaked
 * registry and stopped at the application's aboutToQuit or at interpreter exit, waiting at most
 * kQuitWaitMs in total.
 */
#include "glue.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include <frameobject.h>

namespace tvx {

namespace {

// Each extension module links its own copy of this file, so these are
// per-module. The references are kept for the life of the process on
// purpose: module objects outlive any C++ static destructor.
PyObject *g_module = nullptr;
// ID of the interpreter that first created this module; -1 until module_create has run.
int64_t g_interpreter = -1;
// The `make` function from kTrampolineSource, built on first use and then reused by every
// trampoline of this module.
PyObject *g_trampoline_factory = nullptr;

// make() compiles a body-less prototype with postponed annotations, so each annotation stays a
// string, then reads its parameters and compiles a same-signature function whose body coerces str,
// dict, list, int and bool parameters before passing every parameter, in order, to the
// implementation. Example: sig "self, text: str | None = None" gives the lines `text =
// __tvx_exact(text, 'text', str, True, True)` and `return __tvx_impl(self, text)`.
const char *kTrampolineSource = R"PY(
import inspect as _inspect
import __future__ as _future

_FLAGS = _future.annotations.compiler_flag


def _check_lines(p, ann, allow_none_default, exact):
    a = ann.replace(" ", "")
    parts = a.split("|")
    allow_none = "None" in parts[1:] or parts[0] == "None" and len(parts) > 1 or allow_none_default
    base = [x for x in parts if x != "None"]
    base = base[0].split("[")[0] if base else ""
    if base in ("str", "dict", "list"):
        return [f"    {p} = __tvx_exact({p}, {p!r}, {base}, {allow_none!r}, {exact!r})"]
    if base == "int":
        return [f"    {p} = __tvx_int({p}, {p!r}, {allow_none!r})"]
    if base == "bool":
        return [f"    {p} = bool({p})"]
    return []


def make(name, qualname, module, sig, impl, env, doc, slot, exact, to_int, returns, subclass_ok):
    ret = f" -> {returns}" if returns else ""
    g = {"__name__": module, "__builtins__": __builtins__}
    g.update(env)
    proto_src = f"def {name}({sig}){ret}:\n    pass\n"
    exec(compile(proto_src, f"<{module}>", "exec", flags=_FLAGS, dont_inherit=True), g)
    proto = g.pop(name)
    lines, args = [], []
    for p in _inspect.signature(proto).parameters.values():
        if isinstance(p.annotation, str):
            lines += _check_lines(p.name, p.annotation, p.default is None, p.name not in subclass_ok)
        args.append(p.name)
    lines.append(f"    return __tvx_impl({', '.join(args)})")
    src = f"def {name}({sig}){ret}:\n" + "\n".join(lines) + "\n"
    g.update({"__tvx_impl": impl, "__tvx_exact": exact, "__tvx_int": to_int})
    exec(compile(src, f"<{module}>", "exec", flags=_FLAGS, dont_inherit=True), g)
    fn = g.pop(name)
    fn.__qualname__ = qualname
    fn.__module__ = module
    fn.__doc__ = doc or None
    if slot is not None:
        from PySide6.QtCore import Slot
        types, result = slot
        fn = Slot(*types, result=result)(fn) if result is not None else Slot(*types)(fn)
    return fn
)PY";

// The source runs only once per module; later calls return the cached `make`.
py::object trampoline_factory() {
    if (!g_trampoline_factory) {
        py::dict ns;
        ns["__builtins__"] = py::module_::import("builtins");
        ns["__name__"] = "tvx_trampolines";
        py::exec(kTrampolineSource, ns);
        // ns is a local dict released on return; the extra reference keeps `make`, and through its
        // globals the namespace, alive for the process.
        g_trampoline_factory = ns["make"].ptr();
        Py_INCREF(g_trampoline_factory);
    }
    return py::reinterpret_borrow<py::object>(g_trampoline_factory);
}

// Class name of obj, used in argument error messages.
std::string type_name(py::handle obj) {
    return py::str(py::type::handle_of(obj).attr("__name__")).cast<std::string>();
}

}  // namespace

// ---------------------------------------------------------------- modules --

py::module_ this_module() {
    // Borrowed from g_module, so this is meaningful only after module_exec has stored the module.
    return py::reinterpret_borrow<py::module_>(g_module);
}

// Looked up on the module at each call, so a later rebinding of the name is seen.
py::object global(const char *name) {
    return this_module().attr(name);
}

namespace detail {

// The module's create step: it accepts only the first interpreter that loads it and builds a new
// module object named from spec.name.
PyObject *module_create(PyObject *spec, PyModuleDef *, const char *) {
    int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (g_interpreter == -1) {
        g_interpreter = id;
    } else if (g_interpreter != id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return nullptr;
    }
    // A repeated create in the same interpreter returns the already initialised module with a new
    // reference for the caller; module_exec then treats it as done.
    if (g_module) {
        Py_INCREF(g_module);
        return g_module;
    }
    PyObject *name = PyObject_GetAttrString(spec, "name");
    if (!name) return nullptr;
    PyObject *m = PyModule_NewObject(name);
    Py_DECREF(name);
    return m;
}

// The module's exec step: returns 0 on success and -1 with a Python error set, as the import
// machinery expects.
int module_exec(PyObject *module, const char *short_name, void (*init)(py::module_ &)) {
    if (g_module) {
        // Executing the module that is already stored is a no-op, which pairs with module_create
        // handing back g_module.
        if (g_module == module) return 0;
        PyErr_Format(PyExc_RuntimeError,
                     "Module '%s' has already been imported. Re-initialisation is not supported.",
                     short_name);
        return -1;
    }
    // Stored before init runs, so this_module(), global() and make_trampoline work inside init.
    g_module = module;
    Py_INCREF(module);
    try {
        py::module_ m = py::reinterpret_borrow<py::module_>(module);
        init(m);
        return 0;
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (py::builtin_exception &e) {
        e.set_error();
    } catch (const std::exception &e) {
        // Other C++ exceptions surface as ImportError carrying their message.
        PyErr_SetString(PyExc_ImportError, e.what());
    }
    // A failed top level leaves no half-made module behind for a retry.
    Py_DECREF(g_module);
    g_module = nullptr;
    return -1;
}

}  // namespace detail

// ------------------------------------------------------------- tracebacks --

void add_traceback(const char *qualname, const char *file, int line) {
    // Requires a raised exception. It is taken out while an empty code object named qualname at
    // file:line and a frame over the module's globals are built, then put back and given a
    // traceback entry for that frame.
    PyObject *exc = PyErr_GetRaisedException();
    PyCodeObject *code = PyCode_NewEmpty(file, qualname, line);
    PyObject *globals = g_module ? PyModule_GetDict(g_module) : nullptr;
    PyObject *owned_globals = nullptr;
    // PyFrame_New needs a globals dict; a fresh one stands in when no module is stored yet.
    if (!globals) globals = owned_globals = PyDict_New();
    PyFrameObject *frame = code ? PyFrame_New(PyThreadState_Get(), code, globals, nullptr) : nullptr;
    // Whatever failed while making the frame is less important than `exc`.
    PyErr_Clear();
    PyErr_SetRaisedException(exc);
    if (frame) PyTraceBack_Here(frame);
    Py_XDECREF(frame);
    Py_XDECREF(code);
    Py_XDECREF(owned_globals);
}

// Must be called from inside a catch block: the bare `throw;` re-raises the active exception so
// each kind can be turned into a Python error.
void rethrow_with_traceback(const char *qualname, const char *file, int line) {
    try {
        throw;
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (py::builtin_exception &e) {
        e.set_error();
    } catch (const std::exception &e) {
        // Non-Python C++ exceptions become RuntimeError here, unlike module_exec, which uses
        // ImportError.
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
    add_traceback(qualname, file, line);
    // Throws with the Python error already set, now carrying the extra traceback entry.
    throw py::error_already_set();
}

// ------------------------------------------------------- argument checks --

void raise_arg_type(const char *name, const char *expected, py::handle got) {
    // The name is read before PyErr_Format, since reading it calls into Python.
    std::string got_name = type_name(got);
    // Each inserted part is cut to 200 bytes.
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                 name, expected, got_name.c_str());
    throw py::error_already_set();
}

// With exact true only the very type passes; with exact false instances of subclasses pass through
// isinstance. Example: a str subclass passed for a `str` parameter passes only when that parameter
// is named in subclass_ok. None passes only when allow_none.
py::object check_exact(py::handle obj, const char *name, py::handle type, bool allow_none, bool exact) {
    if (obj.is_none() && allow_none) return py::reinterpret_borrow<py::object>(obj);
    bool ok = py::type::handle_of(obj).ptr() == type.ptr();
    if (!ok && !exact) {
        int sub = PyObject_IsInstance(obj.ptr(), type.ptr());
        if (sub < 0) throw py::error_already_set();
        ok = sub == 1;
    }
    if (!ok) {
        std::string expected = py::str(type.attr("__name__")).cast<std::string>();
        raise_arg_type(name, expected.c_str(), obj);
    }
    return py::reinterpret_borrow<py::object>(obj);
}

static py::object check_int(py::handle obj, const char *name, bool allow_none) {
    if (obj.is_none() && allow_none) return py::none();
    // Anything supporting the number protocol except str and bytes is accepted and converted with
    // int(), so 2.7 becomes 2 and True becomes 1; a complex number fails in the conversion with
    // TypeError.
    bool number = PyNumber_Check(obj.ptr()) && !PyUnicode_Check(obj.ptr()) && !PyBytes_Check(obj.ptr());
    if (!number) raise_arg_type(name, "int", obj);
    PyObject *as_int = PyNumber_Long(obj.ptr());
    if (!as_int) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(as_int);
}

// Packs the options into the arguments make() expects: slot as (types, result) or None, env as a
// dict, and subclass_ok as a list of parameter names.
py::object make_trampoline(const std::string &name, const std::string &qualname, const std::string &sig,
                           py::object impl, const MethodOpts &opts) {
    py::object slot = py::none();
    if (opts.slot)
        slot = py::make_tuple(opts.slot_types ? opts.slot_types : py::tuple(),
                              opts.slot_result ? opts.slot_result : py::none());
    py::object env = opts.env ? opts.env : py::dict();
    // Created once per module and released from pybind11's ownership, so the two checkers live for
    // the process and every trampoline shares them.
    static PyObject *exact = nullptr;
    static PyObject *to_int = nullptr;
    if (!exact) {
        exact = py::cpp_function([](py::handle o, const char *n, py::handle t, bool none, bool strict) {
                    return check_exact(o, n, t, none, strict);
                }).release().ptr();
        to_int = py::cpp_function([](py::handle o, const char *n, bool none) {
                     return check_int(o, n, none);
                 }).release().ptr();
    }
    std::string module = py::str(this_module().attr("__name__")).cast<std::string>();
    py::list subclass_ok;
    // Example: "a, b," gives ["a", "b"]; blank entries are dropped.
    for (py::handle part : py::str(opts.subclass_ok).attr("split")(","))
        if (py::len(part.attr("strip")())) subclass_ok.append(part.attr("strip")());
    return trampoline_factory()(name, qualname, module, sig, impl, env, opts.doc, slot,
                                py::handle(exact), py::handle(to_int), opts.returns, subclass_ok);
}

// ---------------------------------------------------------------- classes --

py::object slot_types(const char *names) {
    // Resolves each comma-separated name among builtins, e.g. "int, str" gives (int, str); an
    // unknown name raises AttributeError.
    py::module_ builtins = py::module_::import("builtins");
    py::list types;
    for (py::handle n : py::str(names).attr("split")(",")) {
        std::string name = py::str(n).attr("strip")().cast<std::string>();
        if (!name.empty()) types.append(builtins.attr(name.c_str()));
    }
    return py::tuple(types);
}

namespace {

// Whether a class on these bases wraps a Qt object. Without shiboken6
// loaded none of them can.
bool qt_based(const py::tuple &bases) {
    // sys.modules is consulted instead of importing, so this check never loads shiboken6 itself.
    if (bases.empty() || !py::module_::import("sys").attr("modules").contains("shiboken6")) return false;
    py::object object = py::module_::import("shiboken6").attr("Shiboken").attr("Object");
    for (py::handle base : bases) {
        int sub = PyObject_IsSubclass(base.ptr(), object.ptr());
        if (sub < 0) throw py::error_already_set();
        if (sub) return true;
    }
    return false;
}

}  // namespace

// Collects a class namespace from attr() and add() calls until create() makes the class; bases may
// be one class or a tuple of them.
ClassBuilder::ClassBuilder(std::string name, py::object bases, std::string doc)
    : name_(std::move(name)),
      bases_(py::isinstance<py::tuple>(bases) ? py::tuple(bases) : py::make_tuple(bases)) {
    // These make the class report this module and its own name, as a class written in Python
    // source would.
    ns_["__module__"] = this_module().attr("__name__");
    ns_["__qualname__"] = name_;
    if (!doc.empty()) ns_["__doc__"] = doc;
}

ClassBuilder &ClassBuilder::attr(const char *name, py::object value) {
    ns_[name] = std::move(value);
    return *this;
}

ClassBuilder &ClassBuilder::add(const char *name, const char *sig, py::object impl, MethodOpts opts,
                                Kind kind) {
    // Only an instance __init__ on a class with a Qt base is wrapped.
    if (kind == Kind::Instance && std::string(name) == "__init__" && qt_based(bases_)) {
        // The way to the GUI thread exists before any finalizer may need it,
        // and the object is watched from the start: a constructor may
        // allocate enough for another thread to collect.
        impl = py::cpp_function([inner = std::move(impl)](py::args args) {
            prepare_hand_over();
            // args[0] is the instance being constructed.
            if (!args.empty()) keep_on_gui_thread(args[0]);
            return inner(*args);
        });
    }
    // The trampoline's qualname is "<Class>.<method>", matching a method written in Python.
    py::object fn = make_trampoline(name, name_ + "." + name, sig, std::move(impl), opts);
    py::module_ builtins = py::module_::import("builtins");
    // The descriptors wrap the trampoline, so its argument checks still run for static and class
    // methods.
    if (kind == Kind::Static) fn = builtins.attr("staticmethod")(fn);
    if (kind == Kind::Class) fn = builtins.attr("classmethod")(fn);
    ns_[name] = fn;
    return *this;
}

py::object ClassBuilder::create() {
    // A __del__ defined through add() or attr() takes precedence; otherwise one calling
    // finalize_qt_object is added.
    if (qt_based(bases_) && !ns_.contains("__del__"))
        ns_["__del__"] = make_trampoline("__del__", name_ + ".__del__", "self", py::cpp_function([](py::object self) {
                                             try {
                                                 finalize_qt_object(self);
                                             } catch (py::error_already_set &) {
                                                 // The interpreter may be going; the wrapper's own
                                                 // release still follows.
                                             }
                                         }));
    // The metaclass is the type of the first base, so a Qt base's metaclass builds the class; with
    // no bases plain `type` does.
    py::object meta = bases_.empty() ? py::module_::import("builtins").attr("type")
                                     : py::type::of(bases_[0]);
    py::object cls = meta(name_, bases_, ns_);
    // The finished class is also bound as an attribute of this module.
    this_module().attr(name_.c_str()) = cls;
    return cls;
}

// --------------------------------------------------------------- helpers --

SignalBlocker::SignalBlocker(py::handle obj) : obj_(py::reinterpret_borrow<py::object>(obj)) {
    // The previous blocked state is kept and restored instead of simply unblocking, so nested
    // blockers on one object leave it blocked until the outermost ends.
    previous_ = obj_.attr("blockSignals")(true).cast<bool>();
}

SignalBlocker::~SignalBlocker() {
    try {
        obj_.attr("blockSignals")(previous_);
    } catch (py::error_already_set &) {
        // The Qt object is already gone; nothing left to unblock.
    }
}

ContextGuard::ContextGuard(py::object cm) : cm_(std::move(cm)) {
    // Entered at construction; __exit__ is always called with no exception details, even while an
    // exception unwinds.
    cm_.attr("__enter__")();
}

ContextGuard::~ContextGuard() {
    try {
        cm_.attr("__exit__")(py::none(), py::none(), py::none());
    } catch (py::error_already_set &) {
        // Restoring a context never matters more than what is unwinding.
    }
}

// Ignores NumPy floating-point errors and RuntimeWarning; the ignore filter is added only after
// both context objects have been built.
QuietNumerics::QuietNumerics()
    : errors_(py::module_::import("numpy").attr("errstate")(py::arg("all") = "ignore")),
      warnings_(py::module_::import("warnings").attr("catch_warnings")()) {
    py::module_::import("warnings").attr("simplefilter")("ignore", py::handle(PyExc_RuntimeWarning));
}

QuietFloats::QuietFloats() : errors_(py::module_::import("numpy").attr("errstate")(py::arg("all") = "ignore")) {}

// Returns false only on ValueError, e.g. an empty array, whose reduction has no identity. fmin and
// fmax skip NaN unless every value is NaN: [1, nan, 3] gives lo 1 and hi 3, and an all-NaN array
// gives NaN for both with true.
bool numpy_nan_range(py::handle np, py::handle arr, double &lo, double &hi) {
    try {
        // NumPy's nanmin and nanmax of an array are these two reductions and
        // then an all-NaN warning; without the warning no filter needs changing.
        QuietFloats quiet;
        lo = py::float_(np.attr("fmin").attr("reduce")(arr, py::arg("axis") = py::none())).cast<double>();
        hi = py::float_(np.attr("fmax").attr("reduce")(arr, py::arg("axis") = py::none())).cast<double>();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return false;
    }
    return true;
}

py::object import(const char *name) {
    return py::module_::import(name);
}

py::object builtin(const char *name) { return py::module_::import("builtins").attr(name); }

// A struct-style type code for native-order dtypes: 'f'/'d' for 4/8-byte floats, 'b' 'h' 'i' 'l'
// for 1, 2, 4, 8-byte signed and their capitals for unsigned integers; any other dtype, such as
// float16, bool or non-native order, gives 0.
char native_code(py::handle dtype) {
    if (!py::bool_(dtype.attr("isnative"))) return 0;
    std::string kind = py::str(dtype.attr("kind"));
    int size = dtype.attr("itemsize").cast<int>();
    if (kind == "f") return size == 4 ? 'f' : size == 8 ? 'd' : 0;
    if (kind == "i") return size == 1 ? 'b' : size == 2 ? 'h' : size == 4 ? 'i' : size == 8 ? 'l' : 0;
    if (kind == "u") return size == 1 ? 'B' : size == 2 ? 'H' : size == 4 ? 'I' : size == 8 ? 'L' : 0;
    return 0;
}

// Shallow copy made through the builtin dict constructor.
py::dict dict_copy(py::handle x) { return builtin("dict")(x); }

// Shallow copy made through the builtin list constructor.
py::list list_copy(py::handle x) { return builtin("list")(x); }

// setdefault leaves a value already present in the environment unchanged.
void quiet_ml_runtime() {
    // Through os.environ, so the interpreter's mapping and the C environment
    // the runtime reads agree.
    py::module_::import("os").attr("environ").attr("setdefault")("ORT_DISABLE_TELEMETRY", "1");
}

// Each name becomes an attribute of this module, as `from module import name` at its top level
// would.
void bind_from(const char *module, std::initializer_list<const char *> names) {
    for (const char *name : names) this_module().attr(name) = import_from(module, name);
}

py::object import_from(const char *module, const char *name) {
    // The interpreter's `from <module> import <name>`, relative to this module
    // for each leading dot.
    std::string mod(module);
    // Example: "..pkg" gives level 2 and the name "pkg", resolved against this module's globals.
    size_t level = 0;
    while (level < mod.size() && mod[level] == '.') ++level;
    py::object builtins = py::module_::import("builtins");
    py::object m = builtins.attr("__import__")(mod.substr(level), this_module().attr("__dict__"),
                                               py::none(), py::make_tuple(name), level);
    // A fromlist import may succeed without providing the name.
    if (!py::hasattr(m, name)) {
        // As the interpreter's own `from ... import` reports a missing name.
        PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%U'", name,
                     py::str(m.attr("__name__")).ptr());
        throw py::error_already_set();
    }
    return m.attr(name);
}

}  // namespace tvx

namespace tvx {

// Runs body; a Python or C++ exception is reported by emitting failure_signal with its message
// instead of propagating; other throws still propagate.
void run_worker(py::handle self, const char *failure_signal, const std::function<void()> &body) {
    std::string text;
    try {
        body();
        return;
    } catch (py::error_already_set &e) {
        text = py::str(e.value()).cast<std::string>();
    } catch (const std::exception &e) {
        text = e.what();
    }
    // Only the exception's message text is emitted, never its traceback.
    self.attr(failure_signal).attr("emit")(text);
}

}  // namespace tvx

namespace tvx {

// Holds only a weak reference to owner: once owner is gone the callable returns None; otherwise it
// calls owner.method(*fixed), followed by the call's own arguments when forward. Example: fixed
// (3,) with a call ("x",) calls method(3, "x").
py::object weak_method(py::handle owner, const char *method, py::tuple fixed, const char *sig, bool forward) {
    py::object ref = py::module_::import("weakref").attr("ref")(owner);
    std::string name = method;
    py::object impl = py::cpp_function([ref, name, fixed, forward](py::args args) -> py::object {
        py::object target = ref();
        if (target.is_none()) return py::none();
        py::list call_args(fixed);
        if (forward)
            for (py::handle a : args) call_args.append(a);
        return target.attr(name.c_str())(*py::tuple(call_args));
    });
    return make_trampoline(name, name + "_adapter", sig, impl);
}

// A trampoline that calls event.ignore() on the event it receives.
py::object ignore_event_handler() {
    return make_trampoline("ignore_event", "ignore_event", "event",
                           py::cpp_function([](py::object event) {
                               event.attr("ignore")();
                               return py::none();
                           }));
}

void keep_until_finished(py::handle thread) {
    // A thread that is not running is left untouched.
    if (!py::bool_(thread.attr("isRunning")())) return;
    // Detached from its parent, so deleting the former parent no longer deletes the running
    // thread.
    thread.attr("setParent")(py::none());
    // The only strong reference: the connection holds it, the thread holds the
    // connection. `finished` reaches the thread's owner thread queued, after
    // the run; the wait covers the last steps of the thread's exit. Deleting
    // on a later turn drops the connection, and with it this reference, after
    // the handler has returned.
    py::object held = py::reinterpret_borrow<py::object>(thread);
    // Shared flag: release can be reached both from the check below and from `finished`, but waits
    // and schedules deletion only once.
    auto done = std::make_shared<bool>(false);
    py::object release = make_trampoline("release", "keep_until_finished.release", "*args",
                                         py::cpp_function([held, done](py::args) {
                                             if (!*done) {
                                                 *done = true;
                                                 held.attr("wait")();
                                                 held.attr("deleteLater")();
                                             }
                                             return py::none();
                                         }));
    thread.attr("finished").attr("connect")(release);
    // It may have ended between the first look and the connection.
    if (!py::bool_(thread.attr("isRunning")())) {
        release();
        return;
    }
    // Also registered so a quit stops it and waits for it.
    stop_at_quit(thread);
}

namespace {

// stop_method names an extra method called after requestInterruption; null means only
// requestInterruption.
struct QuitEntry {
    py::object thread;  // a weak reference
    const char *stop_method;
};

// Leaked on purpose: nothing here may be released after the interpreter.
struct QuitRegistry {
    std::vector<QuitEntry> threads;
    py::object app;  // weak reference to the application whose aboutToQuit is connected
    bool at_exit = false;  // the interpreter's exit stops them too
};

// Allocated once and never deleted.
QuitRegistry &quit_registry() {
    static auto *registry = new QuitRegistry();
    return *registry;
}

// The registered threads that still run; the others are forgotten.
std::vector<std::pair<py::object, const char *>> running_threads() {
    std::vector<std::pair<py::object, const char *>> running;
    std::vector<QuitEntry> kept;
    for (QuitEntry &e : quit_registry().threads) {
        py::object t = e.thread();
        // A wrapper whose Qt object is deleted is dropped without being touched further.
        if (t.is_none() || !qt_valid(t) || !py::bool_(t.attr("isRunning")())) continue;
        running.emplace_back(t, e.stop_method);
        kept.push_back(e);
    }
    quit_registry().threads.swap(kept);
    return running;
}

// Set on the application object, so every module sees a quit that any of
// them noticed.
constexpr const char *kQuitBegunProperty = "tvx_quit_begun";

py::object current_app() { return py::module_::import("PySide6.QtCore").attr("QCoreApplication").attr("instance")(); }

// Asks each thread to stop, then waits for all of them within kQuitWaitMs.
void stop_and_wait(const std::vector<std::pair<py::object, const char *>> &running) {
    // Problems at quit are logged rather than raised, except as noted below.
    py::object logger = py::module_::import("logging").attr("getLogger")(TVX_MODULE);
    for (auto &[t, stop] : running) {
        try {
            t.attr("requestInterruption")();
            if (stop) t.attr(stop)();
        } catch (py::error_already_set &e) {
            // Only Exception subclasses are logged; others such as KeyboardInterrupt propagate.
            if (!e.matches(PyExc_Exception)) throw;
            logger.attr("warning")("Could not ask a worker thread to stop at exit: %s", e.value());
        }
    }
    // One deadline for all threads: with kQuitWaitMs 1000 and a first thread taking the full
    // second, later threads get wait(0).
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kQuitWaitMs);
    for (auto &[t, stop] : running) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (!py::bool_(t.attr("wait")(std::max<long long>(0, left.count()))))
            logger.attr("warning")("A worker thread still runs at exit: %s", py::str(t));
    }
}

void stop_threads_for_quit() {
    // First, so that work its handlers or later slots would start is refused.
    py::object app = current_app();
    // The property is set before any stopping, so quit_begun() is already true while threads are
    // asked to stop.
    if (!app.is_none()) app.attr("setProperty")(kQuitBegunProperty, true);
    stop_and_wait(running_threads());
}

// sys.exit() inside a slot finalizes the interpreter there: aboutToQuit
// never comes, and the wrappers that own the threads go with the modules.
// Python's exit handlers run before that (after it has joined its own
// threads, which wait for nobody of ours).
void stop_threads_at_exit() {
    QuitRegistry &reg = quit_registry();
    // Registers the exit handler at most once per module.
    if (reg.at_exit) return;
    py::module_::import("atexit").attr("register")(py::cpp_function([] {
        // Does nothing when no running thread has been registered.
        if (!quit_registry().threads.empty()) stop_threads_for_quit();
    }));
    reg.at_exit = true;
}

void connect_quit_handler() {
    stop_threads_at_exit();
    py::object app = current_app();
    if (app.is_none()) return;
    QuitRegistry &reg = quit_registry();
    // A weak reference, so a later application instance gets its own connection while the same one
    // is not connected twice.
    if (reg.app && reg.app().is(app)) return;
    app.attr("aboutToQuit").attr("connect")(
        make_trampoline("stop_threads", "stop_at_quit.stop_threads", "*args", py::cpp_function([](py::args) {
                            stop_threads_for_quit();
                            return py::none();
                        })));
    reg.app = py::module_::import("weakref").attr("ref")(app);
}

}  // namespace

void watch_for_quit() { connect_quit_handler(); }

bool qt_valid(py::handle obj) { return py::bool_(py::module_::import("shiboken6").attr("isValid")(obj)); }

// True once any module has begun stopping threads for quit on the current application.
bool quit_begun() {
    py::object app = current_app();
    return !app.is_none() && py::bool_(app.attr("property")(kQuitBegunProperty));
}

void stop_at_quit(py::handle thread, const char *stop_method) {
    connect_quit_handler();
    py::object t = py::reinterpret_borrow<py::object>(thread);
    // aboutToQuit has already fired, so a running thread is stopped and waited for at once instead
    // of being registered.
    if (quit_begun()) {
        // aboutToQuit has passed and comes no more: stopped and waited for now.
        if (py::bool_(t.attr("isRunning")())) stop_and_wait({{t, stop_method}});
        return;
    }
    // Called for its pruning; its result is not needed here.
    running_threads();  // forgets those that ended
    quit_registry().threads.push_back(QuitEntry{py::module_::import("weakref").attr("ref")(t), stop_method});
}

}  // namespace tvx
