// The lifetime's shared state and the steps its three parts call on each
// other: the hand-over and teardown (lifetime.cpp), the look at owner links
// (owner_look.cpp) and the island walks with their share of the GUI thread
// (island_walk.cpp).
#pragma once

#include <pybind11/pybind11.h>

#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace py = pybind11;

namespace tvx::life {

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

// One for the process, shared by the modules (each links its own copy of
// these files) through a capsule on `sys`, so that one relay and one pending
// collection serve them all. Left to the process on purpose: nothing here
// may be released after the interpreter.
struct HandOver {
    std::unordered_set<PyObject *> live;  // weak references to the live objects, each with a callback
    std::vector<PyObject *> held;         // held for another thread's collection, one reference each
    std::vector<PyObject *> unheld;       // holds whose last reference goes on the GUI thread
    std::vector<PyObject *> handed;       // finalized off the GUI thread, one reference each
    std::vector<PyObject *> pending;      // garbage held until the GUI thread collects it, one reference each
    std::vector<PyObject *> finalized;    // found garbage here, held from their finalizer until judged
    std::vector<PyObject *> revived;      // finalized, then found taken back: held until judged garbage
    bool settle_due = false;              // a judgement of the finalized is on its way
    int revived_unwalked = 0;             // looks since the revived were last walked
    bool posted = false;                  // a release is on its way to the GUI thread
    PyObject *relay = nullptr;            // a QObject of the GUI thread
    PyObject *collect = nullptr;          // its collection, for a single-shot timer
    PyObject *settle = nullptr;           // its judgement of the finalized, for a single-shot timer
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
    bool here_started = false;            // and began: another thread's was not under way
    PyObject *watch = nullptr;            // the extension's gc callback
    // What the walks took, for checks and benches.
    long looks = 0;
    double first_look = -1;
    long walks = 0;
    double walk_seconds = 0;
    double longest_walk = 0;
};

HandOver &state();
bool on_gui_thread();
double steady_seconds();

// lifetime.cpp
void keep_for_collection(py::handle obj);
void schedule_collect(int delay_ms);
void end_unfinished_collection();
void settle_finalized();

// owner_look.cpp
constexpr int kLookMs = 500;
py::object qtimer();
bool relay_alive();
void keep_looking();
void look_at_links();
void note_link(py::handle obj, const std::string &name);
bool is_link(py::handle obj, py::handle name);
void defer_links(py::handle self);

// island_walk.cpp
enum class Island { InUse, Garbage, TooBig };

// Judges the owners whose only references are the extension's links (and
// the look's own, counted in `own`), walking islands within the walks'
// share; true when the GUI thread should collect for one of them.
bool judge_owners(std::unordered_map<PyObject *, OwnerLook> &looks, const std::vector<PyObject *> &candidates,
                  std::unordered_map<PyObject *, std::vector<PyObject *>> &windows,
                  std::unordered_map<PyObject *, Py_ssize_t> &users,
                  const std::unordered_map<PyObject *, Py_ssize_t> &own);
void forget_owner(OwnerLook &look);

// Walks what `roots` keep at once: which of them nothing held from outside
// reaches (`own` counts the extension's own references). TooBig leaves
// `garbage` empty.
Island judge_roots(const std::vector<PyObject *> &roots, const std::unordered_map<PyObject *, Py_ssize_t> &own,
                   std::vector<bool> &garbage);
// Charges a walk made outside the look to the walks' share.
void charge_walk(double seconds);
// Whether the revived should be walked again in this look.
bool revived_walk_due();

}  // namespace tvx::life
