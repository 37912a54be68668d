#include "lifetime.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <unordered_map>
#include <unordered_set>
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
// What looks found of an owner that only the extension's links held.
struct OwnerLook {
    PyObject *ref = nullptr;      // a weak reference to it, which tells it from a later object at its address
    bool asked = false;           // a collection was asked for it
    long asked_at = 0;            // the GUI thread's collections for owners by then
    bool counted = false;         // its island is beyond a walk, or a collection left it: asked by counts
    Py_ssize_t least = 0;         // counted: the least of its windows' references since it was asked
    PyObject *witness = nullptr;  // a weak reference to a window of it held from outside at the last walk
    Py_ssize_t witness_inside = 0;  // that window's references from inside the island then
    bool apart = false;           // its island reached none of its windows at the last walk
    bool urgent = true;           // never walked, or its proof of use has failed since
    int unwalked = 0;             // looks since its last walk, or since it became urgent
};

struct HandOver {
    std::unordered_set<PyObject *> live;  // weak references to the live objects, each with a callback
    std::vector<PyObject *> held;         // held for another thread's collection, one reference each
    std::vector<PyObject *> unheld;       // holds whose last reference goes on the GUI thread
    std::vector<PyObject *> handed;       // finalized off the GUI thread, one reference each
    std::vector<PyObject *> pending;      // garbage held until the GUI thread collects it, one reference each
    bool posted = false;                  // a release is on its way to the GUI thread
    PyObject *relay = nullptr;            // a QObject of the GUI thread
    PyObject *collect = nullptr;          // its collection, for a single-shot timer
    PyObject *forget = nullptr;           // the live references' callback
    bool collect_due = false;
    unsigned long collecting_thread = 0;  // the thread whose collection runs, if any
    long collections_at_start = 0;        // collections ended before that one began
    std::vector<PyObject *> links;        // objects with an owner link set: (weak reference, name) pairs
    std::vector<PyObject *> deferred;     // owner links of objects whose Qt side was being destroyed
    PyObject *look_timer = nullptr;       // the GUI thread's look at owner links
    PyObject *look = nullptr;             // its slot
    std::unordered_map<PyObject *, OwnerLook> owners;  // owners held only by links: what looks found
    double walk_credit = 0;               // seconds of the GUI thread that island walks may still take
    double last_look = -1;                // when the last look ran, on the steady clock (s)
    bool urgent_turn = true;              // the next walk goes to an urgent owner, if any waits
    int gui_depth = 0;                    // the extension's calls under way on the GUI thread
    long gui_collections = 0;             // collections run here by collect_now
    bool collecting_here = false;         // collect_now's own collection is under way
};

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
    if (!h.relay || !qt_valid(py::handle(h.relay))) return;
    h.collect_due = true;
    py::module_::import("PySide6.QtCore").attr("QTimer").attr("singleShot")(delay_ms, py::handle(h.relay),
                                                                           py::handle(h.collect));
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
    PyObject *done = PyObject_CallMethod(gc.ptr(), "collect", nullptr);
    h.collecting_here = false;
    if (!done) PyErr_Clear();
    Py_XDECREF(done);
    bool ran = full_collections(gc) != before;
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

}  // namespace

namespace {

constexpr int kLookMs = 500;

void look_at_links();

py::object qtimer() { return py::module_::import("PySide6.QtCore").attr("QTimer"); }

bool relay_alive() {
    HandOver &h = state();
    return h.relay && qt_valid(py::handle(h.relay));
}

// The GUI thread looks at the owner links twice a second while any is held
// strongly, or a hold of another thread's collection waits for its end.
void keep_looking() {
    HandOver &h = state();
    if (!on_gui_thread() || !relay_alive()) return;
    if (!h.look) {
        h.look = make_trampoline("look", "_GuiThreadRelay.look_at_owner_links", "",
                                 py::cpp_function([] { look_at_links(); }))
                     .release()
                     .ptr();
    }
    if (!h.look_timer) {
        py::object timer = qtimer()(py::handle(h.relay));
        timer.attr("setInterval")(kLookMs);
        timer.attr("timeout").attr("connect")(py::handle(h.look));
        h.look_timer = timer.release().ptr();
    }
    py::handle timer(h.look_timer);
    if (qt_valid(timer) && !py::bool_(timer.attr("isActive")())) timer.attr("start")();
}

// Whether `name` is an owner link of obj's class (a property of that name).
bool is_link(py::handle obj, py::handle name) {
    PyObject *attr = PyObject_GetAttr(reinterpret_cast<PyObject *>(Py_TYPE(obj.ptr())), name.ptr());
    if (!attr) {
        PyErr_Clear();
        return false;
    }
    bool link = PyObject_IsInstance(attr, builtin("property").ptr()) == 1;
    Py_DECREF(attr);
    PyErr_Clear();
    return link;
}

void drop_deferred() {
    HandOver &h = state();
    if (h.gui_depth > 0) return;  // the next look drops them
    std::vector<PyObject *> deferred;
    deferred.swap(h.deferred);
    for (PyObject *o : deferred) Py_DECREF(o);
}

// The owner links of a wrapper whose Qt object Qt owns: it goes while that
// object is being destroyed, the last reference to its Qt parent may be
// among the links, and that parent's deletion would delete the object a
// second time. They go once that destruction has ended.
void defer_links(py::handle self) {
    HandOver &h = state();
    PyObject *dict = PyObject_GetAttrString(self.ptr(), "__dict__");
    if (!dict || !PyDict_Check(dict)) {
        Py_XDECREF(dict);
        PyErr_Clear();
        return;
    }
    std::vector<PyObject *> keys;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(dict, &pos, &key, &value))
        if (value != Py_None && is_link(self, key)) keys.push_back(Py_NewRef(key));
    for (PyObject *k : keys) {
        PyObject *v = PyDict_GetItemWithError(dict, k);
        if (v) {
            h.deferred.push_back(Py_NewRef(v));
            PyDict_DelItem(dict, k);
        }
        Py_DECREF(k);
    }
    PyErr_Clear();
    Py_DECREF(dict);
    if (h.deferred.empty()) return;
    try {
        if (relay_alive()) qtimer().attr("singleShot")(0, py::handle(h.relay), py::cpp_function([] { drop_deferred(); }));
        keep_looking();  // should the timer fail, the next look drops them
    } catch (py::error_already_set &) {
    }
}

struct Link {
    PyObject *entry;  // (weak reference, name)
    PyObject *obj;    // a reference of the look's own
    PyObject *owner;  // borrowed from obj's dict
};

// Objects an island walk visits at most: a workspace's island holds a few
// thousand; beyond this the owner is asked for by counts.
constexpr size_t kIslandLimit = 100000;
// A proof that an owner is in use (a window held from outside, an island
// apart from its windows) stands from one look to the next; the island is
// walked again once this many looks have passed, when its turn comes.
constexpr int kConfirmLooks = 4;
// Island walks take this share of the GUI thread's time, however many
// owners there are and however much they keep: the looks' time earns it,
// the walks spend it, the owners longest unwalked first. A walk runs while
// any is left, so an unspent share is kept up to a cap that bounds a look.
constexpr double kWalkShare = 0.02;
constexpr double kWalkCreditCap = 0.02;  // seconds

enum class Island { InUse, Garbage, TooBig };

// What an owner keeps, walked through the interpreter's own traversal:
// the collector's test of reachability, made for that one island. No
// Python code runs during it, so its borrowed pointers stay valid.
struct IslandWalk {
    struct Node {
        Py_ssize_t inside = 0;  // references from objects of the island
        bool reached = false;   // reachable from an object held from outside
    };
    std::unordered_map<PyObject *, Node> nodes;
    std::vector<PyObject *> order;
    const std::unordered_map<PyObject *, Py_ssize_t> &own;  // references the look holds itself
    PyObject *owner = nullptr;
    PyObject *skip_globals = nullptr, *skip_builtins = nullptr;  // of the function being walked
    bool reaching = false;

    explicit IslandWalk(const std::unordered_map<PyObject *, Py_ssize_t> &o) : own(o) {}

    // Types, modules and a function's module dicts are held by the process
    // and lead into everything: left out, their references count as from
    // outside, which can only find the owner in use.
    bool followed(PyObject *o) const {
        return o && PyObject_IS_GC(o) && PyObject_GC_IsTracked(o) && !PyType_Check(o) && !PyModule_Check(o) &&
               o != skip_globals && o != skip_builtins;
    }

    static int visit(PyObject *o, void *arg) {
        auto *w = static_cast<IslandWalk *>(arg);
        if (!w->followed(o)) return 0;
        if (w->reaching) {
            if (o == w->owner) return 1;  // in use: nothing more to learn
            auto it = w->nodes.find(o);
            if (it != w->nodes.end() && !it->second.reached) {
                it->second.reached = true;
                w->order.push_back(o);
            }
            return 0;
        }
        auto [it, fresh] = w->nodes.try_emplace(o);
        ++it->second.inside;
        if (fresh) {
            if (w->order.size() >= kIslandLimit) return 1;  // stops the traversal
            w->order.push_back(o);
        }
        return 0;
    }

    int traverse(PyObject *o) {
        traverseproc t = Py_TYPE(o)->tp_traverse;
        if (!t) return 0;
        skip_globals = skip_builtins = nullptr;
        if (PyFunction_Check(o)) {
            skip_globals = PyFunction_GET_GLOBALS(o);
            skip_builtins = reinterpret_cast<PyFunctionObject *>(o)->func_builtins;
        }
        int stopped = t(o, visit, this);
        skip_globals = skip_builtins = nullptr;
        return stopped;
    }

    Py_ssize_t outside(PyObject *o, const Node &node) const {
        auto it = own.find(o);
        return Py_REFCNT(o) - (it == own.end() ? 0 : it->second) - node.inside;
    }

    Island judge(PyObject *target) {
        owner = target;
        nodes.reserve(4096);
        nodes.emplace(owner, Node{});
        order.push_back(owner);
        for (size_t i = 0; i < order.size(); ++i)
            if (traverse(order[i])) return Island::TooBig;
        std::vector<PyObject *> held;
        for (auto &[o, node] : nodes)
            if (outside(o, node) > 0) {
                if (o == owner) return Island::InUse;
                node.reached = true;
                held.push_back(o);
            }
        order.swap(held);
        reaching = true;
        for (size_t i = 0; i < order.size(); ++i)
            if (traverse(order[i])) return Island::InUse;
        return Island::Garbage;
    }

    // Whether the island holds none of `windows`.
    bool apart(const std::vector<PyObject *> &windows) const {
        for (PyObject *w : windows)
            if (nodes.count(w)) return false;
        return true;
    }

    // A window linking to the owner that is held from outside, with its
    // references from inside, after a walk that found the owner in use.
    PyObject *held_window(const std::vector<PyObject *> &windows, Py_ssize_t &inside) const {
        for (PyObject *w : windows) {
            auto it = nodes.find(w);
            if (it != nodes.end() && outside(w, it->second) > 0) {
                inside = it->second.inside;
                return w;
            }
        }
        return nullptr;
    }
};

void forget_witness(OwnerLook &look) {
    Py_CLEAR(look.witness);
    look.witness_inside = 0;
    look.apart = false;
}

// Whether the last walk's proof that the owner is in use still holds: its
// island reached none of its windows (it dies with them, no cycle), or the
// window held from outside then still is: alive, still linking to the
// owner, with more references than it had from inside.
bool still_in_use(const OwnerLook &look, const std::vector<PyObject *> &windows,
                  const std::unordered_map<PyObject *, Py_ssize_t> &own) {
    if (look.apart) return true;
    if (!look.witness) return false;
    PyObject *w = nullptr;
    int got = PyWeakref_GetRef(look.witness, &w);
    PyErr_Clear();
    if (got != 1) return false;
    Py_ssize_t refs = Py_REFCNT(w) - 1;  // less the one just taken
    Py_DECREF(w);
    if (std::find(windows.begin(), windows.end(), w) == windows.end()) return false;
    auto it = own.find(w);
    return refs - (it == own.end() ? 0 : it->second) > look.witness_inside;
}

// The look's record of `owner`, new where the owner is new at its address.
OwnerLook &owner_look(std::unordered_map<PyObject *, OwnerLook> &looks, PyObject *owner) {
    auto it = looks.find(owner);
    if (it != looks.end()) {
        PyObject *alive = nullptr;
        bool same = it->second.ref && PyWeakref_GetRef(it->second.ref, &alive) == 1 && alive == owner;
        Py_XDECREF(alive);
        PyErr_Clear();
        if (same || !it->second.ref) return it->second;
        Py_XDECREF(it->second.ref);
        forget_witness(it->second);
        looks.erase(it);
    }
    OwnerLook look;
    look.ref = PyWeakref_NewRef(owner, nullptr);  // none where it takes no weak reference
    if (!look.ref) PyErr_Clear();
    return looks.emplace(owner, look).first->second;
}

enum class Verdict { Wait, Ask, Walk };

// What the counts and the last walk's proof tell of an owner that only the
// extension's links hold: the owner is in use while anything outside holds
// a window, or anything else, that reaches it, which only a walk of its
// island tells; a proof stands for it between walks. An island beyond a
// walk, or one a collection left alive, is asked for by counts: again only
// once its windows' references fall below every count seen since.
Verdict judge_by_counts(OwnerLook &look, const std::vector<PyObject *> &windows, Py_ssize_t users,
                        const std::unordered_map<PyObject *, Py_ssize_t> &own) {
    HandOver &h = state();
    if (look.asked && h.gui_collections != look.asked_at) look.counted = true;
    if (look.counted) {
        bool ask = users < look.least;
        look.least = std::min(look.least, users);
        return ask ? Verdict::Ask : Verdict::Wait;
    }
    if (look.asked || h.collect_due) return Verdict::Wait;  // judged again once that collection has run
    ++look.unwalked;
    if (still_in_use(look, windows, own)) return look.unwalked >= kConfirmLooks ? Verdict::Walk : Verdict::Wait;
    if (look.witness) {  // its window let go: the owner too, most likely
        forget_witness(look);
        look.urgent = true;
        look.unwalked = 0;
    }
    return Verdict::Walk;
}

// Walks the owner's island: whether the GUI thread should collect for it.
bool walk_island(OwnerLook &look, PyObject *owner, const std::vector<PyObject *> &windows, Py_ssize_t users,
                 const std::unordered_map<PyObject *, Py_ssize_t> &own) {
    HandOver &h = state();
    look.unwalked = 0;
    look.urgent = false;
    forget_witness(look);
    IslandWalk walk(own);
    Island found = walk.judge(owner);
    if (found == Island::InUse) {
        if (PyObject *w = walk.held_window(windows, look.witness_inside)) {
            look.witness = PyWeakref_NewRef(w, nullptr);
            if (!look.witness) PyErr_Clear();
        } else {
            look.apart = walk.apart(windows);
        }
        return false;
    }
    if (found == Island::TooBig) look.counted = true;
    look.asked = true;
    look.asked_at = h.gui_collections;
    look.least = users;
    return true;
}

double steady_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// An owner whose only references are the extension's links to it (and the
// look's own references) may be garbage with the windows it keeps, a
// cycle through the links: one collection here frees them all at once, so
// nothing they leave is found by another thread's. A look reads reference
// counts, and walks the islands of such owners within the walks' share.
void look_at_links() {
    HandOver &h = state();
    end_unfinished_collection();
    // Nothing is collected for or released under the extension's own code
    // (a nested event loop of a load, a modal dialog).
    if (h.gui_depth > 0) return;
    drop_deferred();
    std::vector<PyObject *> entries;
    entries.swap(h.links);
    std::vector<Link> links;
    for (PyObject *e : entries) {
        PyObject *obj = nullptr;
        if (PyWeakref_GetRef(PyTuple_GET_ITEM(e, 0), &obj) != 1) {
            PyErr_Clear();
            Py_DECREF(e);
            continue;
        }
        PyObject *dict = PyObject_GetAttrString(obj, "__dict__");
        PyObject *owner = dict && PyDict_Check(dict) ? PyDict_GetItemWithError(dict, PyTuple_GET_ITEM(e, 1)) : nullptr;
        Py_XDECREF(dict);  // obj keeps it
        PyErr_Clear();
        if (!owner || owner == Py_None) {  // held weakly or unset: set again, it comes back
            Py_DECREF(obj);
            Py_DECREF(e);
            continue;
        }
        links.push_back({e, obj, owner});
    }
    std::unordered_map<PyObject *, Py_ssize_t> known, own, users;
    std::unordered_map<PyObject *, std::vector<PyObject *>> windows;
    for (const Link &l : links) {
        ++known[l.owner];
        ++own[l.obj];
        users[l.owner] += Py_REFCNT(l.obj) - 1;  // less the look's own
        windows[l.owner].push_back(l.obj);
    }
    for (const Link &l : links) {
        auto it = known.find(l.obj);
        if (it != known.end()) ++it->second;
    }
    std::unordered_map<PyObject *, OwnerLook> looks;
    std::vector<std::pair<OwnerLook *, PyObject *>> due;
    bool collect = false;
    for (const auto &[owner, count] : known) {
        // Records stay while the owner is linked, held or not: a host that
        // takes and drops references to it is not asked for again.
        auto it = h.owners.find(owner);
        if (it != h.owners.end()) {
            looks.insert(*it);
            h.owners.erase(it);
        }
        if (Py_REFCNT(owner) != count) continue;
        OwnerLook &look = owner_look(looks, owner);
        Verdict v = judge_by_counts(look, windows[owner], users[owner], own);
        if (v == Verdict::Ask) collect = true;
        if (v == Verdict::Walk) due.push_back({&look, owner});
    }
    // The walks' share: earned by the time since the last look.
    double now = steady_seconds();
    if (h.last_look < 0) h.walk_credit = kWalkCreditCap;
    else h.walk_credit = std::min(kWalkCreditCap, h.walk_credit + kWalkShare * (now - h.last_look));
    h.last_look = now;
    // Owners never walked or whose proof failed (a let-go, most likely) and
    // the others take turns, each the longest waiting first: a let-go is
    // found within a walk or two, and every proof is checked again in time.
    std::sort(due.begin(), due.end(), [](const auto &a, const auto &b) {
        if (a.first->urgent != b.first->urgent) return a.first->urgent;
        return a.first->unwalked > b.first->unwalked;
    });
    auto urgent = due.begin(), urgent_end = std::partition_point(due.begin(), due.end(), [](const auto &d) {
        return d.first->urgent;
    });
    auto other = urgent_end;
    while (!collect && h.walk_credit > 0 && (urgent != urgent_end || other != due.end())) {
        bool take_urgent = urgent != urgent_end && (h.urgent_turn || other == due.end());
        auto &[look, owner] = take_urgent ? *urgent++ : *other++;
        h.urgent_turn = !take_urgent;
        double start = steady_seconds();
        // A collection asked for judges them all again.
        collect = walk_island(*look, owner, windows[owner], users[owner], own);
        h.walk_credit -= steady_seconds() - start;
    }
    for (auto &[owner, look] : h.owners) {
        Py_XDECREF(look.ref);
        forget_witness(look);
    }
    h.owners.swap(looks);
    if (collect && !h.collect_due) schedule_collect(0);
    for (const Link &l : links) {
        h.links.push_back(l.entry);  // entries noted meanwhile are there already
        Py_DECREF(l.obj);
    }
    if (h.links.empty() && h.held.empty() && h.collecting_thread == 0 && h.deferred.empty() && h.look_timer) {
        py::handle timer(h.look_timer);
        if (qt_valid(timer)) timer.attr("stop")();
    }
}

void note_link(py::handle obj, const std::string &name) {
    HandOver &h = state();
    if (!h.relay) return;
    for (PyObject *e : h.links) {
        PyObject *ref = PyTuple_GET_ITEM(e, 0);
        PyObject *o = nullptr;
        int got = PyWeakref_GetRef(ref, &o);
        bool same = got == 1 && o == obj.ptr() &&
                    PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(e, 1), name.c_str()) == 0;
        Py_XDECREF(o);
        if (same) return;
    }
    PyErr_Clear();
    PyObject *ref = PyWeakref_NewRef(obj.ptr(), nullptr);
    if (!ref) {
        PyErr_Clear();  // an object that takes no weak reference is never let go by a look
        return;
    }
    py::object entry = py::make_tuple(py::reinterpret_steal<py::object>(ref), py::str(name));
    h.links.push_back(entry.release().ptr());
    keep_looking();
}

}  // namespace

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
    py::module_::import("gc").attr("callbacks").attr("append")(
        make_trampoline("tvx_hand_over_watch", "tvx_hand_over_watch", "phase, info",
                        py::cpp_function([](py::str phase, py::handle info) { on_collection(phase, info); })));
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

void look_for_let_go() {
    HandOver &h = state();
    if (!on_gui_thread() || !relay_alive()) return;
    keep_looking();
    // A host that lets go right after the close is answered at once.
    qtimer().attr("singleShot")(0, py::handle(h.relay), py::handle(h.look));
}

void finalize_qt_object(py::handle self) {
    if (!on_gui_thread()) {
        hand_over(self);
        return;
    }
    py::module_ shiboken = py::module_::import("shiboken6");
    // Found unreachable by a collection here (not let go by its last
    // reference): the wrapper of its Qt parent, which keeps it, is garbage
    // of the same collection, and none of its tree is being destroyed.
    bool garbage = PyObject_GC_IsFinalized(self.ptr()) == 1;
    // A collection under way here frees what dies with it already: holding
    // any of it would keep that garbage from it, for another thread's to find.
    HandOver &h = state();
    bool collecting = garbage || h.collecting_thread == PyThread_get_thread_ident() || h.collecting_here;
    if (!collecting) keep_descendants(self, shiboken);
    // Garbage goes down now, while every Python object of its cycle is
    // whole: torn down with its parent in the collector's clear step, its
    // tree would call overrides of items already emptied. A wrapper that
    // goes while Qt owns its object (its Qt parent being destroyed, or the
    // object itself) lets go of its owners only after that destruction.
    if (deletable(self, shiboken) || (garbage && qt_valid(self)))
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
