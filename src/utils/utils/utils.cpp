// The package's model utility: model file reading, model run and curves.
#include "glue.h"

TVX_MODULE_INIT(utils, m) {
    m.attr("utils") = tvx::define_unbuilt_class("utils", py::none());
}
