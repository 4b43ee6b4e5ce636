// The binding frame shared by every module: it turns pybind11 arguments into
// checked, typed views over the caller's memory. The views hold the data
// pointer and the shape; each function then checks its shapes, indices and
// overlaps against them before it hands pointers to a kernel.
//
// Inputs  (In<T>):  any object NumPy can cast to T; another dtype, a list, a
//                   strided view or memory not aligned for T arrives as an
//                   aligned C-contiguous copy.
// Outputs (Out<T>): only an ndarray of exactly dtype T, C-contiguous, aligned
//                   for T and writable; anything else is refused with
//                   TypeError, because a converted temporary would silently
//                   swallow the results.
// Overlap: an output may share no memory with another array argument of the
//          call (disjoint()), unless the function defines that pair: relabel
//          rewrites its volume in place; the filters and hessian read an
//          input that an output overlaps from a copy.
// Errors name the function, the argument, what was expected and what came.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace frame {

namespace py = pybind11;
using i64 = std::int64_t;

template <class T>
using In = py::array_t<T, py::array::c_style | py::array::forcecast>;

// An output or input-and-output array. The caster accepts any object so that
// the refusal can carry a message naming the function and the argument; the
// signature still shows the same annotation as an input of element type T.
template <class T>
struct Out {
    py::object obj;
};

// Who is asking: the function and the argument, for error messages.
struct Arg {
    const char* fn;
    int pos;           // 1-based position of the argument
    const char* what;  // e.g. "label volume"
};

inline std::string name(const Arg& a) { return std::string(a.what) + " (argument " + std::to_string(a.pos) + ")"; }

template <class... Parts>
std::string cat(Parts&&... parts) {
    std::ostringstream s;
    (s << ... << parts);
    return s.str();
}

template <class... Parts>
[[noreturn]] void valueError(const Arg& a, Parts&&... parts) {
    throw py::value_error(cat(a.fn, ": ", name(a), " ", std::forward<Parts>(parts)...));
}

template <class... Parts>
[[noreturn]] void valueError(const char* fn, Parts&&... parts) {
    throw py::value_error(cat(fn, ": ", std::forward<Parts>(parts)...));
}

inline std::string shapeText(const py::array& a) {
    std::string s = "(";
    for (py::ssize_t d = 0; d < a.ndim(); ++d) {
        if (d) s += ", ";
        s += std::to_string(a.shape(d));
    }
    if (a.ndim() == 1) s += ",";
    return s + ")";
}

// "float64 array of shape (3, 4)", "list", ...
inline std::string describe(const py::handle& h) {
    if (py::isinstance<py::array>(h)) {
        auto a = py::reinterpret_borrow<py::array>(h);
        std::string s = py::str(a.dtype()).cast<std::string>() + " array of shape " + shapeText(a);
        if (!(a.flags() & py::array::c_style)) s += ", not C-contiguous";
        if (reinterpret_cast<std::uintptr_t>(a.data()) % static_cast<std::uintptr_t>(a.dtype().alignment()) != 0)
            s += ", not aligned for its element type";
        if (!a.writeable()) s += ", read-only";
        return s;
    }
    return py::str(py::type::handle_of(h).attr("__name__")).cast<std::string>();
}

template <class T>
const char* dtypeName() {
    static const std::string n = py::str(py::dtype::of<T>()).cast<std::string>();
    return n.c_str();
}

// A checked array: its data pointer, its shape and its element count.
template <class T>
struct View {
    T* data = nullptr;
    std::vector<i64> shape;
    i64 size = 0;
    py::array keep;  // holds the array alive for the call

    i64 ndim() const { return static_cast<i64>(shape.size()); }
    const void* begin() const { return data; }
    const void* end() const { return data + size; }
};

template <class T, class A>
View<T> viewOf(A arr, T* data) {
    View<T> v;
    v.data = data;
    v.size = static_cast<i64>(arr.size());
    for (py::ssize_t d = 0; d < arr.ndim(); ++d) v.shape.push_back(static_cast<i64>(arr.shape(d)));
    v.keep = std::move(arr);
    return v;
}

template <class T>
bool aligned(const void* p) {
    return reinterpret_cast<std::uintptr_t>(p) % alignof(T) == 0;
}

// An input of the right type and layout is used in place; one whose memory is
// not aligned for T (a view at an odd byte offset) is read from an aligned
// copy, like any other input that needs converting.
template <class T>
View<const T> input(const In<T>& a) {
    if (aligned<T>(a.data())) return viewOf<const T>(py::array(a), a.data());
    In<T> copy(std::vector<py::ssize_t>(a.shape(), a.shape() + a.ndim()));
    if (a.size() > 0) std::memcpy(copy.mutable_data(), a.data(), static_cast<std::size_t>(a.nbytes()));
    const T* data = copy.data();
    return viewOf<const T>(py::array(std::move(copy)), data);
}

// Refuses, with TypeError, every output the caller would not see written, and
// one whose memory is not aligned for T (it cannot be written through a T*).
template <class T>
View<T> output(const Arg& a, const Out<T>& o) {
    const py::handle h = o.obj;
    if (py::array_t<T>::check_(h)) {
        auto arr = py::reinterpret_borrow<py::array>(h);
        if ((arr.flags() & py::array::c_style) && arr.writeable()) {
            if (!aligned<T>(arr.data()))
                throw py::type_error(cat(a.fn, ": ", name(a), " must be aligned for ", dtypeName<T>(),
                                         " (its memory starts at an address that is not a multiple of ", alignof(T),
                                         " bytes), got ", describe(h)));
            return viewOf<T>(arr, static_cast<T*>(arr.mutable_data()));
        }
    }
    throw py::type_error(cat(a.fn, ": ", name(a), " must be a writable C-contiguous ", dtypeName<T>(),
                             " array (results are written into it), got ", describe(h)));
}

// A C-ordered (nz, ny, nx) grid over a view.
template <class T>
struct Grid {
    T* data;
    i64 nz, ny, nx;
    i64 voxels() const { return nz * ny * nx; }
};

template <class T>
Grid<T> grid(const Arg& a, const View<T>& v) {
    if (v.ndim() != 3) valueError(a, "must be a 3-D (nz, ny, nx) array, got ", v.ndim(), "-D");
    return Grid<T>{v.data, v.shape[0], v.shape[1], v.shape[2]};
}

// Refuses a second volume that is not on the grid of the first.
template <class T, class U>
void sameGrid(const Arg& a, const View<T>& v, const Arg& ref, const Grid<U>& g) {
    if (v.ndim() != 3 || v.shape[0] != g.nz || v.shape[1] != g.ny || v.shape[2] != g.nx)
        valueError(a, "must have the shape (", g.nz, ", ", g.ny, ", ", g.nx, ") of the ", name(ref), ", got ",
                   describe(v.keep));
}

// The number of rows of a per-label table: shape[0], as its low 32 bits.
// A table is refused unless it holds k elements for each of those rows.
template <class T>
i64 rows(const Arg& a, const View<T>& v, i64 k) {
    if (v.ndim() < 1) valueError(a, "must have one row per label, got a 0-D array");
    const i64 n = static_cast<i64>(static_cast<std::uint32_t>(v.shape[0]));
    if (v.size < k * n)
        valueError(a, "has ", n, " rows but only ", v.size, " elements; needs ", k, " per row (", k * n, ")");
    return n;
}

// Refuses a table that cannot hold k elements for each of the n rows that
// another table (ref) sets.
template <class T>
void holdsRows(const Arg& a, const View<T>& v, i64 k, i64 n, const Arg& ref) {
    if (v.size < k * n)
        valueError(a, "holds ", v.size, " elements, but the ", name(ref), " has ", n, " rows (needs ", k, " per row, ",
                   k * n, " elements)");
}

template <class T>
void holdsElements(const Arg& a, const View<T>& v, i64 count, const char* why) {
    if (v.size < count) valueError(a, "holds ", v.size, " elements, needs at least ", count, " (", why, ")");
}

// Whether two views share any byte. Views are contiguous, so their memory
// is exactly [begin, end).
template <class T, class U>
bool overlaps(const View<T>& v, const View<U>& w) {
    const auto a0 = reinterpret_cast<std::uintptr_t>(v.begin()), a1 = reinterpret_cast<std::uintptr_t>(v.end());
    const auto b0 = reinterpret_cast<std::uintptr_t>(w.begin()), b1 = reinterpret_cast<std::uintptr_t>(w.end());
    return v.size > 0 && w.size > 0 && a0 < b1 && b0 < a1;
}

// Refuses an output (a) that shares memory with another array argument (b):
// writing it could change b before b is read, or write one result over another.
template <class T, class U>
void disjoint(const Arg& a, const View<T>& v, const Arg& b, const View<U>& w) {
    if (overlaps(v, w)) valueError(a, "shares memory with the ", name(b), "; pass a separate array");
}

}  // namespace frame

namespace pybind11 {
namespace detail {

template <class T>
struct type_caster<frame::Out<T>> {
    PYBIND11_TYPE_CASTER(frame::Out<T>, handle_type_name<frame::In<T>>::name);

    bool load(handle src, bool) {
        if (!src) return false;
        value.obj = reinterpret_borrow<object>(src);
        return true;
    }
    static handle cast(const frame::Out<T>& v, return_value_policy, handle) { return v.obj.inc_ref(); }
};

}  // namespace detail
}  // namespace pybind11
