// Key tree of a nested dictionary: lines with box-drawing connectors and
// icons, and the way back from a clicked line to its dotted key path.
#pragma once

#include "glue.h"

namespace group_import {

// Creates the constant texts; called once at module init.
void init_key_tree();
// The class's own listing method, so that its recursion can skip the
// Python entry when it is not replaced.
void set_listing_function(py::object fn);

py::object extract_keys_recursive(py::object self, py::object data, py::object keys, py::object depth,
                                  py::object parent_prefixes);
py::object calculate_tree_depth(py::object self, py::object line);
py::object extract_key_from_tree_line(py::object self, py::object line);
py::object build_key_path(py::object self, py::object current_index, py::object current_key,
                          py::object current_depth, py::object string_list);
py::object get_nested_value(py::object self, py::object data, py::object key_path);

}  // namespace group_import
