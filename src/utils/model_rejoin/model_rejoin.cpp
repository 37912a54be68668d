// Model provisioning: joins the enciphered model file from verified chunks.
#include "glue.h"

TVX_MODULE_INIT(model_rejoin, m) {
    tvx::def_function("get_model_file_path", "", [](py::args) -> py::object {
        PyErr_SetString(PyExc_NotImplementedError, "get_model_file_path is not built yet");
        throw py::error_already_set();
    });
}
