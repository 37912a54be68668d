// Figures remembered for a NumPy array a scan has just read whole, so that
// the next question about that very array does not read it again.
#pragma once

#include "glue.h"

#include <algorithm>
#include <vector>

namespace tvx {

// Which array a figure belongs to: the very object (held weakly), still over
// the same memory with the same shape, strides and type.
class ArrayKey {
  public:
    explicit ArrayKey(py::handle arr)
        : ref_(py::module_::import("weakref").attr("ref")(arr)), layout_(layout_of(arr)) {}
    bool alive() const { return !ref_().is_none(); }
    bool is(py::handle arr) const { return ref_().ptr() == arr.ptr(); }
    bool matches(py::handle arr) const { return is(arr) && layout_of(arr).equal(layout_); }

  private:
    static py::object layout_of(py::handle arr) {
        py::object face = arr.attr("__array_interface__");
        return py::make_tuple(face["data"][py::int_(0)], arr.attr("shape"), arr.attr("strides"), arr.attr("dtype"));
    }
    py::object ref_, layout_;
};

// A few arrays' figures; an array's new figure replaces its old one, and
// beyond `capacity` dead entries go first, then the oldest. Keep instances
// for the life of the process (`new`, never deleted): they hold Python
// objects that must not be released after the interpreter.
template <class T>
class ArrayMemo {
  public:
    explicit ArrayMemo(size_t capacity) : capacity_(capacity) {}

    void remember(py::handle arr, T value) {
        entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                      [&](const Entry &e) { return !e.key.alive() || e.key.is(arr); }),
                       entries_.end());
        if (entries_.size() >= capacity_) entries_.erase(entries_.begin());
        entries_.push_back({ArrayKey(arr), std::move(value)});
    }
    // The figure of `arr`, or nullptr when none is known for it as it is now.
    const T *find(py::handle arr) const {
        for (const Entry &e : entries_)
            if (e.key.matches(arr)) return &e.value;
        return nullptr;
    }
    void clear() { entries_.clear(); }

  private:
    struct Entry {
        ArrayKey key;
        T value;
    };
    std::vector<Entry> entries_;
    size_t capacity_;
};

}  // namespace tvx
