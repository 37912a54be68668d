// Glue shared by every extension module: module entry points, Python classes
// on Qt (or any Python) bases with C++ method bodies, traceback entries,
// argument checks and small RAII helpers.
#pragma once

#include <pybind11/eval.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "lifetime.h"

#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

#ifndef TVX_MODULE
#error "TVX_MODULE must name the module being built"
#endif

namespace tvx {

// ---------------------------------------------------------------- modules --

// The module object this shared library initialised. Imported names live in
// its dict and are looked up there at each call, so a name replaced on the
// module is the one that runs.
py::module_ this_module();
// `this_module().attr(name)`, the interpreter's global lookup of the module.
py::object global(const char *name);

namespace detail {
PyObject *module_create(PyObject *spec, PyModuleDef *def, const char *short_name);
int module_exec(PyObject *module, const char *short_name, void (*init)(py::module_ &));
}  // namespace detail

// ------------------------------------------------------------- tracebacks --

// Adds a traceback entry (qualified name, C++ file and line) to the pending
// exception, converting a C++ exception to a Python one first, and rethrows
// it as py::error_already_set. Must be called from inside a catch block.
[[noreturn]] void rethrow_with_traceback(const char *qualname, const char *file, int line);

// Marks the extension's code as running on the GUI thread for its scope:
// nothing it may still use is released under it.
struct InExtension {
    InExtension();
    ~InExtension();
    InExtension(const InExtension &) = delete;
    InExtension &operator=(const InExtension &) = delete;

private:
    bool gui_;
};

// Adds a traceback entry to the currently set Python error indicator.
void add_traceback(const char *qualname, const char *file, int line);

// ------------------------------------------------------- argument checks --

// Raises TypeError "Argument '%s' has incorrect type (expected %s, got %s)".
[[noreturn]] void raise_arg_type(const char *name, const char *expected, py::handle got);

// `obj` must be exactly of `type` (or None when allowed); with `exact` false a
// subclass of `type` is accepted too. Returns `obj`.
py::object check_exact(py::handle obj, const char *name, py::handle type, bool allow_none, bool exact = true);

// ---------------------------------------------------------------- classes --

struct MethodOpts {
    // Slot(...) argument types; empty with `slot` true gives Slot().
    bool slot = false;
    py::object slot_types;   // a tuple of types, or unset
    py::object slot_result;  // unset: no result type
    std::string doc;
    // Return annotation, as written after "->".
    std::string returns;
    // Names available to the signature's default values (a dict, or unset).
    py::object env;
    // Parameters (comma-separated) annotated str, dict or list that take a
    // subclass of that type as well.
    std::string subclass_ok;
};

// Makes a Python function `name(sig)` whose body forwards every parameter,
// in order and by position, to `impl` (*args as a tuple, **kwargs as a dict).
// Parameters annotated str, dict or list (optionally "| None") are checked
// for exact type, int converts any number, bool takes the truth value.
py::object make_trampoline(const std::string &name, const std::string &qualname,
                           const std::string &sig, py::object impl, const MethodOpts &opts = {});

// Builds a class by calling the metaclass of its first base with
// (name, bases, namespace), so Qt signals, properties and slots are in the
// namespace when PySide scans it. Members keep their insertion order.
class ClassBuilder {
  public:
    // `bases` is one class or a tuple of classes.
    ClassBuilder(std::string name, py::object bases, std::string doc = "");

    // A plain attribute: a signal, property, constant or descriptor.
    ClassBuilder &attr(const char *name, py::object value);

    template <class F>
    ClassBuilder &method(const char *name, const char *sig, F &&f, MethodOpts opts = {}) {
        return add(name, sig, py::cpp_function(std::forward<F>(f)), std::move(opts), Kind::Instance);
    }
    template <class F>
    ClassBuilder &slot(const char *name, const char *sig, py::object types, F &&f,
                       MethodOpts opts = {}) {
        opts.slot = true;
        opts.slot_types = std::move(types);
        return add(name, sig, py::cpp_function(std::forward<F>(f)), std::move(opts), Kind::Instance);
    }
    template <class F>
    ClassBuilder &staticmethod(const char *name, const char *sig, F &&f, MethodOpts opts = {}) {
        return add(name, sig, py::cpp_function(std::forward<F>(f)), std::move(opts), Kind::Static);
    }
    template <class F>
    ClassBuilder &classmethod(const char *name, const char *sig, F &&f, MethodOpts opts = {}) {
        return add(name, sig, py::cpp_function(std::forward<F>(f)), std::move(opts), Kind::Class);
    }

    // Creates the class and binds it in this module under its name.
    py::object create();

  private:
    enum class Kind { Instance, Static, Class };
    ClassBuilder &add(const char *name, const char *sig, py::object impl, MethodOpts opts, Kind kind);
    std::string name_;
    py::tuple bases_;
    py::dict ns_;
};

// "int, str" -> (int, str): Slot argument types named after builtins.
py::object slot_types(const char *names);

// A module-level function with a real signature, forwarding to `f`.
template <class F>
py::object def_function(const char *name, const char *sig, F &&f, MethodOpts opts = {}) {
    py::object fn = make_trampoline(name, name, sig, py::cpp_function(std::forward<F>(f)), opts);
    this_module().attr(name) = fn;
    return fn;
}

// Calls `cls.__init__(self, *args, **kwargs)` of a base class.
template <class... A>
py::object init_base(py::handle base, py::handle self, A &&...args) {
    return base.attr("__init__")(self, std::forward<A>(args)...);
}

// --------------------------------------------------------------- helpers --

// Blocks a Qt object's signals for the lifetime of the guard and restores
// the previous state whatever happens.
class SignalBlocker {
  public:
    explicit SignalBlocker(py::handle obj);
    ~SignalBlocker();
    SignalBlocker(const SignalBlocker &) = delete;
    SignalBlocker &operator=(const SignalBlocker &) = delete;

  private:
    py::object obj_;
    bool previous_ = false;
};

// `with cm:` for the lifetime of the guard; leaving never throws.
class ContextGuard {
  public:
    explicit ContextGuard(py::object cm);
    ~ContextGuard();
    ContextGuard(const ContextGuard &) = delete;
    ContextGuard &operator=(const ContextGuard &) = delete;

  private:
    py::object cm_;
};

// Silences NumPy's floating-point errors and RuntimeWarnings (such as an
// all-NaN slice) while it lives. GUI thread only: catch_warnings swaps the
// process-wide filter list, so two threads interleaving it can leave the
// warnings silenced for good. Worker threads use `QuietFloats`.
class QuietNumerics {
  public:
    QuietNumerics();

  private:
    ContextGuard errors_, warnings_;
};

// Silences NumPy's floating-point errors only (np.errstate, which is
// per thread) while it lives; safe on any thread.
class QuietFloats {
  public:
    QuietFloats();

  private:
    ContextGuard errors_;
};

// float(np.nanmin(arr)) and float(np.nanmax(arr)) without NumPy's warnings,
// with the caller's `np`; false where NumPy finds no value (an empty array).
// Touches no warning filter: safe on worker threads.
bool numpy_nan_range(py::handle np, py::handle arr, double &lo, double &hi);

// `importlib.import_module(name)` (or a relative import when `package` is set).
py::object import(const char *name);
// `from <module> import <name>`.
py::object import_from(const char *module, const char *name);
// `from <module> import <a>, <b>, ...` into this module's namespace.
void bind_from(const char *module, std::initializer_list<const char *> names);

// Turns ONNX Runtime's telemetry off for this process: the runtime sends
// usage events to its vendor unless ORT_DISABLE_TELEMETRY is set when it is
// first imported. Called before any import that may bring it in; a value the
// host has already set is kept.
void quiet_ml_runtime();

// `dict(x)` and `list(x)` as the interpreter runs them: always a new (shallow)
// copy. pybind11's py::dict(x) and py::list(x) return x itself when it already
// is a dict or a list.
py::dict dict_copy(py::handle x);
py::list list_copy(py::handle x);

// builtins.<name>, looked up at each call like any other global.
py::object builtin(const char *name);

// The element code of a NumPy dtype in native byte order that C++ reads
// directly: 'f' float32, 'd' float64, 'b'/'B' 8-bit, 'h'/'H' 16-bit,
// 'i'/'I' 32-bit, 'l'/'L' 64-bit integers (signed/unsigned); 0 for anything
// else (byte-swapped, float16, bool, complex, objects).
char native_code(py::handle dtype);

}  // namespace tvx

// ---------------------------------------------------------------- macros --

// Wraps a function body so that an exception leaving it carries a traceback
// entry "<module>.<qualname>" at this file and line:
//     py::object f(...) { TVX_TRY("Class.method") { ... } TVX_CATCH }
#define TVX_TRY(qual)                                        \
    static constexpr int tvx_line_ = __LINE__;               \
    static constexpr const char *tvx_qual_ = TVX_MODULE "." qual; \
    ::tvx::InExtension tvx_in_;                              \
    try
#define TVX_CATCH                                                      \
    catch (...) {                                                      \
        ::tvx::rethrow_with_traceback(tvx_qual_, __FILE__, tvx_line_); \
    }

// Defines the module's entry point PyInit_<name>. The body receives the new
// module as `variable`. A second initialisation with another module object
// raises RuntimeError and a second interpreter ImportError.
#define TVX_MODULE_INIT(name, variable)                                                  \
    static void tvx_init_##name(::py::module_ &);                                       \
    static PyObject *tvx_create_##name(PyObject *spec, PyModuleDef *def) {              \
        return ::tvx::detail::module_create(spec, def, #name);                           \
    }                                                                                    \
    static int tvx_exec_##name(PyObject *m) {                                            \
        return ::tvx::detail::module_exec(m, #name, &tvx_init_##name);                   \
    }                                                                                    \
    static PyModuleDef_Slot tvx_slots_##name[] = {                                      \
        {Py_mod_create, reinterpret_cast<void *>(&tvx_create_##name)},                   \
        {Py_mod_exec, reinterpret_cast<void *>(&tvx_exec_##name)},                       \
        {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_SUPPORTED},          \
        {0, nullptr}};                                                                   \
    static PyModuleDef tvx_def_##name = {PyModuleDef_HEAD_INIT, #name, nullptr, 0,       \
                                         nullptr, tvx_slots_##name, nullptr, nullptr,    \
                                         nullptr};                                       \
    extern "C" PYBIND11_EXPORT PyObject *PyInit_##name() {                              \
        PYBIND11_CHECK_PYTHON_VERSION                                                    \
        return PyModuleDef_Init(&tvx_def_##name);                                        \
    }                                                                                    \
    static void tvx_init_##name(::py::module_ &variable)

namespace tvx {
// Body of a QThread.run written in C++: runs `body` and turns any exception
// into an emission of the signal `failure_signal` of `self` with the error
// text, so a worker never lets an exception escape into Qt.
void run_worker(py::handle self, const char *failure_signal, const std::function<void()> &body);
}  // namespace tvx

namespace tvx {
// A Python function with signature `sig` that calls `getattr(owner, method)(*fixed)`
// and ignores its own arguments; it holds `owner` weakly, so connecting it to
// a child's signal or storing it on a child makes no reference cycle. With
// `forward` true the function's own arguments are passed on after `fixed`.
py::object weak_method(py::handle owner, const char *method, py::tuple fixed = py::tuple(),
                       const char *sig = "*args", bool forward = false);
// A handler that only marks the event it gets as ignored.
py::object ignore_event_handler();
// Lets a QThread outlive its owner without blocking: a thread that still runs
// leaves its parent and holds itself (through its own `finished` connection)
// until its run has ended, so it is never destroyed while running. A thread
// that does not run is left alone. The application's exit stops and waits
// for it as `stop_at_quit` does.
void keep_until_finished(py::handle thread);
// The application's exit would destroy a QThread that still runs, which ends
// the process. At QCoreApplication.aboutToQuit, and at Python's exit for a
// process ended where aboutToQuit never comes (sys.exit() inside a slot),
// each thread given here that still runs is asked to stop (requestInterruption, then its method
// `stop_method` when given) and waited for, all of them within kQuitWaitMs.
// The thread is held weakly: keeping it alive meanwhile is its owner's task.
// Qt emits aboutToQuit once, inside quit(), possibly while a slot that
// pumps events still runs: a thread given here after that is stopped and
// waited for at once.
constexpr int kQuitWaitMs = 10000;
void stop_at_quit(py::handle thread, const char *stop_method = nullptr);
// Whether the application has begun to quit: its aboutToQuit was emitted
// (every module sees it once one of them has watched for it). Work that
// would start after that is not started. An application that runs its
// event loop again after a quit is not expected.
bool quit_begun();
// Watches for the application's quit from now on, so quit_begun can tell;
// called where a window that can start work is made.
void watch_for_quit();
// Whether the C++ object behind a Qt wrapper still exists (a quit or a close
// may have deleted it during an event pump).
bool qt_valid(py::handle obj);
}  // namespace tvx
