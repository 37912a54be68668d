#include "lifetime.h"

#include <vector>

#include "glue.h"

namespace tvx {

unsigned long main_thread_ident() {
    static unsigned long ident =
        py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    return ident;
}

namespace {

// One for the process, shared by the modules (each links its own copy of
// this file) through a capsule on `sys`, so that one relay and one pending
// collection serve them all. Left to the process on purpose: nothing here
// may be released after the interpreter.
struct HandOver {
    std::vector<PyObject *> held;  // finalized off the GUI thread, one reference each
    bool posted = false;           // a release is on its way to the GUI thread
    PyObject *relay = nullptr;     // a QObject of the GUI thread
    PyObject *collect = nullptr;   // its collection, for a single-shot timer
    bool collect_due = false;
    bool collecting = false;       // the collection below runs: what it finalizes asks for none
    int collect_tries = 0;
};

constexpr const char *kStateName = "_tvx_object_lifetime";

HandOver &hand_over_state() {
    static HandOver *state = nullptr;
    if (state) return *state;
    py::module_ sys = py::module_::import("sys");
    if (py::hasattr(sys, kStateName)) {
        state = static_cast<HandOver *>(PyCapsule_GetPointer(sys.attr(kStateName).ptr(), kStateName));
        if (!state) throw py::error_already_set();
    } else {
        state = new HandOver();
        sys.attr(kStateName) = py::capsule(state, kStateName);
    }
    return *state;
}

constexpr int kCollectRetryMs = 20;
constexpr int kCollectTries = 100;

long full_collections(py::handle gc) { return gc.attr("get_stats")()[py::int_(2)]["collections"].cast<long>(); }

void schedule_collect(int delay_ms) {
    HandOver &h = hand_over_state();
    if (!h.relay || !qt_valid(py::handle(h.relay))) return;
    h.collect_due = true;
    py::module_::import("PySide6.QtCore").attr("QTimer").attr("singleShot")(delay_ms, py::handle(h.relay),
                                                                           py::handle(h.collect));
}

// gc.collect() does nothing while another thread's collection is under way
// (its callbacks and finalizers included): then it is tried again shortly.
void collect_now() {
    HandOver &h = hand_over_state();
    h.collect_due = false;
    py::module_ gc = py::module_::import("gc");
    long before = full_collections(gc);
    h.collecting = true;
    try {
        gc.attr("collect")();
    } catch (...) {
        h.collecting = false;
        throw;
    }
    h.collecting = false;
    if (full_collections(gc) != before) {
        h.collect_tries = 0;
    } else if (++h.collect_tries < kCollectTries) {
        schedule_collect(kCollectRetryMs);
    } else {
        h.collect_tries = 0;
    }
}

// A running thread is never let go here: its wrapper's own release would
// destroy it as well, so the keep-alives of the workers see to that.
bool deletable(py::handle self, py::handle shiboken) {
    return py::bool_(shiboken.attr("isValid")(self)) && py::bool_(shiboken.attr("ownedByPython")(self));
}

// On the GUI thread: what other threads let go is deleted here. An object
// that its release does not free sits in a cycle of garbage (a collection
// found it unreachable); with its C++ object gone, its attributes are let go
// here too, so what they kept dies on this thread now and not in some later
// collection elsewhere.
void release_held() {
    HandOver &h = hand_over_state();
    h.posted = false;
    std::vector<PyObject *> held;
    held.swap(h.held);
    if (held.empty()) return;
    py::module_ shiboken = py::module_::import("shiboken6");
    py::object weakref = py::module_::import("weakref").attr("ref");
    std::vector<py::object> refs;
    for (PyObject *o : held) {
        py::handle obj(o);
        try {
            if (deletable(obj, shiboken)) shiboken.attr("delete")(obj);
            refs.push_back(weakref(obj));
        } catch (py::error_already_set &) {
            refs.push_back(py::none());
        }
    }
    for (PyObject *o : held) Py_DECREF(o);
    held.clear();
    bool kept = false;
    for (py::object &ref : refs) {
        if (ref.is_none()) continue;
        py::object obj = ref();
        if (obj.is_none() || qt_valid(obj)) continue;
        py::object dict = py::getattr(obj, "__dict__", py::none());
        if (py::isinstance<py::dict>(dict)) dict.attr("clear")();
        kept = true;
    }
    // What the cleared ones kept in cycles of their own (plots, with views
    // of a scan) goes in one collection here.
    if (kept) collect_soon();
}

py::object make_relay() {
    py::object core = py::module_::import("PySide6.QtCore");
    py::dict ns;
    ns["__module__"] = this_module().attr("__name__");
    ns["__qualname__"] = "_GuiThreadRelay";
    ns["handed"] = core.attr("Signal")();
    MethodOpts slot;
    slot.slot = true;
    ns["release"] = make_trampoline("release", "_GuiThreadRelay.release", "self",
                                    py::cpp_function([](py::object) { release_held(); }), slot);
    py::object base = core.attr("QObject");
    py::object cls = py::type::of(base)("_GuiThreadRelay", py::make_tuple(base), ns);
    py::object relay = cls();
    relay.attr("handed").attr("connect")(relay.attr("release"));
    hand_over_state().collect = make_trampoline("collect", "_GuiThreadRelay.collect", "",
                                                py::cpp_function([] { collect_now(); }))
                                    .release()
                                    .ptr();
    return relay;
}

void hand_over(py::handle obj) {
    HandOver &h = hand_over_state();
    h.held.push_back(Py_NewRef(obj.ptr()));
    if (h.posted || !h.relay) return;
    // Queued to the relay's thread. Where that fails (the application is
    // gone), the objects stay held: a leak beats a crash.
    try {
        py::handle relay(h.relay);
        if (qt_valid(relay)) {
            relay.attr("handed").attr("emit")();
            h.posted = true;
        }
    } catch (py::error_already_set &) {
    }
}

}  // namespace

void collect_soon() {
    HandOver &h = hand_over_state();
    if (!h.collect_due && !h.collecting) schedule_collect(0);
}

void prepare_hand_over() {
    HandOver &h = hand_over_state();
    if (h.relay || PyThread_get_thread_ident() != main_thread_ident()) return;
    h.relay = make_relay().release().ptr();
}

namespace {

bool extension_object(py::handle obj, py::handle shiboken_object) {
    static const std::string package = [] {
        std::string name = py::str(this_module().attr("__name__"));
        return name.substr(0, name.find('.')) + ".";
    }();
    if (!PyObject_TypeCheck(obj.ptr(), reinterpret_cast<PyTypeObject *>(shiboken_object.ptr()))) return false;
    std::string module = py::str(py::type::handle_of(obj).attr("__module__"));
    return module.rfind(package, 0) == 0;
}

// Whether `obj`'s Qt object is gone or lies below `owner`'s.
bool descendant(py::handle obj, py::handle owner, py::handle shiboken) {
    if (!py::bool_(shiboken.attr("isValid")(obj))) return true;
    if (!py::hasattr(obj, "parent")) return false;
    py::object p = obj.attr("parent")();
    for (int depth = 0; depth < 64 && !p.is_none(); ++depth) {
        if (p.is(owner)) return true;
        p = p.attr("parent")();
    }
    return false;
}

}  // namespace

void finalize_qt_object(py::handle self) {
    if (PyThread_get_thread_ident() != main_thread_ident()) {
        hand_over(self);
        return;
    }
    py::module_ shiboken = py::module_::import("shiboken6");
    // An object of the extension that dies with this one (a window's
    // editor, a Qt descendant) sits in a cycle with the plots it made,
    // which hold views of the scan: one collection here frees them, once
    // the C++ objects are gone (a host's window deletes its children after
    // their wrappers are let go).
    bool owns = false;
    py::object dict = py::getattr(self, "__dict__", py::none());
    if (py::isinstance<py::dict>(dict)) {
        py::object base = shiboken.attr("Object");
        for (auto item : py::reinterpret_borrow<py::dict>(dict))
            if (extension_object(item.second, base) && descendant(item.second, self, shiboken)) {
                owns = true;
                break;
            }
    }
    if (deletable(self, shiboken)) shiboken.attr("delete")(self);
    if (owns) collect_soon();
}

namespace {

std::string weak_key(const std::string &name) { return "_tvx_weak_" + name; }

}  // namespace

py::object owner_link(const char *name) {
    std::string key = name, weak = weak_key(name);
    auto get = py::cpp_function([key, weak](py::object self) -> py::object {
        py::dict d = self.attr("__dict__");
        if (d.contains(key)) return d[key.c_str()];
        if (d.contains(weak)) return d[weak.c_str()]();
        PyErr_Format(PyExc_AttributeError, "'%s' object has no attribute '%s'",
                     Py_TYPE(self.ptr())->tp_name, key.c_str());
        throw py::error_already_set();
    });
    auto set = py::cpp_function([key, weak](py::object self, py::object value) {
        py::dict d = self.attr("__dict__");
        d[key.c_str()] = value;
        if (d.contains(weak)) PyDict_DelItemString(d.ptr(), weak.c_str());
    });
    auto del = py::cpp_function([key, weak](py::object self) {
        py::dict d = self.attr("__dict__");
        bool found = false;
        for (const std::string &k : {key, weak})
            if (d.contains(k)) {
                PyDict_DelItemString(d.ptr(), k.c_str());
                found = true;
            }
        if (!found) {
            PyErr_SetString(PyExc_AttributeError, key.c_str());
            throw py::error_already_set();
        }
    });
    return builtin("property")(get, set, del);
}

void hold_parent_weakly(py::handle obj, const char *name) {
    py::object value = obj.attr(name);
    if (!value.is_none() && py::object(obj.attr("parent")()).is(value)) hold_weakly(obj, name);
}

void hold_weakly(py::handle obj, const char *name) {
    py::dict d = obj.attr("__dict__");
    if (!d.contains(name)) return;
    py::object value = d[name];
    py::object ref;
    try {
        ref = py::module_::import("weakref").attr("ref")(value);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_TypeError)) throw;
        return;
    }
    d[weak_key(name).c_str()] = ref;
    PyDict_DelItemString(d.ptr(), name);
}

}  // namespace tvx
