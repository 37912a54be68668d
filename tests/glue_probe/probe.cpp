// A small module that exercises every piece of the shared glue, for tests.
#include "glue.h"
#include "lifetime.h"
#include "icons.h"
#include "message_box.h"

#include <memory>
#include <string>
#include <vector>

namespace {

// Initializes the QObject base before setting any attributes, then connects sig to on_sig, so
// every later emit of sig appends an (n, text) tuple to the received list.
py::object probe_init(py::object self, py::object tag) {
    TVX_TRY("Probe.__init__") {
        tvx::init_base(tvx::global("QObject"), self);
        self.attr("tag") = tag;
        self.attr("received") = py::list();
        self.attr("sig").attr("connect")(self.attr("on_sig"));
        return py::none();
    }
    TVX_CATCH
}

py::object probe_on_sig(py::object self, py::object n, py::object text) {
    TVX_TRY("Probe.on_sig") {
        self.attr("received").attr("append")(py::make_tuple(n, text));
        return py::none();
    }
    TVX_CATCH
}

// Calling the builtin int on a non-numeric string raises ValueError, so this method always ends in
// the error path and its return is never reached.
py::object probe_fail(py::object self) {
    TVX_TRY("Probe.fail") {
        tvx::global("int")("not a number");
        return py::none();
    }
    TVX_CATCH
}

// Records that the widget was closed, then accepts the event so the close goes ahead.
py::object widget_close_event(py::object self, py::object event) {
    TVX_TRY("ProbeWidget.closeEvent") {
        self.attr("closed") = true;
        event.attr("accept")();
        return py::none();
    }
    TVX_CATCH
}

py::object widget_key_release(py::object self, py::object event) {
    TVX_TRY("ProbeWidget.keyReleaseEvent") {
        self.attr("released").attr("append")(event.attr("key")());
        return py::none();
    }
    TVX_CATCH
}

// Logs each event type seen and returns False, which under Qt's event filter rule lets the event
// carry on to its target.
py::object widget_event_filter(py::object self, py::object obj, py::object event) {
    TVX_TRY("ProbeWidget.eventFilter") {
        self.attr("filtered").attr("append")(event.attr("type")());
        return py::bool_(false);
    }
    TVX_CATCH
}

// The closed flag and both lists are set here because closeEvent, keyReleaseEvent and eventFilter
// write to them without checking that they exist.
py::object widget_init(py::object self) {
    TVX_TRY("ProbeWidget.__init__") {
        tvx::init_base(tvx::global("QWidget"), self);
        self.attr("closed") = false;
        self.attr("released") = py::list();
        self.attr("filtered") = py::list();
        return py::none();
    }
    TVX_CATCH
}

py::object thread_init(py::object self, py::object count, py::object fail) {
    TVX_TRY("ProbeThread.__init__") {
        tvx::init_base(tvx::global("QThread"), self);
        self.attr("count") = count;
        self.attr("fail") = fail;
        return py::none();
    }
    TVX_CATCH
}

// Each of count rounds sums 0..999 (499500) and then emits progress(i). For count=3, progress gets
// 0, 1 and 2, and done gets the string "1498500". The signal name "failed" is passed to run_worker
// along with the body.
py::object thread_run(py::object self) {
    TVX_TRY("ProbeThread.run") {
        tvx::run_worker(self, "failed", [&] {
            int count = self.attr("count").cast<int>();
            long long total = 0;
            for (int i = 0; i < count; ++i) {
                {
                    // The GIL is released only around the pure C++ sum, which touches no Python
                    // object. It is taken back before the emit, which calls into Python.
                    py::gil_scoped_release nogil;
                    for (int k = 0; k < 1000; ++k) total += k;
                }
                self.attr("progress").attr("emit")(i);
            }
            // The fail flag is checked only after the loop, so a failing run still emits progress
            // for every round but never emits done.
            if (py::bool_(self.attr("fail"))) throw std::runtime_error("worker failed on purpose");
            self.attr("done").attr("emit")(py::str(std::to_string(total)));
        });
        return py::none();
    }
    TVX_CATCH
}

// Returns its arguments unchanged as a tuple, so tests can see what each declared parameter type
// turned the input into.
py::object typed(py::object name, py::object items, py::object count, py::object flag, py::object key) {
    return py::make_tuple(name, items, count, flag, key);
}

}  // namespace

TVX_MODULE_INIT(glue_probe, m) {
    py::object qtcore = tvx::import("PySide6.QtCore");
    for (const char *name : {"QObject", "QThread", "Signal"}) m.attr(name) = qtcore.attr(name);
    m.attr("QWidget") = tvx::import_from("PySide6.QtWidgets", "QWidget");
    m.attr("QMessageBox") = tvx::import_from("PySide6.QtWidgets", "QMessageBox");
    // Exported alongside the Qt names. These match the names that probe_init, widget_init,
    // thread_init and probe_fail pass to tvx::global.
    m.attr("int") = py::module_::import("builtins").attr("int");
    py::object Signal = m.attr("Signal");
    py::object builtins = py::module_::import("builtins");

    tvx::ClassBuilder probe("Probe", m.attr("QObject"), "Probe of signals and slots.");
    // The signal's (int, str) types match the types declared for the on_sig slot below, which
    // probe_init connects it to.
    probe.attr("sig", Signal(builtins.attr("int"), builtins.attr("str")));
    probe.method("__init__", "self, tag='x'", probe_init);
    probe.slot("on_sig", "self, n, text", py::make_tuple(builtins.attr("int"), builtins.attr("str")), probe_on_sig);
    probe.method("fail", "self", probe_fail);
    // Multiplies by a Python int, so 3 gives 6 and "ab" gives "abab".
    probe.staticmethod("twice", "value", [](py::object v) { return v * py::int_(2); });
    probe.classmethod("name_of", "cls", [](py::object cls) { return cls.attr("__name__"); });
    // create is called only after every attribute and method has been added to the builder.
    probe.create();

    tvx::ClassBuilder widget("ProbeWidget", m.attr("QWidget"));
    widget.method("__init__", "self", widget_init);
    widget.method("closeEvent", "self, event", widget_close_event);
    widget.method("keyReleaseEvent", "self, event", widget_key_release);
    widget.method("eventFilter", "self, obj, event", widget_event_filter);
    widget.create();

    tvx::ClassBuilder thread("ProbeThread", m.attr("QThread"));
    thread.attr("progress", Signal(builtins.attr("int")));
    thread.attr("done", Signal(builtins.attr("str")));
    thread.attr("failed", Signal(builtins.attr("str")));
    thread.method("__init__", "self, count=3, fail=False", thread_init);
    thread.method("run", "self", thread_run);
    thread.create();

    tvx::def_function("typed", "name: str, items: list[str] | None = None, count: int = 0, flag: bool = False, *, key: dict = None",
                      typed);
    // Same signature and body as typed. Only the subclass_ok option for items and key differs, so
    // tests can compare the two.
    tvx::def_function("typed_subclass_ok", "name: str, items: list[str] | None = None, count: int = 0, flag: bool = False, *, key: dict = None",
                      typed, {.subclass_ok = "items, key"});

    tvx::def_function("stop_at_quit", "thread, stop_method: str", [](py::object thread, std::string stop) {
        TVX_TRY("stop_at_quit") {
            // The registry keeps the method name for the thread's life.
            static std::vector<std::unique_ptr<std::string>> names;
            // Each name gets its own heap string, so growing the vector moves only the unique_ptr
            // and the c_str pointer stays valid. Entries are never removed, so each call adds one.
            names.push_back(std::make_unique<std::string>(stop));
            tvx::stop_at_quit(thread, names.back()->c_str());
            return py::none();
        }
        TVX_CATCH
    });
    tvx::def_function("watch_for_quit", "", [] {
        TVX_TRY("watch_for_quit") {
            tvx::watch_for_quit();
            return py::none();
        }
        TVX_CATCH
    });
    tvx::def_function("quit_begun", "", [] {
        TVX_TRY("quit_begun") { return py::bool_(tvx::quit_begun()); }
        TVX_CATCH
    });

    // Takes the icon name as a std::string and returns whatever tvx::embedded_icon builds for it.
    tvx::def_function("embedded_icon", "iconName: str", [](std::string name) {
        TVX_TRY("embedded_icon") { return tvx::embedded_icon(name); }
        TVX_CATCH
    });
    tvx::def_function("painted_curves_icon", "on: bool", [](bool on) {
        TVX_TRY("painted_curves_icon") { return tvx::painted_curves_icon(on); }
        TVX_CATCH
    });
    tvx::def_function("message_box", "icon: str, parent, title, text, buttons=None, default_button=None",
                      [](std::string icon, py::object parent, py::object title, py::object text, py::object buttons,
                         py::object default_button) {
                          TVX_TRY("message_box") {
                              return tvx::message_box(icon.c_str(), parent, title, text, buttons, default_button);
                          }
                          TVX_CATCH
                      });
    // buttons: a list of (text, ButtonRole name) pairs
    tvx::def_function("choice_box", "icon: str, parent, title, text, buttons, default_index=-1",
                      [](std::string icon, py::object parent, py::object title, py::object text, py::object buttons,
                         int default_index) {
                          TVX_TRY("choice_box") {
                              std::vector<std::string> texts, roles;
                              // Each button must be indexable, with str items at 0 and 1. A
                              // non-str item fails in cast and ends in the error path.
                              for (py::handle b : buttons) {
                                  texts.push_back(b[py::int_(0)].cast<std::string>());
                                  roles.push_back(b[py::int_(1)].cast<std::string>());
                              }
                              // The pointers are taken only after texts and roles are fully
                              // filled. Pushing more strings afterwards could reallocate the
                              // vectors and move short strings, which would leave these c_str
                              // pointers dangling.
                              std::vector<tvx::BoxButton> given;
                              for (size_t i = 0; i < texts.size(); ++i)
                                  given.push_back({texts[i].c_str(), roles[i].c_str()});
                              // With default_index left at -1, the call passes -1 as the default
                              // button index.
                              return py::int_(tvx::choice_box(icon.c_str(), parent, title, text, given, default_index));
                          }
                          TVX_CATCH
                      });
    // What the island walks of the lifetime took so far.
    tvx::def_function("walk_figures", "", [] { return tvx::walk_figures(); });
}
