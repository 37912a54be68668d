#include "lifetime.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "glue.h"
#include "lifetime_state.h"

namespace tvx {

unsigned long main_thread_ident() {
    static unsigned long ident =
        py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    return ident;
}

namespace life {

constexpr const char *kStateName = "_tvx_object_lifetime";

HandOver &state() {
    static HandOver *h = nullptr;
    if (h) return *h;
    py::module_ sys = py::module_::import("sys");
    if (py::hasattr(sys, kStateName)) {
        h = static_cast<HandOver *>(PyCapsule_GetPointer(sys.attr(kStateName).ptr(), kStateName));
        if (!h) throw py::error_already_set();
    } else {
        h = new HandOver();
        sys.attr(kStateName) = py::capsule(h, kStateName);
    }
    return *h;
}

bool on_gui_thread() { return PyThread_get_thread_ident() == main_thread_ident(); }

constexpr int kCollectRetryMs = 20;

long full_collections(py::handle gc) { return gc.attr("get_stats")()[py::int_(2)]["collections"].cast<long>(); }

// Collections of every generation ended so far in the process.
long ended_collections() {
    long n = 0;
    try {
        for (py::handle gen : py::module_::import("gc").attr("get_stats")()) n += gen["collections"].cast<long>();
    } catch (py::error_already_set &) {
        return -1;
    }
    return n;
}

void schedule_collect(int delay_ms) {
    HandOver &h = state();
    if (!relay_alive()) return;
    h.collect_due = true;
    qtimer().attr("singleShot")(delay_ms, py::handle(h.relay), py::handle(h.collect));
}

// Whether the extension's gc callback is still among the collector's.
bool watching(py::handle gc) {
    HandOver &h = state();
    PyObject *callbacks = PyObject_GetAttrString(gc.ptr(), "callbacks");
    int in = callbacks && h.watch ? PySequence_Contains(callbacks, h.watch) : 0;
    Py_XDECREF(callbacks);
    if (in < 0) PyErr_Clear();
    return in == 1;
}

// The pending garbage is let go and collected here at once: nothing runs in
// between, so no other thread's collection can find it first. gc.collect()
// does nothing while another thread's collection is under way (its
// callbacks and finalizers included); that one began while the garbage was
// held, so it does not free it: the garbage is held again and the
// collection tried again shortly, as often as it takes.
void collect_now() {
    HandOver &h = state();
    h.collect_due = false;
    std::vector<PyObject *> pending;
    pending.swap(h.pending);
    std::vector<PyObject *> refs;
    for (PyObject *o : pending) refs.push_back(PyWeakref_NewRef(o, nullptr));
    for (PyObject *o : pending) Py_DECREF(o);
    py::module_ gc = py::module_::import("gc");
    long before = full_collections(gc);
    // Its own failure (an interrupt) must not leave the garbage unheld.
    // Marked for the finalizers it runs, also where a host took the gc
    // callback out, which would tell them.
    h.collecting_here = true;
    h.here_started = false;
    PyObject *done = PyObject_CallMethod(gc.ptr(), "collect", nullptr);
    h.collecting_here = false;
    if (!done) PyErr_Clear();
    Py_XDECREF(done);
    // Another thread's full collection may end meanwhile: the count tells
    // only where a host took the callback out.
    bool ran = h.here_started || (!watching(gc) && full_collections(gc) != before);
    if (ran) ++h.gui_collections;
    for (PyObject *ref : refs) {
        if (!ref) continue;
        PyObject *obj = nullptr;
        if (!ran && PyWeakref_GetRef(ref, &obj) == 1) h.pending.push_back(obj);
        Py_DECREF(ref);
    }
    PyErr_Clear();
    // Refused: tried again until it runs, however long others collect.
    if (!ran) schedule_collect(kCollectRetryMs);
}

// Holds `obj` until the GUI thread's next collection, which frees it with
// the cycle it sits in.
void keep_for_collection(py::handle obj) {
    HandOver &h = state();
    h.pending.push_back(Py_NewRef(obj.ptr()));
    if (!h.collect_due) schedule_collect(0);
}

void keep_descendants(py::handle self, py::handle shiboken);

bool deletable(py::handle self, py::handle shiboken) {
    return qt_valid(self) && py::bool_(shiboken.attr("ownedByPython")(self));
}

// On the GUI thread: what other threads let go is deleted here. One whose
// last reference went there is freed at once; one that a collection there
// found in a cycle is held for the collection here. A hold whose object
// nobody else kept is dropped here, so the object dies here.
void release_handed() {
    HandOver &h = state();
    h.posted = false;
    std::vector<PyObject *> unheld, handed;
    unheld.swap(h.unheld);
    handed.swap(h.handed);
    for (PyObject *o : unheld) Py_DECREF(o);
    if (handed.empty()) return;
    py::module_ shiboken = py::module_::import("shiboken6");
    // Released as if let go here: what dies with each goes to the next
    // collection here (its finalizer has run already, off this thread).
    for (PyObject *o : handed) {
        try {
            keep_descendants(o, shiboken);
            if (deletable(o, shiboken)) shiboken.attr("delete")(py::handle(o));
        } catch (py::error_already_set &) {
        }
    }
    for (PyObject *o : handed) {
        if (Py_REFCNT(o) > 1) keep_for_collection(o);
        Py_DECREF(o);
    }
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
                                    py::cpp_function([](py::object) { release_handed(); }), slot);
    py::object base = core.attr("QObject");
    py::object cls = py::type::of(base)("_GuiThreadRelay", py::make_tuple(base), ns);
    py::object relay = cls();
    relay.attr("handed").attr("connect")(relay.attr("release"));
    state().collect = make_trampoline("collect", "_GuiThreadRelay.collect", "",
                                      py::cpp_function([] { collect_now(); }))
                          .release()
                          .ptr();
    state().settle = make_trampoline("settle", "_GuiThreadRelay.settle", "",
                                     py::cpp_function([] { settle_finalized(); }))
                         .release()
                         .ptr();
    return relay;
}

void post_release() {
    HandOver &h = state();
    if (h.posted || !h.relay || (h.handed.empty() && h.unheld.empty())) return;
    // Queued to the relay's thread. Marked before the emit, which lets the
    // GUI thread run: a release there in between must not be followed by a
    // mark that nothing clears. Where the emit fails (the application is
    // gone), the objects stay held: a leak beats a crash.
    h.posted = true;
    try {
        py::handle relay(h.relay);
        if (qt_valid(relay)) {
            relay.attr("handed").attr("emit")();
            return;
        }
    } catch (py::error_already_set &) {
    }
    h.posted = false;
}

void hand_over(py::handle obj) {
    HandOver &h = state();
    h.handed.push_back(Py_NewRef(obj.ptr()));
    // Inside a collection the GUI thread gets them once it has ended: it
    // must not release what that collection still walks.
    if (h.collecting_thread != PyThread_get_thread_ident()) post_release();
}

// Every live object of the extension is held while another thread
// collects, from the collection's start to its end: that collection then
// finds none of them, nor what they keep, unreachable. PySide would
// otherwise disconnect what it frees there while holding Qt's connection
// lock, waiting for the interpreter, while the GUI thread holds the
// interpreter and waits for that lock. The holds go on the thread that
// took them; only one that nobody else kept meanwhile goes to the GUI
// thread, which drops it there.
void hold_live() {
    HandOver &h = state();
    h.held.reserve(h.live.size());
    for (PyObject *ref : h.live) {
        PyObject *obj = nullptr;
        if (PyWeakref_GetRef(ref, &obj) == 1) h.held.push_back(obj);  // the new reference is the hold
    }
    PyErr_Clear();
}

void drop_holds() {
    HandOver &h = state();
    std::vector<PyObject *> held;
    held.swap(h.held);
    for (PyObject *o : held) {
        if (Py_REFCNT(o) > 1)
            Py_DECREF(o);
        else
            h.unheld.push_back(o);
    }
}

// In gc.callbacks: notes which thread collects, holds the live objects for
// a collection off the GUI thread, and hands what that let go to the GUI
// thread when it ends. Nothing else.
void on_collection(py::str phase, py::handle) {
    HandOver &h = state();
    if (PyUnicode_CompareWithASCIIString(phase.ptr(), "start") == 0) {
        if (h.collecting_here && on_gui_thread()) h.here_started = true;
        h.collecting_thread = PyThread_get_thread_ident();
        h.collections_at_start = ended_collections();
        if (!on_gui_thread()) hold_live();
    } else {
        drop_holds();
        h.collecting_thread = 0;
        post_release();
    }
}

// A host may take this callback out of gc.callbacks during a collection,
// whose "stop" then never comes here. The interpreter counts a collection
// as ended before its "stop": once the count has moved, that collection is
// over and its holds go.
void end_unfinished_collection() {
    HandOver &h = state();
    if (h.collecting_thread == 0 || ended_collections() == h.collections_at_start) return;
    drop_holds();
    h.collecting_thread = 0;
    post_release();
}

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
bool descendant(py::handle obj, py::handle owner) {
    if (!qt_valid(obj)) return true;
    if (!py::hasattr(obj, "parent")) return false;
    py::object p = obj.attr("parent")();
    for (int depth = 0; depth < 64 && !p.is_none(); ++depth) {
        if (p.is(owner)) return true;
        p = p.attr("parent")();
    }
    return false;
}

// An object of the extension that dies with `self` (a window's editor, a Qt
// descendant) sits in a cycle with the plots it made, which hold views of
// the scan. It is held until the GUI thread's collection, which frees that
// cycle, so that no other thread's collection finds it first.
void keep_descendants(py::handle self, py::handle shiboken) {
    py::object dict = py::getattr(self, "__dict__", py::none());
    if (!py::isinstance<py::dict>(dict)) return;
    py::object base = shiboken.attr("Object");
    for (auto item : py::reinterpret_borrow<py::dict>(dict))
        if (extension_object(item.second, base) && descendant(item.second, self)) keep_for_collection(item.second);
}

// A collection here found `self` garbage. Torn down in its clear step,
// its Qt tree would call overrides of Python objects already emptied; torn
// down in its finalizer, the host's finalizers of the same collection, run
// after it, would find it deleted, and one that takes it back would keep a
// deleted workspace. Held instead, its island outlives the collection,
// which runs every finalizer before it clears anything; the judgement
// comes once it has ended.
void hold_finalized(py::handle self) {
    HandOver &h = state();
    h.finalized.push_back(Py_NewRef(self.ptr()));
    if (h.settle_due || !relay_alive()) return;
    h.settle_due = true;
    qtimer().attr("singleShot")(0, py::handle(h.relay), py::handle(h.settle));
    keep_looking();  // the look settles it should the extension's code run then
}

// What the finalized keep is walked at once, with the extension's own holds
// subtracted. Where nothing held from outside reaches one, nothing took it
// back: its Qt side goes down now, while every Python object of its island
// is whole, and the next collection here frees the island. One a finalizer
// took back stays whole and usable; it is held, since its finalizer will
// not run again, and walked again in time until it is let go.
void settle_finalized() {
    HandOver &h = state();
    if (h.gui_depth > 0) return;  // under the extension's own code: the look settles it
    h.settle_due = false;
    h.revived_unwalked = 0;
    std::vector<PyObject *> fresh, roots;
    fresh.swap(h.finalized);
    // The collection cleared every weak reference to them: watched again,
    // another thread's collection holds them as it holds the live ones.
    for (PyObject *o : fresh) {
        try {
            keep_on_gui_thread(py::handle(o));
        } catch (py::error_already_set &) {
        }
    }
    roots.swap(h.revived);
    size_t revived = roots.size();
    roots.insert(roots.end(), fresh.begin(), fresh.end());
    if (roots.empty()) return;
    std::unordered_map<PyObject *, Py_ssize_t> own;
    for (PyObject *o : roots) ++own[o];
    for (PyObject *o : h.pending) ++own[o];
    std::vector<bool> garbage;
    double start = steady_seconds();
    Island found = judge_roots(roots, own, garbage);
    charge_walk(steady_seconds() - start);
    // Beyond a walk: what was just found garbage goes down, as nothing can
    // tell otherwise; what was taken back before stays.
    if (found == Island::TooBig)
        for (size_t i = 0; i < roots.size(); ++i) garbage.push_back(i >= revived);
    py::module_ shiboken = py::module_::import("shiboken6");
    for (size_t i = 0; i < roots.size(); ++i) {
        if (!garbage[i]) continue;
        try {
            if (qt_valid(py::handle(roots[i]))) shiboken.attr("delete")(py::handle(roots[i]));
        } catch (py::error_already_set &) {
        }
    }
    for (size_t i = 0; i < roots.size(); ++i) {
        if (!garbage[i]) {
            h.revived.push_back(roots[i]);
            continue;
        }
        h.pending.push_back(roots[i]);  // the hold goes to the collection
    }
    // Should the timers fail (an interrupt), what waits stays held: a leak
    // beats a teardown in the wrong place.
    try {
        if (!h.collect_due) schedule_collect(0);
        if (!h.revived.empty()) keep_looking();
    } catch (py::error_already_set &) {
    }
}

}  // namespace life

using namespace life;

InExtension::InExtension() : gui_(on_gui_thread()) {
    if (gui_) ++state().gui_depth;
}

InExtension::~InExtension() {
    if (gui_) --state().gui_depth;
}

void prepare_hand_over() {
    HandOver &h = state();
    if (h.relay || !on_gui_thread()) return;
    h.relay = make_relay().release().ptr();
    h.forget = py::cpp_function([](py::handle ref) {
                   HandOver &st = state();
                   if (st.live.erase(ref.ptr())) Py_DECREF(ref.ptr());
               })
                   .release()
                   .ptr();
    py::object watch = make_trampoline("tvx_hand_over_watch", "tvx_hand_over_watch", "phase, info",
                                       py::cpp_function([](py::str phase, py::handle info) { on_collection(phase, info); }));
    h.watch = Py_NewRef(watch.ptr());
    py::module_::import("gc").attr("callbacks").attr("append")(watch);
}

void keep_on_gui_thread(py::handle obj) {
    HandOver &h = state();
    if (!h.forget) return;
    if (on_gui_thread()) end_unfinished_collection();
    // The callback runs as the object is freed, in C++ only: nothing can
    // switch threads between the object's end and its entry's.
    PyObject *ref = PyWeakref_NewRef(obj.ptr(), h.forget);
    if (!ref) throw py::error_already_set();
    h.live.insert(ref);
    // Made while another thread collects (its callbacks may have let this
    // thread run): that collection holds it too, like those held at its start.
    if (h.collecting_thread != 0 && h.collecting_thread != main_thread_ident()) {
        h.held.push_back(Py_NewRef(obj.ptr()));
        keep_looking();  // its "stop" may never come here
    }
}

void finalize_qt_object(py::handle self) {
    if (!on_gui_thread()) {
        hand_over(self);
        return;
    }
    py::module_ shiboken = py::module_::import("shiboken6");
    // Found unreachable by a collection here (not let go by its last
    // reference): held, which keeps its island whole through this
    // collection, and judged once the collection has run every finalizer.
    if (PyObject_GC_IsFinalized(self.ptr()) == 1) {
        if (qt_valid(self)) hold_finalized(self);
        return;
    }
    // A collection under way here frees what dies with it already: holding
    // any of it would keep that garbage from it, for another thread's to find.
    HandOver &h = state();
    bool collecting = h.collecting_thread == PyThread_get_thread_ident() || h.collecting_here;
    if (!collecting) keep_descendants(self, shiboken);
    // A wrapper that goes while Qt owns its object (its Qt parent being
    // destroyed, or the object itself) lets go of its owners only after
    // that destruction.
    if (deletable(self, shiboken))
        shiboken.attr("delete")(self);
    else if (!collecting)
        defer_links(self);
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
        PyErr_Format(PyExc_AttributeError, "'%s' object has no attribute '%s'", Py_TYPE(self.ptr())->tp_name,
                     key.c_str());
        throw py::error_already_set();
    });
    auto set = py::cpp_function([key, weak](py::object self, py::object value) {
        py::dict d = self.attr("__dict__");
        d[key.c_str()] = value;
        if (d.contains(weak)) PyDict_DelItemString(d.ptr(), weak.c_str());
        if (!value.is_none()) note_link(self, key);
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

namespace {

// obj's own value of the link `name`, or a null object when obj's class has
// no such link (only a class with it reads a weak form back) or none is set.
py::object link_value(py::handle obj, const char *name) {
    if (!is_link(obj, py::str(name))) return py::object();
    py::dict d = obj.attr("__dict__");
    return d.contains(name) ? py::object(d[name]) : py::object();
}

}  // namespace

void hold_weakly(py::handle obj, const char *name) {
    py::object value = link_value(obj, name);
    if (!value) return;
    py::object ref;
    try {
        ref = py::module_::import("weakref").attr("ref")(value);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_TypeError)) throw;
        return;
    }
    py::dict d = obj.attr("__dict__");
    d[weak_key(name).c_str()] = ref;
    PyDict_DelItemString(d.ptr(), name);
}

}  // namespace tvx
