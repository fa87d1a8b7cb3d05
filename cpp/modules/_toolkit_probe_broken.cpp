// quilmarest._toolkit_probe_broken: a module whose body fails, for tests of import errors.
#include "qm/qm.hpp"

QM_MODULE(_toolkit_probe_broken) {
    m.import("os");
    qm::raise(PyExc_LookupError, "probe body failed");
}
