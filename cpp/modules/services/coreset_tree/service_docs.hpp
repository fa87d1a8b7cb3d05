// Documentation the compiled services and mixins take from the outside `CoresetTreeService`:
// its constructor parameters for a service class, its operation texts for the mixin operations
// that hand their calls on to it.
#pragma once

#include <string>

#include "qm/qm.hpp"

namespace service_docs {

inline py::object base_module() { return py::module_::import("quilmarest.services.coreset_tree._base"); }

// The class documentation: `summary`, then the outside constructor's parameters with the
// numpydoc entries of `extra` added.
inline std::string class_doc(const char* summary, const char* extra = "") {
    return base_module().attr("service_class_doc")(summary, extra).cast<std::string>();
}

// The documentation of the outside operation `name`, with the `extra` parameter entries added
// and parameters renamed as `renamed` maps them.
inline std::string operation_doc(const char* name, const char* extra = "", py::dict renamed = py::dict()) {
    return base_module().attr("operation_doc")(name, extra, renamed).cast<std::string>();
}

}  // namespace service_docs
