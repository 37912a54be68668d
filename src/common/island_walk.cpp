// Island walks: what an owner that only the extension's links hold keeps,
// walked through the interpreter's own traversal, and the order and share
// of the GUI thread's time in which the looks walk them.
#include <algorithm>
#include <chrono>

#include "lifetime.h"
#include "lifetime_state.h"

namespace tvx::life {

namespace {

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
        if (!collect({target})) return Island::TooBig;
        std::vector<PyObject *> held = held_from_outside();
        if (nodes[owner].reached) return Island::InUse;
        return reach(held) ? Island::InUse : Island::Garbage;
    }

    // Every object `roots` keep, with its references from among them; false
    // beyond the limit.
    bool collect(const std::vector<PyObject *> &roots) {
        nodes.reserve(4096);
        for (PyObject *r : roots)
            if (nodes.try_emplace(r).second) order.push_back(r);
        for (size_t i = 0; i < order.size(); ++i)
            if (traverse(order[i])) return false;
        return true;
    }

    // The objects of the island with references from outside it, marked
    // reached.
    std::vector<PyObject *> held_from_outside() {
        std::vector<PyObject *> held;
        for (auto &[o, node] : nodes)
            if (outside(o, node) > 0) {
                node.reached = true;
                held.push_back(o);
            }
        return held;
    }

    // Marks what the objects held from outside reach; true once the owner
    // is among it.
    bool reach(std::vector<PyObject *> &held) {
        order.swap(held);
        reaching = true;
        for (size_t i = 0; i < order.size(); ++i)
            if (traverse(order[i])) return true;
        return false;
    }

    // Which roots nothing held from outside reaches, in one walk for all.
    Island judge_all(const std::vector<PyObject *> &roots, std::vector<bool> &garbage) {
        if (!collect(roots)) return Island::TooBig;
        std::vector<PyObject *> held = held_from_outside();
        reach(held);
        garbage.clear();
        bool any = false;
        for (PyObject *r : roots) {
            garbage.push_back(!nodes[r].reached);
            any = any || garbage.back();
        }
        return any ? Island::Garbage : Island::InUse;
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
        forget_owner(it->second);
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


// Earns the walks' share for the time since the last look.
void earn_credit() {
    HandOver &h = state();
    double now = steady_seconds();
    if (h.last_look < 0) {
        h.walk_credit = kWalkCreditCap;
        h.first_look = now;
    } else {
        h.walk_credit = std::min(kWalkCreditCap, h.walk_credit + kWalkShare * (now - h.last_look));
    }
    h.last_look = now;
    ++h.looks;
}

}  // namespace

double steady_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void charge_walk(double seconds) {
    HandOver &h = state();
    h.walk_credit -= seconds;
    ++h.walks;
    h.walk_seconds += seconds;
    h.longest_walk = std::max(h.longest_walk, seconds);
}

void forget_owner(OwnerLook &look) {
    Py_CLEAR(look.ref);
    forget_witness(look);
}

bool judge_owners(std::unordered_map<PyObject *, OwnerLook> &looks, const std::vector<PyObject *> &candidates,
                  std::unordered_map<PyObject *, std::vector<PyObject *>> &windows,
                  std::unordered_map<PyObject *, Py_ssize_t> &users,
                  const std::unordered_map<PyObject *, Py_ssize_t> &own) {
    HandOver &h = state();
    std::vector<std::pair<OwnerLook *, PyObject *>> due;
    bool collect = false;
    for (PyObject *owner : candidates) {
        OwnerLook &look = owner_look(looks, owner);
        Verdict v = judge_by_counts(look, windows[owner], users[owner], own);
        if (v == Verdict::Ask) collect = true;
        if (v == Verdict::Walk) due.push_back({&look, owner});
    }
    earn_credit();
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
        charge_walk(steady_seconds() - start);
    }
    return collect;
}

Island judge_roots(const std::vector<PyObject *> &roots, const std::unordered_map<PyObject *, Py_ssize_t> &own,
                   std::vector<bool> &garbage) {
    garbage.clear();
    IslandWalk walk(own);
    return walk.judge_all(roots, garbage);
}

bool revived_walk_due() {
    HandOver &h = state();
    if (h.revived.empty()) return false;
    return ++h.revived_unwalked >= kConfirmLooks && h.walk_credit > 0;
}

}  // namespace tvx::life

namespace tvx {

py::dict walk_figures() {
    life::HandOver &h = life::state();
    py::dict d;
    d["looks"] = h.looks;
    d["walks"] = h.walks;
    d["seconds"] = h.first_look < 0 ? 0.0 : life::steady_seconds() - h.first_look;
    d["walked"] = h.walk_seconds;
    d["longest"] = h.longest_walk;
    return d;
}

}  // namespace tvx
