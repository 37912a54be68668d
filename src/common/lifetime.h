// Object lifetime of the extension's Qt objects: they die on the GUI thread,
// whichever thread lets them go, and without a collection where no cycle
// holds them.
#pragma once

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace tvx {

// The interpreter's main thread, which is Qt's GUI thread here.
unsigned long main_thread_ident();

// Finalizer of every class built on a Qt base. On the GUI thread, the C++
// object of a wrapper whose last reference went is deleted when Python
// owns it. One that a collection there found garbage is held, which keeps
// its cycle whole through that collection: once the collection has run
// every finalizer (the host's too) and ended, an island walk tells whether
// a finalizer took it back; if none did, its C++ object goes down while
// every Python object of its cycle is whole (a cleared wrapper whose C++
// object still lives answers Qt's virtual calls with an empty dict), and
// the next collection there frees the cycle. Off the GUI thread (the last
// reference dropped there, or a collection there found it unreachable) the
// object is held and handed to the GUI thread, which deletes it there and,
// when it sits in a cycle, frees that in a collection of its own.
void finalize_qt_object(py::handle self);

// Called as each such object is made on the GUI thread: makes the way to
// the GUI thread before any finalizer may need it.
void prepare_hand_over();

// Watches `obj` (weakly) from now on: while it lives, every collection on
// another thread holds it from its start to its end, so that collection
// never finds it, or what it keeps, unreachable.
void keep_on_gui_thread(py::handle obj);

// For a window just hidden or closed: the GUI thread looks at once whether
// the host has let go of its owner. Such looks come twice a second anyway
// while any owner link is held strongly: an owner whose only references are
// the extension's links is garbage with the windows it keeps, unless
// something held from outside reaches it, and the GUI thread collects once
// for it. A look reads reference counts, and walks what such owners keep
// within a small share of the GUI thread's time.
void look_for_let_go();

// A class attribute that reads and writes like a plain instance attribute
// `name`, but whose value an owner may turn into a weak reference with
// `hold_weakly`: a child that keeps its owner under this name then makes
// no reference cycle, and the owner dies as soon as it is let go. Reads
// give None once a weakly held owner is gone.
py::object owner_link(const char *name);
// Holds `obj.<name>` weakly from now on (until it is set again). A value
// that takes no weak reference stays held.
void hold_weakly(py::handle obj, const char *name);

// What island walks have taken so far, for checks and benches: looks,
// walks, seconds since the first look, seconds walked, the longest walk.
py::dict walk_figures();

}  // namespace tvx
