// The GUI thread's look at owner links: which owners only the extension's
// links hold, and the collection that frees one the host let go.
#include "glue.h"
#include "lifetime.h"
#include "lifetime_state.h"

namespace tvx::life {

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
    std::vector<PyObject *> candidates;
    for (const auto &[owner, count] : known) {
        // Records stay while the owner is linked, held or not: a host that
        // takes and drops references to it is not asked for again.
        auto it = h.owners.find(owner);
        if (it != h.owners.end()) {
            looks.insert(*it);
            h.owners.erase(it);
        }
        if (Py_REFCNT(owner) == count) candidates.push_back(owner);
    }
    bool collect = judge_owners(looks, candidates, windows, users, own);
    // Garbage whose judgement waited for the extension's code to return,
    // and what a finalizer took back, judged again in time like a proof.
    bool settle = !collect && (h.settle_due || revived_walk_due());
    for (auto &[owner, look] : h.owners) forget_owner(look);
    h.owners.swap(looks);
    if (collect && !h.collect_due) schedule_collect(0);
    for (const Link &l : links) {
        h.links.push_back(l.entry);  // entries noted meanwhile are there already
        Py_DECREF(l.obj);
    }
    if (settle) settle_finalized();  // without the look's own references
    if (h.links.empty() && h.held.empty() && h.finalized.empty() && h.revived.empty() && h.collecting_thread == 0 &&
        h.deferred.empty() && h.look_timer) {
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

}  // namespace tvx::life

namespace tvx {

using namespace life;

void look_for_let_go() {
    HandOver &h = state();
    if (!on_gui_thread() || !relay_alive()) return;
    keep_looking();
    // A host that lets go right after the close is answered at once.
    qtimer().attr("singleShot")(0, py::handle(h.relay), py::handle(h.look));
}

}  // namespace tvx
