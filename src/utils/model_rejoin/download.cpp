// Model provisioning: download of the model chunks into the user cache.
#include "rejoin.h"
#include "replace_file.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>

namespace rejoin {

namespace {

constexpr long long kMiB = 1048576;
constexpr long long kUnsizedStep = 20 * kMiB;
constexpr int kPercentStep = 5;
constexpr double kTimeoutSeconds = 120.0;
const char *const kUserAgent = "tarvex-ext-retinal-stratify";
// How often a download's watcher looks whether the main thread still runs.
constexpr double kWatchSeconds = 0.05;

long long as_count(py::handle n) {
    long long v = PyLong_AsLongLong(n.ptr());
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

// Python's floor division, for byte counts.
long long floor_div(long long a, long long b) {
    long long q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

long long percent(long long done, long long total) {
    return floor_div(done * 100, total > 1 ? total : 1);
}

std::string megabytes(long long n) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%7.1f", static_cast<double>(n) / static_cast<double>(kMiB));
    return buf;
}

// urlsplit(url)
py::object split_url(py::handle url) {
    return tvx::global("urllib").attr("parse").attr("urlsplit")(url);
}

// True when the URL carries a user name or password ("user:secret@host").
bool has_user_info(py::handle url) {
    return truthy(split_url(url).attr("netloc").attr("__contains__")("@"));
}

// Raises ValueError with `text`.
[[noreturn]] void raise_value(py::handle text) {
    PyErr_SetObject(PyExc_ValueError, text.ptr());
    throw py::error_already_set();
}

// A whole number from a metadata value, or -1 when it is none (bool is no number).
long long metadata_count(py::handle value) {
    if (value.is_none() || PyBool_Check(value.ptr()) || !PyLong_Check(value.ptr())) return -1;
    long long v = as_count(value);
    return v < 0 ? -1 : v;
}

}  // namespace

py::object one_line(py::handle text) {
    return py::str(text).attr("replace")("\r", "\\r").attr("replace")("\n", "\\n");
}

py::object shown_url(py::handle url) {
    py::object text = py::str(url);
    py::object parts = split_url(url);
    py::object netloc = parts.attr("netloc");
    if (truthy(netloc.attr("__contains__")("@"))) {
        py::object host = netloc.attr("rpartition")("@").attr("__getitem__")(2);
        text = parts.attr("_replace")(py::arg("netloc") = py::str("***@") + host).attr("geturl")();
    }
    // A query often carries an access token.
    text = tvx::global("re").attr("sub")(R"(^([^?#]*\?)[^#]+)", R"(\1***)", text, py::arg("count") = 1);
    return one_line(text);
}

py::object chunk_url(py::handle base, py::handle name) {
    // The name goes at the end of the base's path, before any query or
    // fragment; percent-encoded, so any letter can go into the request.
    py::object m = tvx::global("re").attr("fullmatch")(R"(([^?#]*)(.*))", base, tvx::global("re").attr("DOTALL"));
    py::object quoted = tvx::global("urllib").attr("parse").attr("quote")(name, py::arg("safe") = "");
    return fmt("{}/{}{}", m.attr("group")(1).attr("rstrip")("/"), quoted, m.attr("group")(2));
}

py::object resolve_model_download_url() {
    TVX_TRY("_resolve_model_download_url") {
        py::object env = tvx::global("os").attr("environ").attr("get")(tvx::global("_MODEL_URL_ENV"));
        if (!env.is_none() && truthy(env)) return env.attr("strip")();
        try {
            py::object manifest = package_root().attr("__truediv__")("extension.json");
            if (truthy(manifest.attr("is_file")())) {
                py::object text = manifest.attr("read_text")(py::arg("encoding") = "utf-8");
                py::object data = tvx::global("json").attr("loads")(text);
                // Another top-level value than an object holds no key: absent.
                if (py::isinstance<py::dict>(data)) {
                    py::object value = data.attr("get")("model_download_url");
                    if (truthy(value)) return py::str(value).attr("strip")();
                }
            }
        } catch (py::error_already_set &e) {
            // json.JSONDecodeError and UnicodeDecodeError are ValueErrors.
            if (!e.matches(PyExc_OSError) && !e.matches(PyExc_ValueError)) throw;
        }
        return tvx::global("DEFAULT_MODEL_DOWNLOAD_URL");
    }
    TVX_CATCH
}

py::object report_progress(py::object description, py::object done_obj, py::object total_obj) {
    TVX_TRY("_report_progress") {
        long long done = as_count(done_obj), total = as_count(total_obj);
        py::object line, end = py::str("");
        if (total != 0) {
            char pct[32];
            std::snprintf(pct, sizeof pct, "%3lld", percent(done, total));
            line = fmt("\r  {}: {} / {} MB ({}%)", description, megabytes(done), megabytes(total), pct);
            if (done >= total) end = py::str("\n");
        } else {
            line = fmt("\r  {}: {} MB", description, megabytes(done));
        }
        builtin("print")(line, py::arg("end") = end, py::arg("flush") = true);
        return py::none();
    }
    TVX_CATCH
}

namespace {

// Opens `tmp` for writing as a new file: whatever lies there (a stale part,
// a symbolic link) is removed first, and the open neither follows a link
// nor accepts a file that appeared in between.
py::object open_fresh(py::handle tmp) {
    remove_file(tmp);
    return tvx::create_new_binary(tmp, 0644);
}

bool web_scheme(py::handle url) {
    py::object scheme = split_url(url).attr("scheme").attr("lower")();
    return scheme.equal(py::str("http")) || scheme.equal(py::str("https"));
}

[[noreturn]] void raise_as(PyObject *type, py::handle text) {
    PyErr_SetObject(type, text.ptr());
    throw py::error_already_set();
}

using Clock = std::chrono::steady_clock;

// `t` in seconds, for the times kept in Python objects.
double seconds(Clock::time_point t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// The addresses that took no connection during the model download running
// on this thread, by (host, port): a dict that download holds, shared by
// the downloads of its chunks (see FailedConnectsScope).
thread_local PyObject *t_failed_connects = nullptr;

// For its lifetime, t_failed_connects of this thread is a dict of its own.
class FailedConnectsScope {
  public:
    FailedConnectsScope() : outer_(t_failed_connects) { t_failed_connects = failed_.ptr(); }
    ~FailedConnectsScope() { t_failed_connects = outer_; }
    FailedConnectsScope(const FailedConnectsScope &) = delete;
    FailedConnectsScope &operator=(const FailedConnectsScope &) = delete;

  private:
    py::dict failed_;
    PyObject *outer_;
};

// Lets a Qt GUI thread that waits for a download go on painting: when the
// caller is the thread of a Qt application, its pending events other than
// user input are processed. Nothing of Qt is imported for this.
void keep_gui_painting() {
    py::object core = tvx::global("sys").attr("modules").attr("get")("PySide6.QtCore");
    if (core.is_none()) return;
    py::object app = core.attr("QCoreApplication").attr("instance")();
    if (app.is_none() || !app.attr("thread")().is(core.attr("QThread").attr("currentThread")())) return;
    py::object flag = core.attr("QEventLoop").attr("ProcessEventsFlag").attr("ExcludeUserInputEvents");
    // A signal that arrived while this thread ran no Python code (a Ctrl+C
    // taken by another thread during the queue wait) has its handler run
    // here. One that comes in the moment after still runs inside Shiboken's
    // conversion of the flag, which reads the enum's Python-level `value`;
    // what its handler raises is lost there and the call fails with
    // "SystemError: bad argument to internal function" before any event is
    // processed. The handler has run once by then, as it should: the
    // failure is taken for the interrupt it stands for. PySide6 takes no int
    // in the flag's place, and the handler stays the host's all along.
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    try {
        app.attr("processEvents")(flag);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_SystemError)) throw;
        PyErr_SetNone(PyExc_KeyboardInterrupt);
        throw py::error_already_set();
    }
}

// Makes what keep_gui_painting looks up of Qt, when Qt is loaded. Shiboken
// makes a class's Python enums at the class's first use, running Python
// code, and drops what is raised meanwhile: a Ctrl+C whose handler runs
// there is lost. Called where no handler runs, it leaves nothing to make on
// the GUI thread.
void make_qt_lookups() {
    py::object core = tvx::global("sys").attr("modules").attr("get")("PySide6.QtCore");
    if (core.is_none()) return;
    core.attr("QCoreApplication").attr("instance");
    core.attr("QThread").attr("currentThread");
    core.attr("QEventLoop").attr("ProcessEventsFlag").attr("ExcludeUserInputEvents");
}

// The body of the reading thread: sends the request and reads the pieces
// the waiting caller asks for through `asks` (a byte count, or None to stop),
// handing each result to `out` as ("head", headers), ("data", bytes) or
// ("error", exception). Blocking socket calls happen here only, so the
// caller can give up at its deadline and keep its window painting meanwhile.
void read_response(py::object opener, py::object req, py::object asks, py::object out) {
    try {
        py::object resp = opener.attr("open")(req, py::arg("timeout") = kTimeoutSeconds);
        tvx::ContextGuard closing(resp);
        out.attr("put")(py::make_tuple("head", resp.attr("headers")));
        while (true) {
            py::object want = asks.attr("get")();
            if (want.is_none()) break;
            py::object piece = resp.attr("read")(want);
            out.attr("put")(py::make_tuple("data", piece));
            if (!truthy(piece)) break;
        }
    } catch (py::error_already_set &e) {
        out.attr("put")(py::make_tuple("error", e.value()));
    } catch (const std::exception &e) {
        out.attr("put")(py::make_tuple("error", builtin("RuntimeError")(e.what())));
    }
}

// Watches the main thread for the length of one download (until `done`, a
// lock the download holds, is released). When the interpreter's exit begins,
// the download's connections are cut and its reading thread told to stop:
// the exit joins that thread, and the main thread, which would ask it for
// more, asks nothing any more.
void watch_main_thread(py::object done, py::object sockets, py::object asks) {
    py::object main = tvx::global("threading").attr("main_thread")();
    try {
        while (!truthy(done.attr("acquire")(true, kWatchSeconds))) {
            if (truthy(main.attr("is_alive")())) continue;
            sockets.attr("cut")();
            asks.attr("put")(py::none());
            return;
        }
    } catch (py::error_already_set &) {
        // Nothing to tell at exit; the reading thread still ends by its bound.
    }
}

// True when a stop check of this thread (`stop_downloads_when`) asks the
// download to end.
bool stop_requested() {
    py::object checks = py::getattr(tvx::global("_download_stops"), "checks", py::none());
    if (checks.is_none()) return false;
    for (py::handle check : tvx::list_copy(checks))
        if (truthy(check())) return true;
    return false;
}

// Seconds that the connects of `sockets` (a `_DownloadSockets`) have waited
// for an answer by `now`, the one in progress included.
double connect_wait(py::handle sockets, Clock::time_point now) {
    py::object wait = sockets.attr("_connect_wait");
    double waited = wait.attr("__getitem__")(0).cast<double>();
    py::object since = wait.attr("__getitem__")(1);
    if (!since.is_none()) waited += seconds(now) - since.cast<double>();
    return waited;
}

// The waiting side of one download: hands out what the reading thread
// delivers and raises TimeoutError once the download takes longer than
// `_DOWNLOAD_BASE_SECONDS` plus its size over `_DOWNLOAD_MIN_RATE`, not
// counting the waits for its connects; without any known size, what has
// arrived so far stands for it.
class Delivery {
  public:
    Delivery(py::object description, long long limit)
        : description_(std::move(description)), limit_(limit), start_(Clock::now()), next_paint_(start_) {
        base_ = tvx::global("_DOWNLOAD_BASE_SECONDS").cast<double>();
        rate_ = tvx::global("_DOWNLOAD_MIN_RATE").cast<double>();
        if (!(rate_ > 0))
            raise_as(PyExc_ValueError, py::str("_DOWNLOAD_MIN_RATE must be a positive number of bytes per second"));
    }
    Delivery(const Delivery &) = delete;
    Delivery &operator=(const Delivery &) = delete;
    ~Delivery() {
        if (!thread_) return;
        PyObject *pending = PyErr_GetRaisedException();
        try {
            finish();
        } catch (py::error_already_set &) {
        }
        PyErr_SetRaisedException(pending);
    }

    // `sockets` is the `_DownloadSockets` of the connections `opener` makes.
    void start(py::object opener, py::object req, py::object sockets) {
        // A stop asked for before the first request sends none.
        if (stop_requested()) stopped();
        py::object queue = tvx::global("queue");
        asks_ = queue.attr("SimpleQueue")();
        out_ = queue.attr("SimpleQueue")();
        sockets_ = std::move(sockets);
        // A lock, not an Event: its release in finish() runs no Python code
        // that an interrupt could break off halfway.
        ended_ = tvx::global("threading").attr("Lock")();
        ended_.attr("acquire")();
        // Each thread is ours before its start: should the start raise after
        // the thread began, finish() still ends it.
        thread_ = new_thread(py::cpp_function(read_response), py::make_tuple(opener, req, asks_, out_),
                             "model chunk download");
        watcher_ = new_thread(py::cpp_function(watch_main_thread), py::make_tuple(ended_, sockets_, asks_),
                              "model chunk download watch");
        py::object threading = tvx::global("threading");
        if (!threading.attr("current_thread")().is(threading.attr("main_thread")())) {
            thread_.attr("start")();
            watcher_.attr("start")();
            return;
        }
        start_apart();
    }

    // The response headers.
    py::object head() { return next("head"); }

    // Up to `want` bytes of the body; empty at its end.
    py::object read(long long want) {
        asks_.attr("put")(py::int_(want));
        py::object piece = next("data");
        done_ += static_cast<long long>(py::len(piece));
        return piece;
    }

    // The size the time allowed is measured by: the announced length when
    // there is one, else the cap.
    void announce(long long total) {
        if (total > 0) announced_ = total;
    }

  private:
    // Not a daemon: the interpreter's exit waits for it rather than stopping
    // it in the middle of C++ code that holds Python objects.
    static py::object new_thread(py::object target, py::tuple args, const char *name) {
        return tvx::global("threading").attr("Thread")(py::arg("target") = target, py::arg("args") = args,
                                                       py::arg("name") = name, py::arg("daemon") = false);
    }

    // Starts both threads from a thread of its own. On the main thread, where
    // signal handlers run, Thread.start is not safe against an exception at
    // every point: one raised as its wait for the new thread enters or
    // leaves a `with` block keeps that block's lock, and the new thread never
    // gets going. No handler runs on another thread, and start_new_thread
    // runs no Python code but audit hooks, before the thread exists. The
    // starter hands back None or what the starts raised; finish() waits for
    // it. The process's handlers are left as they are. The starter also
    // makes Qt's lookups of keep_gui_painting (see make_qt_lookups).
    void start_apart() {
        py::object thread = thread_, watcher = watcher_;
        launched_ = tvx::global("queue").attr("SimpleQueue")();
        py::object launched = launched_;
        py::object starter = py::cpp_function([thread, watcher, launched]() {
            py::object outcome = py::none();
            try {
                // Only a head start: the GUI thread makes what is not made.
                make_qt_lookups();
            } catch (py::error_already_set &) {
            }
            try {
                thread.attr("start")();
                watcher.attr("start")();
            } catch (py::error_already_set &e) {
                outcome = e.value();
            } catch (const std::exception &e) {
                outcome = builtin("RuntimeError")(e.what());
            }
            launched.attr("put")(outcome);
        });
        try {
            tvx::import("_thread").attr("start_new_thread")(starter, py::tuple());
        } catch (py::error_already_set &) {
            // Raised before the start (an audit hook): no starter to wait for.
            launched_ = py::object();
            throw;
        }
        py::object outcome = wait_launched(false);
        if (!outcome.is_none()) {
            PyErr_SetRaisedException(outcome.release().ptr());
            throw py::error_already_set();
        }
    }

    // What the starter handed back, waiting on this thread's signal checks;
    // `bounded` (at the end) waits a few moments at most, for a starter that
    // never began (an audit hook that raised) hands back nothing.
    py::object wait_launched(bool bounded) {
        py::object empty = tvx::global("queue").attr("Empty");
        for (int waits = 0; !bounded || waits < kLaunchWaits; ++waits) {
            // At the end a handler's exception would be lost: none is run.
            if (!bounded && PyErr_CheckSignals() != 0) throw py::error_already_set();
            try {
                py::object outcome = launched_.attr("get")(py::arg("timeout") = kPaintMillis / 1000.0);
                launched_ = py::object();
                return outcome;
            } catch (py::error_already_set &e) {
                if (!e.matches(empty)) throw;
            }
        }
        launched_ = py::object();
        return py::none();
    }

    // Waits a moment for `thread` to end. One whose start raised may not
    // run, or not yet say that it runs, and join refuses it: with the
    // download cut, it ends by itself.
    static void join_briefly(py::handle thread) {
        try {
            thread.attr("join")(kJoinSeconds);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_RuntimeError)) throw;
        }
    }

    // Time since the start, less the waits for connects to be answered: a
    // dead address costs its connect's wait, not the transfer's allowance.
    double elapsed() const {
        Clock::time_point now = Clock::now();
        double total = std::chrono::duration<double>(now - start_).count();
        return sockets_ ? total - connect_wait(sockets_, now) : total;
    }

    long long size() const { return announced_ > 0 ? announced_ : (limit_ > 0 ? limit_ : 0); }

    py::object next(const char *kind) {
        py::object empty = tvx::global("queue").attr("Empty");
        while (true) {
            double allowed = base_ + static_cast<double>(std::max(size(), done_)) / rate_;
            double left = allowed - elapsed();
            if (left <= 0) too_slow(allowed);
            if (Clock::now() >= next_paint_) {
                keep_gui_painting();
                next_paint_ = Clock::now() + std::chrono::milliseconds(kPaintMillis);
            }
            if (stop_requested()) stopped();
            // Cut at the exit (the watch saw the main thread end): nothing
            // more will come.
            sockets_.attr("check")();
            // The queue wait runs no Python code: a signal that another
            // thread took is handled here, on the main thread, within a wait.
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
            py::object item;
            try {
                item = out_.attr("get")(py::arg("timeout") = std::min(left, kPaintMillis / 1000.0));
            } catch (py::error_already_set &e) {
                if (!e.matches(empty)) throw;
                continue;
            }
            py::object got = item.attr("__getitem__")(0), value = item.attr("__getitem__")(1);
            if (got.equal(py::str("error"))) {
                // A read broken by the cut fails as the cut.
                sockets_.attr("check")();
                PyErr_SetRaisedException(value.release().ptr());
                throw py::error_already_set();
            }
            if (!got.equal(py::str(kind))) raise_as(PyExc_RuntimeError, fmt("unexpected {} from the download", got));
            return value;
        }
    }

    // Ends the reading thread: its connections are cut, so a socket wait or
    // the wait for a name lookup ends at once, and it is waited for a moment.
    // An interrupt may land in any step: every step is still taken, one that
    // raised is taken once more, and the first error is raised at the end.
    void finish() {
        py::object thread = std::move(thread_), watcher = std::move(watcher_);
        std::optional<py::error_already_set> first;
        auto step = [&first](auto &&act) {
            for (int attempt = 0; attempt < 2; ++attempt) {
                try {
                    act();
                    return;
                } catch (py::error_already_set &e) {
                    if (!first) first.emplace(std::move(e));
                }
            }
        };
        step([&] { ended_.attr("release")(); });
        step([&] { sockets_.attr("cut")(); });
        step([&] { asks_.attr("put")(py::none()); });
        // Threads still being started are joined once they are.
        if (launched_) step([&] { wait_launched(true); });
        step([&] { join_briefly(thread); });
        if (watcher) step([&] { join_briefly(watcher); });
        if (first) throw std::move(*first);
    }

    [[noreturn]] void stopped() {
        raise_as(tvx::global("_DownloadStopped").ptr(), fmt("download of {} stopped", description_));
    }

    [[noreturn]] void too_slow(double allowed) {
        long long size = this->size();
        py::object got = size > 0 ? fmt("{} of {} bytes", done_, size) : fmt("{} bytes", done_);
        raise_as(PyExc_TimeoutError,
                 fmt("{}: download too slow: {} received in the {:.1f} s allowed (at least {:g} bytes per second)",
                     description_, got, allowed, rate_));
    }

    static constexpr int kPaintMillis = 50;
    // Waits of kPaintMillis for a starter at the end: its two starts take a moment.
    static constexpr int kLaunchWaits = 100;
    // A cut ends the reading thread's waits at once; the bound only keeps a
    // fault from holding the caller, often the GUI thread.
    static constexpr double kJoinSeconds = 0.5;
    py::object description_;
    long long limit_;
    long long announced_ = 0, done_ = 0;
    double base_ = 0, rate_ = 1;
    Clock::time_point start_, next_paint_;
    py::object asks_, out_, sockets_, thread_, watcher_, ended_, launched_;
};

// Streams the response into `tmp`, printing progress; more than `limit`
// bytes (when not negative) fails before they are written.
void receive(py::object url, py::object tmp, py::object description, long long limit) {
    // Only web downloads: urllib would also open file:, ftp: and data: URLs.
    if (!web_scheme(url)) raise_value(fmt("unsupported URL scheme in {!r}", shown_url(url)));
    // Credentials in a URL would go out in clear and be printed with it.
    if (has_user_info(url))
        raise_value(fmt("a user name or password in the URL is not supported: {}", shown_url(url)));
    py::object request = tvx::global("urllib").attr("request");
    py::dict headers;
    headers["User-Agent"] = kUserAgent;
    py::object req = request.attr("Request")(url, py::arg("headers") = headers);
    py::object sockets = tvx::global("_DownloadSockets")();
    // In a model download, the chunk's connects start with what the earlier
    // chunks found: an address that took no connection is tried last.
    if (t_failed_connects) sockets.attr("_failed_connects") = py::reinterpret_borrow<py::object>(t_failed_connects);
    py::object opener = request.attr("build_opener")(tvx::global("_WebRedirectHandler"),
                                                     tvx::global("_CuttableHTTPHandler")(sockets),
                                                     tvx::global("_CuttableHTTPSHandler")(sockets));
    Delivery delivery(description, limit);
    delivery.start(opener, req, sockets);

    py::object length = delivery.head().attr("get")("Content-Length");
    long long total = (!length.is_none() && truthy(length)) ? as_count(builtin("int")(length)) : 0;
    auto too_much = [&](long long n) {
        raise_value(fmt("{}: the server sends more than the {} bytes expected ({})", description, limit,
                        n == total ? fmt("{} announced", n) : py::str("more received")));
    };
    if (limit >= 0 && total > limit) too_much(total);
    delivery.announce(total);
    long long done = 0, last_pct = 0, next_mark = kUnsizedStep;
    long long step = as_count(tvx::global("_DOWNLOAD_CHUNK"));
    {
        py::object out = open_fresh(tmp);
        tvx::ContextGuard closing_out(out);
        while (true) {
            // With a limit, one byte past it is asked for at most.
            long long want = limit >= 0 ? std::min(step, limit - done + 1) : step;
            py::object piece = delivery.read(want);
            if (!truthy(piece)) break;
            if (limit >= 0 && done + static_cast<long long>(py::len(piece)) > limit) too_much(-1);
            out.attr("write")(piece);
            done += static_cast<long long>(py::len(piece));
            if (total != 0) {
                long long pct = percent(done, total);
                if (pct >= last_pct + kPercentStep || done >= total) {
                    tvx::global("_report_progress")(description, done, total);
                    last_pct = pct;
                }
            } else if (done >= next_mark) {
                tvx::global("_report_progress")(description, done, 0);
                next_mark += kUnsizedStep;
            }
        }
    }
    // An empty read also ends a connection cut at the exit, or one the
    // server closed early: neither is a whole body.
    sockets.attr("check")();
    if (total > 0 && done < total)
        raise_as(PyExc_ConnectionError,
                 fmt("{}: the connection ended after {} of the {} bytes announced", description, done, total));
    if (total != 0 && last_pct < 100) tvx::global("_report_progress")(description, done, total);
}

}  // namespace

py::object web_redirect(py::object self, py::object req, py::object fp, py::object code, py::object msg,
                        py::object headers, py::object newurl) {
    TVX_TRY("_WebRedirectHandler.redirect_request") {
        if (!web_scheme(newurl)) {
            py::object error = tvx::global("urllib").attr("error").attr("HTTPError")(
                newurl, code, fmt("redirect to {} refused: only http and https are followed", shown_url(newurl)),
                headers, fp);
            PyErr_SetRaisedException(error.release().ptr());
            throw py::error_already_set();
        }
        return tvx::global("urllib").attr("request").attr("HTTPRedirectHandler").attr("redirect_request")(
            self, req, fp, code, msg, headers, newurl);
    }
    TVX_CATCH
}

py::object download_file(py::object url, py::object dest, py::object description, py::object max_bytes) {
    TVX_TRY("_download_file") {
        // A cap that is not a whole number of bytes is an error, not "no cap".
        long long limit = max_bytes.is_none() ? -1 : metadata_count(max_bytes);
        if (!max_bytes.is_none() && limit < 0)
            raise_value(py::str("max_bytes must be a whole number of bytes, not {!r}").format(max_bytes));
        py::object target = as_path(dest);
        target.attr("parent").attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
        say(fmt("Downloading {}: {}", description, shown_url(url)));
        py::object tmp = part_path(target);
        try {
            receive(url, tmp, description, limit);
            tvx::global("os").attr("replace")(tmp, target);
        } catch (...) {
            // A partial download never stays behind, also beside an older chunk.
            try {
                remove_file(tmp);
            } catch (py::error_already_set &) {
            }
            throw;
        }
        return py::none();
    }
    TVX_CATCH
}

py::object download_chunks(py::object self) {
    TVX_TRY("ModelFileManager._download_chunks") {
        py::object base = tvx::global("_resolve_model_download_url")();
        if (!truthy(base)) {
            say(py::str("Model chunks are not bundled and no download URL is configured."));
            return py::bool_(false);
        }
        // The built-in base names a reserved host that never resolves: without
        // a configured address nothing is contacted. Credentials in the base
        // are refused before anything is fetched.
        try {
            py::object host = split_url(base).attr("hostname");
            if (!host.is_none() && (host.equal(py::str("invalid")) || truthy(host.attr("endswith")(".invalid")))) {
                say(fmt("Model chunks are not bundled and no download URL is configured ({} is a placeholder). "
                        "Set {} or \"model_download_url\" in the package's extension.json to the address that "
                        "serves the chunks.",
                        shown_url(base), tvx::global("_MODEL_URL_ENV")));
                return py::bool_(false);
            }
            if (has_user_info(base)) {
                say(fmt("Error: a user name or password in the model download URL is not supported: {}",
                        shown_url(base)));
                return py::bool_(false);
            }
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_ValueError)) throw;
            say(fmt("Failed to download model chunks: {}", e.value()));
            return py::bool_(false);
        }
        py::object metadata = self.attr("_load_metadata")();
        if (metadata.is_none()) {
            say(metadata_missing_line(self, "Error: metadata file could not be read ({}: {}); cannot download model chunks.",
                                      "Error: metadata file not found; cannot download model chunks."));
            return py::bool_(false);
        }
        py::object chunks = metadata.attr("__getitem__")("chunks");
        py::object prefix = fmt("{}.", tvx::global("_MODEL_NAME"));
        py::list foreign, unsafe, too_long, unbounded, names;
        long long model_size = metadata_count(metadata.attr("get")("original_size"));
        for (py::handle entry : chunks) {
            py::object name = entry.attr("__getitem__")("filename");
            names.append(name);
            if (!PyUnicode_Check(name.ptr()) || !truthy(name.attr("startswith")(prefix)))
                foreign.append(name);
            else if (!plain_name(name))
                unsafe.append(name);
            else if (!fits_with_part_suffix(name))
                too_long.append(name);
            else if (metadata_count(entry.attr("get")("size")) < 0 && model_size < 0)
                unbounded.append(name);
        }
        if (py::len(foreign)) {
            say(fmt("Error: metadata lists chunks that do not belong to model '{}': {!r}",
                    tvx::global("_MODEL_NAME"), foreign));
            return py::bool_(false);
        }
        // Names come from a file; one that could leave the chunk folder is refused.
        if (py::len(unsafe)) {
            say(fmt("Error: metadata lists chunk names that are not plain file names: {!r}", unsafe));
            return py::bool_(false);
        }
        if (py::len(too_long)) {
            say(fmt("Error: metadata lists chunk names too long for a file name: {!r}", too_long));
            return py::bool_(false);
        }
        // A size bounds both the bytes taken and the time the download may take.
        if (py::len(unbounded)) {
            say(fmt("Error: metadata gives no size for the chunks {!r} (no \"size\" and no \"original_size\"); "
                    "they are not downloaded.",
                    unbounded));
            return py::bool_(false);
        }
        FailedConnectsScope failed_connects;
        try {
            py::object folder = as_path(self.attr("chunks_dir"));
            folder.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
            remove_stale_parts(folder, names);
            for (py::handle entry : chunks) {
                py::object name = entry.attr("__getitem__")("filename");
                py::object expected = entry.attr("__getitem__")("md5");
                py::object path = folder.attr("__truediv__")(name);
                if (truthy(path.attr("is_file")())) {
                    if (self.attr("_calculate_md5")(path).equal(expected)) {
                        say(fmt("  already cached: {}", name));
                        continue;
                    }
                    // A damaged cached chunk is never kept, even if its download fails.
                    remove_file(path);
                }
                // The chunk's own size where the metadata gives it, else the whole model's.
                long long limit = metadata_count(entry.attr("get")("size"));
                if (limit < 0) limit = model_size;
                tvx::global("_download_file")(chunk_url(base, name), path, py::arg("description") = name,
                                              py::arg("max_bytes") = limit);
                if (!self.attr("_calculate_md5")(path).equal(expected)) {
                    say(fmt("Error: MD5 mismatch for {}", name));
                    remove_file(path);
                    return py::bool_(false);
                }
            }
            return py::bool_(true);
        } catch (py::error_already_set &e) {
            if (!is_exception(e)) throw;
            // The caller asked for the stop: nothing failed.
            if (e.matches(tvx::global("_DownloadStopped"))) {
                say(fmt("Model chunks not downloaded: {}", one_line(e.value())));
                return py::bool_(false);
            }
            // The reason may quote an address: one line, whatever it holds.
            say(fmt("Failed to download model chunks: {}", one_line(e.value())));
            return py::bool_(false);
        }
    }
    TVX_CATCH
}

// ------------------------------------------------- connections that can be cut --

namespace {

// Ends any wait on the connection of `sock` at once, in whichever thread it
// blocks, and closes `sock`.
void shut(py::handle sock) {
    try {
        sock.attr("shutdown")(tvx::global("socket").attr("SHUT_RDWR"));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;
    }
    sock.attr("close")();
}

// A new exception like `error` (copy.copy: its type, arguments and
// attributes, no traceback); `error` itself, its traceback dropped, when it
// cannot be copied.
py::object own_copy(py::handle error) {
    try {
        return tvx::import("copy").attr("copy")(error);
    } catch (py::error_already_set &e) {
        if (!is_exception(e)) throw;
        return py::reinterpret_borrow<py::object>(error).attr("with_traceback")(py::none());
    }
}

// socket.getaddrinfo(host, port, 0, SOCK_STREAM), as socket.create_connection
// asks it, while `sockets` is not cut. Nothing interrupts a lookup, and the
// interpreter's exit joins the reading thread, so the lookup runs on a daemon
// thread of its own that the exit may leave behind: it runs only the lookup
// and `_answer_lookup`, holding no frame or object of this module. The caller
// waits for the answer and gives it up as soon as the download is cut. A
// lookup of the same host and port still in flight is waited for instead of
// starting another: a resolver that does not answer would otherwise collect
// one thread per try.
py::object stoppable_lookup(py::handle host, py::handle port, py::handle sockets) {
    py::object socket = tvx::global("socket");
    py::object in_flight = tvx::global("_lookups_in_flight"), lock = tvx::global("_lookups_lock");
    py::object key = py::make_tuple(host, port);
    py::object flight;
    bool start = false;
    {
        tvx::ContextGuard hold(lock);
        flight = in_flight.attr("get")(key);
        if (flight.is_none()) {
            // (answered, [answer]): the event is set once the list holds the answer.
            flight = py::make_tuple(tvx::global("threading").attr("Event")(), py::list());
            in_flight.attr("__setitem__")(key, flight);
            start = true;
        }
    }
    if (start) {
        py::object args = py::make_tuple(flight, in_flight, lock, key, socket.attr("getaddrinfo"), host, port, 0,
                                         socket.attr("SOCK_STREAM"));
        try {
            tvx::global("threading")
                .attr("Thread")(py::arg("target") = tvx::global("_answer_lookup"), py::arg("args") = args,
                                py::arg("name") = "model chunk name lookup", py::arg("daemon") = true)
                .attr("start")();
        } catch (py::error_already_set &e) {
            // No lookup runs for it (the thread cannot start at the exit):
            // the tries that already wait for it get its error, later tries
            // start their own.
            py::object answer = py::make_tuple(py::none(), e.value());
            tvx::ContextGuard hold(lock);
            flight.attr("__getitem__")(1).attr("append")(answer);
            if (in_flight.attr("get")(key).is(flight)) in_flight.attr("__delitem__")(key);
            flight.attr("__getitem__")(0).attr("set")();
            throw;
        }
    }
    py::object answered = flight.attr("__getitem__")(0);
    while (true) {
        sockets.attr("check")();
        if (truthy(answered.attr("wait")(kWatchSeconds))) break;
    }
    py::object item = flight.attr("__getitem__")(1).attr("__getitem__")(0);
    py::object error = item.attr("__getitem__")(1);
    if (!error.is_none()) {
        // Each try that shares the lookup raises an exception of its own,
        // so their tracebacks do not pile up on one object.
        error = own_copy(error);
        PyErr_SetRaisedException(error.release().ptr());
        throw py::error_already_set();
    }
    return item.attr("__getitem__")(0);
}

// At most this long for a TCP connect: a server whose answers a firewall
// drops is given up well before the time-out of each read.
constexpr double kConnectSeconds = 30.0;

[[noreturn]] void raise_errno(int err) {
    py::object error = builtin("OSError")(err, tvx::global("os").attr("strerror")(err));
    PyErr_SetRaisedException(error.release().ptr());
    throw py::error_already_set();
}

// The time-out a connection's socket keeps after its connect: a number or
// None as given, else (the stdlib's "default" marker) the process default.
py::object socket_timeout(py::handle timeout) {
    PyObject *t = timeout.ptr();
    if (timeout.is_none() || (!PyBool_Check(t) && (PyFloat_Check(t) || PyLong_Check(t))))
        return py::reinterpret_borrow<py::object>(timeout);
    return tvx::global("socket").attr("getdefaulttimeout")();
}

// Marks the wait of a connect in `sockets._connect_wait` for its lifetime:
// the download's allowance does not run meanwhile.
class ConnectWait {
  public:
    explicit ConnectWait(py::handle sockets) : sockets_(py::reinterpret_borrow<py::object>(sockets)) {
        waited_ = sockets_.attr("_connect_wait").attr("__getitem__")(0).cast<double>();
        since_ = seconds(Clock::now());
        sockets_.attr("_connect_wait") = py::make_tuple(waited_, since_);
    }
    ~ConnectWait() {
        PyObject *pending = PyErr_GetRaisedException();
        try {
            sockets_.attr("_connect_wait") = py::make_tuple(waited_ + seconds(Clock::now()) - since_, py::none());
        } catch (py::error_already_set &) {
        }
        PyErr_SetRaisedException(pending);
    }
    ConnectWait(const ConnectWait &) = delete;
    ConnectWait &operator=(const ConnectWait &) = delete;

  private:
    py::object sockets_;
    double waited_, since_;
};

// A socket connected to `info` (an entry of getaddrinfo's answer), made as
// socket.create_connection makes one, but registered with `sockets` before
// it connects: a cut ends the connect, and then the proxy tunnel, the TLS
// handshake and the reads on it, which no socket time-out has to wait for.
// The connect waits at most kConnectSeconds (or `timeout` when shorter),
// failing as the stdlib's would; the socket then has `timeout`.
py::object connect_socket(py::handle info, py::handle timeout, py::handle source_address, py::handle sockets) {
    py::object socket = tvx::global("socket"), errno_names = tvx::import("errno");
    auto at = [&](int i) { return info.attr("__getitem__")(i); };
    py::object sock = socket.attr("socket")(at(0), at(1), at(2));
    try {
        sockets.attr("add")(sock);
        if (truthy(source_address)) sock.attr("bind")(source_address);
        py::object keep = socket_timeout(timeout);
        double limit = kConnectSeconds;
        if (!keep.is_none()) limit = std::min(limit, keep.cast<double>());
        sock.attr("setblocking")(false);
        int err = sock.attr("connect_ex")(at(4)).cast<int>();
        if (err != 0) {
            bool pending = false;
            for (const char *name : {"EINPROGRESS", "EWOULDBLOCK", "EAGAIN"})
                pending = pending || (py::hasattr(errno_names, name) && errno_names.attr(name).cast<int>() == err);
            if (!pending) raise_errno(err);
            py::object selectors = tvx::import("selectors");
            py::object selector = selectors.attr("DefaultSelector")();
            tvx::ContextGuard closing(selector);
            selector.attr("register")(sock, selectors.attr("EVENT_WRITE"));
            ConnectWait waiting(sockets);
            // time.monotonic looked up at each reading, like any global.
            auto monotonic = [] { return tvx::import("time").attr("monotonic")().cast<double>(); };
            double deadline = monotonic() + limit;
            while (true) {
                sockets.attr("check")();
                double left = deadline - monotonic();
                if (left <= 0) raise_as(PyExc_TimeoutError, py::str("timed out"));
                if (truthy(selector.attr("select")(std::min(left, kWatchSeconds)))) break;
            }
            // A cut wakes the wait too: it is the reason then.
            sockets.attr("check")();
            err = sock.attr("getsockopt")(socket.attr("SOL_SOCKET"), socket.attr("SO_ERROR")).cast<int>();
            if (err != 0) raise_errno(err);
        }
        sock.attr("settimeout")(keep);
        return sock;
    } catch (...) {
        try {
            sock.attr("close")();
        } catch (py::error_already_set &) {
        }
        throw;
    }
}

// A class of `cls` whose connections register their sockets with `sockets`.
py::object connection_factory(py::object cls, py::object sockets) {
    return py::cpp_function([cls, sockets](py::args args, py::kwargs kwargs) {
        py::object connection = cls(*args, **kwargs);
        connection.attr("_download_sockets") = sockets;
        return connection;
    });
}

}  // namespace

py::object sockets_init(py::object self) {
    TVX_TRY("_DownloadSockets.__init__") {
        self.attr("_lock") = tvx::global("threading").attr("Lock")();
        self.attr("_sockets") = py::list();
        self.attr("_cut") = false;
        // (seconds waited, start of the wait in progress or None) of the
        // connects, on the clock of the download's allowance.
        self.attr("_connect_wait") = py::make_tuple(0.0, py::none());
        // {(host, port): {address, ...}} of the addresses that took no connection.
        self.attr("_failed_connects") = py::dict();
        return py::none();
    }
    TVX_CATCH
}

py::object sockets_check(py::object self) {
    TVX_TRY("_DownloadSockets.check") {
        if (truthy(self.attr("_cut"))) raise_as(PyExc_ConnectionAbortedError, py::str("the download was given up"));
        return py::none();
    }
    TVX_CATCH
}

py::object sockets_add(py::object self, py::object sock) {
    TVX_TRY("_DownloadSockets.add") {
        // A duplicate of its own: it stays valid whatever becomes of `sock`
        // (a TLS wrapper takes its descriptor over, a response closes it),
        // and shutting it down ends the connection both share.
        py::object own = sock.attr("dup")();
        bool cut;
        {
            tvx::ContextGuard hold(self.attr("_lock"));
            cut = truthy(self.attr("_cut"));
            if (!cut) self.attr("_sockets").attr("append")(own);
        }
        if (cut) {
            shut(own);
            raise_as(PyExc_ConnectionAbortedError, py::str("the download was given up"));
        }
        return py::none();
    }
    TVX_CATCH
}

py::object sockets_cut(py::object self) {
    TVX_TRY("_DownloadSockets.cut") {
        py::list sockets;
        {
            tvx::ContextGuard hold(self.attr("_lock"));
            self.attr("_cut") = true;
            sockets = tvx::list_copy(self.attr("_sockets"));
            self.attr("_sockets") = py::list();
        }
        // Every socket is shut whatever an earlier one raised (an interrupt
        // in its close): the list is emptied already, no later cut finds them.
        std::optional<py::error_already_set> first;
        for (py::handle sock : sockets) {
            try {
                shut(sock);
            } catch (py::error_already_set &e) {
                if (!first) first.emplace(std::move(e));
            }
        }
        if (first) throw std::move(*first);
        return py::none();
    }
    TVX_CATCH
}

py::object connection_connect(py::object self) {
    TVX_TRY("_CuttableHTTPConnection.connect") {
        // An HTTPS connection comes here from its own connect, before the
        // TLS handshake. Through a proxy, `host` is the proxy's and the
        // stdlib's connect goes on with the tunnel on the same socket.
        py::object sockets = self.attr("_download_sockets");
        sockets.attr("check")();
        py::object found = stoppable_lookup(self.attr("host"), self.attr("port"), sockets);
        // The addresses that took no connection earlier in this download go
        // last, so a dead one costs its connect's wait once per download.
        py::object failed = sockets.attr("_failed_connects");
        py::object key = py::make_tuple(self.attr("host"), self.attr("port"));
        py::object known = failed.attr("get")(key, py::tuple());
        py::list order, later;
        for (py::handle info : found)
            (truthy(known.attr("__contains__")(info.attr("__getitem__")(4))) ? later : order).append(info);
        for (py::handle info : later) order.append(info);
        py::object connect = tvx::global("http").attr("client").attr("HTTPConnection").attr("connect");
        py::object first_error;
        for (py::handle info : order) {
            sockets.attr("check")();
            // The stdlib's connect makes its socket through this seam: the
            // address found, connected where a cut reaches it.
            py::object address = py::reinterpret_borrow<py::object>(info);
            self.attr("_create_connection") =
                py::cpp_function([address, sockets](py::object, py::object timeout, py::object source_address) {
                    return connect_socket(address, timeout, source_address, sockets);
                });
            try {
                connect(self);
            } catch (py::error_already_set &e) {
                sockets.attr("check")();
                // Like socket.create_connection: the next address when this
                // one took no connection, else the error as it is.
                if (!e.matches(PyExc_OSError) || !self.attr("sock").is_none()) throw;
                if (!first_error) first_error = e.value();
                failed.attr("setdefault")(key, py::set()).attr("add")(info.attr("__getitem__")(4));
                continue;
            }
            failed.attr("get")(key, py::set()).attr("discard")(info.attr("__getitem__")(4));
            return py::none();
        }
        if (first_error) {
            PyErr_SetRaisedException(first_error.release().ptr());
            throw py::error_already_set();
        }
        raise_as(PyExc_OSError, py::str("getaddrinfo returns an empty list"));
    }
    TVX_CATCH
}

py::object cuttable_http_handler_init(py::object self, py::object sockets) {
    TVX_TRY("_CuttableHTTPHandler.__init__") {
        tvx::global("urllib").attr("request").attr("HTTPHandler").attr("__init__")(self);
        self.attr("_download_sockets") = sockets;
        return py::none();
    }
    TVX_CATCH
}

py::object cuttable_https_handler_init(py::object self, py::object sockets) {
    TVX_TRY("_CuttableHTTPSHandler.__init__") {
        tvx::global("urllib").attr("request").attr("HTTPSHandler").attr("__init__")(self);
        self.attr("_download_sockets") = sockets;
        return py::none();
    }
    TVX_CATCH
}

py::object cuttable_http_open(py::object self, py::object req) {
    TVX_TRY("_CuttableHTTPHandler.http_open") {
        return self.attr("do_open")(
            connection_factory(tvx::global("_CuttableHTTPConnection"), self.attr("_download_sockets")), req);
    }
    TVX_CATCH
}

py::object cuttable_https_open(py::object self, py::object req) {
    TVX_TRY("_CuttableHTTPSHandler.https_open") {
        return self.attr("do_open")(
            connection_factory(tvx::global("_CuttableHTTPSConnection"), self.attr("_download_sockets")), req);
    }
    TVX_CATCH
}

// ------------------------------------------------------------ stop checks --

py::object stop_scope_init(py::object self, py::object check) {
    TVX_TRY("stop_downloads_when.__init__") {
        if (!PyCallable_Check(check.ptr())) raise_as(PyExc_TypeError, py::str("the stop check must be callable"));
        self.attr("_check") = check;
        return py::none();
    }
    TVX_CATCH
}

py::object stop_scope_enter(py::object self) {
    TVX_TRY("stop_downloads_when.__enter__") {
        py::object stops = tvx::global("_download_stops");
        if (!py::hasattr(stops, "checks")) stops.attr("checks") = py::list();
        stops.attr("checks").attr("append")(self.attr("_check"));
        return self;
    }
    TVX_CATCH
}

py::object stop_scope_exit(py::object self, py::args) {
    TVX_TRY("stop_downloads_when.__exit__") {
        py::object checks = py::getattr(tvx::global("_download_stops"), "checks", py::none());
        if (checks.is_none()) return py::none();
        py::object check = self.attr("_check");
        for (Py_ssize_t i = py::len(checks) - 1; i >= 0; --i) {
            if (checks.attr("__getitem__")(i).is(check)) {
                checks.attr("pop")(i);
                break;
            }
        }
        return py::none();
    }
    TVX_CATCH
}

}  // namespace rejoin
