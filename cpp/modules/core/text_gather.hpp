// Texts of object arrays gathered into one byte buffer for the text kernels.
#pragma once

#include <string>
#include <vector>

#include "kernels/text_sets.hpp"
#include "qm/qm.hpp"

namespace qm {

// The texts of a 1-d object array copied end to end into one buffer (UTF-8), so that the
// kernels run without the GIL on bytes no other thread can change. False when an entry is not
// a str (or has no UTF-8 form): those ids are left to pandas.
struct TextBuffer {
    std::string bytes;
    std::vector<int64_t> offsets{0};

    bool gather(py::handle obj) {
        if (!py::isinstance<py::array>(obj)) return false;
        py::array arr = py::reinterpret_borrow<py::array>(obj);
        if (arr.ndim() != 1 || arr.dtype().kind() != 'O') return false;
        const py::ssize_t n = arr.shape(0), stride = arr.strides(0);
        const char* base = static_cast<const char*>(arr.data());
        offsets.reserve(static_cast<size_t>(n) + 1);
        bytes.reserve(static_cast<size_t>(n) * 12);
        for (py::ssize_t i = 0; i < n; ++i) {
            PyObject* o = *reinterpret_cast<PyObject* const*>(base + i * stride);
            if (!PyUnicode_Check(o)) return false;
            Py_ssize_t len = 0;
            const char* p = PyUnicode_AsUTF8AndSize(o, &len);
            if (!p) {
                PyErr_Clear();
                return false;
            }
            bytes.append(p, static_cast<size_t>(len));
            offsets.push_back(static_cast<int64_t>(bytes.size()));
        }
        return true;
    }

    qk::Texts texts() const {
        return {bytes.data(), offsets.data(), static_cast<int64_t>(offsets.size()) - 1};
    }
};

}  // namespace qm
