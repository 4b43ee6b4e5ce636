// Rows of numbers exchanged with Python as lists of lists (triangles, vertex
// coordinates, per-vertex results). Only the first three entries of a row are
// kept, flat, three per row; every entry is still converted, so a row that
// holds something that is not a number refuses the whole argument.
//
// The caster accepts exactly what pybind11's own nested-vector caster accepts
// and shows the same signature text; it only takes faster roads where the
// outcome is known to be the same: plain lists and tuples of Python ints and
// floats are read item by item without building a vector per row, and a
// native-endian 2-D NumPy array of integers (or floats, for coordinates),
// or an instance of an ndarray subclass, is read straight from its buffer. Anything else goes through pybind11's
// caster.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "frame.hpp"

namespace gaugeworks {

template <class T>
struct MeshRows {
    std::vector<T> flat;  // 3 entries per row
    std::int64_t rows = 0;
    std::int64_t firstShort = -1;  // first row with fewer than three entries, -1 if none
    std::int64_t shortLength = 0;  // the length of that row
};

}  // namespace gaugeworks

namespace pybind11 {
namespace detail {

template <class T>
struct type_caster<gaugeworks::MeshRows<T>> {
    static_assert(std::is_same<T, std::uint32_t>::value || std::is_same<T, double>::value,
                  "rows of vertex indices or of coordinates");
    using Nested = std::vector<std::vector<T>>;
    PYBIND11_TYPE_CASTER(gaugeworks::MeshRows<T>, make_caster<Nested>::name);

    bool load(handle src, bool convert) {
        value = {};
        int got = -1;
        if (convert && (PyList_CheckExact(src.ptr()) || PyTuple_CheckExact(src.ptr())))
            got = loadSequence(src);
        else if (convert && isPlainArray(src))
            got = loadArray(reinterpret_borrow<array>(src));
        if (got >= 0) return got == 1;
        return loadGeneric(src, convert);
    }

    static handle cast(const gaugeworks::MeshRows<T>& rows, return_value_policy, handle) {
        static_assert(std::is_same<T, double>::value, "results are rows of floats");
        object out = reinterpret_steal<object>(PyList_New(static_cast<Py_ssize_t>(rows.rows)));
        if (!out) return handle();
        // A new list per row would otherwise start the cyclic collector again
        // and again over objects that cannot form cycles.
        struct Pause {
            int was = PyGC_Disable();
            ~Pause() {
                if (was) PyGC_Enable();
            }
        } pause;
        for (std::int64_t i = 0; i < rows.rows; ++i) {
            PyObject* row = PyList_New(3);
            if (!row) return handle();
            PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), row);
            for (int k = 0; k < 3; ++k) {
                PyObject* f = PyFloat_FromDouble(rows.flat[3 * i + k]);
                if (!f) return handle();
                PyList_SET_ITEM(row, k, f);
            }
        }
        return out.release();
    }

  private:
    void addRow(const T* entries, std::int64_t n) {
        if (n < 3 && value.firstShort < 0) {
            value.firstShort = value.rows;
            value.shortLength = n;
        }
        for (std::int64_t k = 0; k < 3; ++k) value.flat.push_back(k < n ? entries[k] : T{});
        ++value.rows;
    }

    // One element of a plain list or tuple row: exact ints (and, for
    // coordinates, exact floats) are converted here the way pybind11's scalar
    // caster converts them; 1: converted, 0: refused, -1: another kind of object.
    static int element(PyObject* o, T& out) {
        if constexpr (std::is_same<T, std::uint32_t>::value) {
            if (!PyLong_CheckExact(o)) return -1;
            const unsigned long v = PyLong_AsUnsignedLong(o);
            if (v == static_cast<unsigned long>(-1) && PyErr_Occurred()) {
                PyErr_Clear();
                return 0;
            }
            if (v > 0xFFFFFFFFul) return 0;
            out = static_cast<std::uint32_t>(v);
            return 1;
        } else {
            if (PyFloat_CheckExact(o)) {
                out = PyFloat_AS_DOUBLE(o);
                return 1;
            }
            if (!PyLong_CheckExact(o)) return -1;
            const double v = PyLong_AsDouble(o);
            if (v == -1.0 && PyErr_Occurred()) {
                PyErr_Clear();
                return 0;
            }
            out = v;
            return 1;
        }
    }

    // Plain lists and tuples of exact ints or floats run no Python code while
    // they are read, so they cannot change under the reader. At the first
    // object of another kind the whole argument goes to pybind11's caster,
    // which then converts it from the start (nothing has been consumed).
    int loadSequence(handle src) {
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(src.ptr());
        PyObject** items = PySequence_Fast_ITEMS(src.ptr());
        value.flat.reserve(3 * n);
        T entries[3] = {};
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* row = items[i];
            if (!PyList_CheckExact(row) && !PyTuple_CheckExact(row)) return -1;
            const Py_ssize_t k = PySequence_Fast_GET_SIZE(row);
            PyObject** cells = PySequence_Fast_ITEMS(row);
            for (Py_ssize_t j = 0; j < k; ++j) {
                T v{};
                const int got = element(cells[j], v);
                if (got <= 0) return got;
                if (j < 3) entries[j] = v;
            }
            addRow(entries, static_cast<std::int64_t>(k));
        }
        return 1;
    }

    bool loadGeneric(handle src, bool convert) {
        value = {};
        make_caster<Nested> generic;
        if (!generic.load(src, convert)) return false;
        const Nested& rows = generic;
        value.flat.reserve(3 * rows.size());
        for (const auto& row : rows) addRow(row.data(), static_cast<std::int64_t>(row.size()));
        return true;
    }

    // An ndarray or an instance of a subclass (a mesh library's tracked
    // arrays): its buffer is read directly, as NumPy would view it. The type
    // chain is looked at by name first, so that other objects never load NumPy.
    static bool isPlainArray(handle src) {
        for (PyTypeObject* t = Py_TYPE(src.ptr()); t != nullptr; t = t->tp_base)
            if (std::strcmp(t->tp_name, "numpy.ndarray") == 0)
                return t == reinterpret_cast<PyTypeObject*>(npy_api::get().PyArray_Type_);
        return false;
    }

    template <class S>
    int readArray(const array& a) {
        const auto* base = static_cast<const char*>(a.data());
        const std::int64_t n = a.shape(0), k = a.shape(1);
        const std::int64_t s0 = a.strides(0), s1 = a.strides(1);
        value.flat.reserve(3 * n);
        T entries[3] = {};
        for (std::int64_t i = 0; i < n; ++i) {
            for (std::int64_t j = 0; j < k; ++j) {
                S v;
                std::memcpy(&v, base + i * s0 + j * s1, sizeof(S));
                if constexpr (std::is_same<T, std::uint32_t>::value) {
                    if constexpr (std::is_signed<S>::value) {
                        if (v < 0) return 0;
                    }
                    if (static_cast<std::uint64_t>(v) > 0xFFFFFFFFull) return 0;
                }
                if (j < 3) entries[j] = static_cast<T>(v);
            }
            addRow(entries, k);
        }
        return 1;
    }

    // 1: loaded, 0: refused, -1: not a case read here (pybind11's caster decides).
    int loadArray(const array& a) {
        if (a.ndim() != 2) return -1;
        const dtype dt = a.dtype();
        const char order = dt.byteorder();
        const bool native = order == '=' || order == '|' || (order == '<') == (PY_LITTLE_ENDIAN != 0);
        if (!native) return -1;
        const char kind = dt.kind();
        const auto size = dt.itemsize();
        if (kind == 'i') {
            if (size == 1) return readArray<std::int8_t>(a);
            if (size == 2) return readArray<std::int16_t>(a);
            if (size == 4) return readArray<std::int32_t>(a);
            if (size == 8) return readArray<std::int64_t>(a);
        } else if (kind == 'u') {
            if (size == 1) return readArray<std::uint8_t>(a);
            if (size == 2) return readArray<std::uint16_t>(a);
            if (size == 4) return readArray<std::uint32_t>(a);
            if (size == 8) return readArray<std::uint64_t>(a);
        } else if (kind == 'f' && std::is_same<T, double>::value) {
            if (size == 4) return readArray<float>(a);
            if (size == 8) return readArray<double>(a);
        }
        return -1;
    }
};

}  // namespace detail
}  // namespace pybind11
