// csvRows: rows start .. stop - 1 of a table of numeric columns as CSV text,
// each value written as pandas' to_csv writes it, so that a table written here
// reads back, and diffs, exactly as one written by pandas: integers in decimal,
// booleans as True / False, NaN as an empty field, and floating-point values in
// their shortest round-trip digits laid out as NumPy prints them (float64 as
// Python's repr; float32 positional from 1e-4 up to, not including, 1e6,
// scientific otherwise, with an exponent of at least two digits).
// Cost: one pass over the cells, a few dozen instructions a value: a table of a
// million grains formats in well under a second, where pandas takes tens.
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <type_traits>

#include "functions.hpp"

namespace chunks {

namespace {

enum class Kind { Bool, I8, U8, I16, U16, I32, U32, I64, U64, F32, F64 };

struct Column {
    Kind kind;
    const char* data;
    i64 stride;  // bytes
};

// The shortest round-trip digits of |v| laid out as NumPy prints them:
// positional within [low, high), scientific outside.
template <class F>
char* writeFloat(char* p, F v, double low, double high) {
    if (std::isnan(v)) return p;
    if (std::signbit(v)) {
        *p++ = '-';
        v = -v;
    }
    if (std::isinf(v)) {
        std::memcpy(p, "inf", 3);
        return p + 3;
    }
    char buf[48];
    const auto done = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    // buf holds d[.ddd]e(+|-)XX: the digits, then the exponent of the first.
    char digits[32];
    int n = 0;
    const char* c = buf;
    for (; c < done.ptr && *c != 'e'; ++c)
        if (*c != '.') digits[n++] = *c;
    int exponent = 0;
    std::from_chars(c + 1 + (c[1] == '+'), done.ptr, exponent);
    const double magnitude = static_cast<double>(v);
    if (magnitude == 0.0 || (magnitude >= low && magnitude < high)) {
        const int point = exponent + 1;  // digits before the decimal point
        if (point <= 0) {
            *p++ = '0';
            *p++ = '.';
            for (int i = 0; i < -point; ++i) *p++ = '0';
            std::memcpy(p, digits, static_cast<std::size_t>(n));
            return p + n;
        }
        if (point >= n) {
            std::memcpy(p, digits, static_cast<std::size_t>(n));
            p += n;
            for (int i = n; i < point; ++i) *p++ = '0';
            *p++ = '.';
            *p++ = '0';
            return p;
        }
        std::memcpy(p, digits, static_cast<std::size_t>(point));
        p += point;
        *p++ = '.';
        std::memcpy(p, digits + point, static_cast<std::size_t>(n - point));
        return p + (n - point);
    }
    *p++ = digits[0];
    if (n > 1) {
        *p++ = '.';
        std::memcpy(p, digits + 1, static_cast<std::size_t>(n - 1));
        p += n - 1;
    }
    *p++ = 'e';
    *p++ = exponent < 0 ? '-' : '+';
    const int e = exponent < 0 ? -exponent : exponent;
    if (e < 10) *p++ = '0';
    return std::to_chars(p, p + 4, e).ptr;
}

template <class T>
T at(const Column& c, i64 row) {
    T v;
    std::memcpy(&v, c.data + row * c.stride, sizeof v);
    return v;
}

char* writeBool(char* p, const Column& c, i64 row) {
    const bool b = at<std::uint8_t>(c, row) != 0;
    std::memcpy(p, b ? "True" : "False", b ? 4 : 5);
    return p + (b ? 4 : 5);
}

template <class T>
char* writeInteger(char* p, const Column& c, i64 row) {
    return std::to_chars(p, p + 24, at<T>(c, row)).ptr;
}

char* writeFloat32(char* p, const Column& c, i64 row) { return writeFloat(p, at<float>(c, row), 1e-4, 1e6); }
char* writeFloat64(char* p, const Column& c, i64 row) { return writeFloat(p, at<double>(c, row), 1e-4, 1e16); }

// The writer of each Kind, in the enum's order.
using Writer = char* (*)(char*, const Column&, i64);
constexpr Writer kWriters[] = {writeBool,
                               writeInteger<std::int8_t>,
                               writeInteger<std::uint8_t>,
                               writeInteger<std::int16_t>,
                               writeInteger<std::uint16_t>,
                               writeInteger<std::int32_t>,
                               writeInteger<std::uint32_t>,
                               writeInteger<std::int64_t>,
                               writeInteger<std::uint64_t>,
                               writeFloat32,
                               writeFloat64};

char* writeCell(char* p, const Column& c, i64 row) { return kWriters[static_cast<int>(c.kind)](p, c, row); }

// The widest text of one cell: a sign, 17 digits, a point, "e-308", or 20 digits
// of an integer; positional float32 adds at most 4 zeros, float64 at most 15.
constexpr i64 kCellBytes = 48;

Kind kindOf(const frame::Arg& a, const py::array& column) {
    const py::dtype t = column.dtype();
    const char k = t.kind();
    const auto size = t.itemsize();
    if (k == 'b' && size == 1) return Kind::Bool;
    if (k == 'i' && size == 1) return Kind::I8;
    if (k == 'u' && size == 1) return Kind::U8;
    if (k == 'i' && size == 2) return Kind::I16;
    if (k == 'u' && size == 2) return Kind::U16;
    if (k == 'i' && size == 4) return Kind::I32;
    if (k == 'u' && size == 4) return Kind::U32;
    if (k == 'i' && size == 8) return Kind::I64;
    if (k == 'u' && size == 8) return Kind::U64;
    if (k == 'f' && size == 4) return Kind::F32;
    if (k == 'f' && size == 8) return Kind::F64;
    throw py::type_error(frame::cat(a.fn, ": ", frame::name(a),
                                    " must hold 1-D arrays of booleans, integers, float32 or float64, got ",
                                    frame::describe(column)));
}

}  // namespace

py::bytes csvRows(const std::vector<py::array>& columns, i64 start, i64 stop) {
    const frame::Arg aColumns{"csvRows", 1, "columns"}, aRows{"csvRows", 2, "rows"};
    std::vector<Column> cols;
    i64 rows = -1;
    for (const py::array& c : columns) {
        const Kind kind = kindOf(aColumns, c);
        if (c.ndim() != 1) frame::valueError(aColumns, "must hold 1-D arrays, got ", frame::describe(c));
        if (rows >= 0 && c.shape(0) != rows)
            frame::valueError(aColumns, "must hold columns of one length, got ", rows, " and ", c.shape(0));
        rows = c.shape(0);
        cols.push_back({kind, static_cast<const char*>(c.data()), static_cast<i64>(c.strides(0))});
    }
    if (cols.empty()) frame::valueError(aColumns, "must hold at least one column, got none");
    if (start < 0 || stop < start || stop > rows)
        frame::valueError(aRows, "must lie in 0 .. ", rows, ", got ", start, " .. ", stop);
    std::string text;
    {
        py::gil_scoped_release unlocked;
        text.resize(static_cast<std::size_t>((stop - start) * static_cast<i64>(cols.size()) * kCellBytes));
        char* p = text.data();
        for (i64 r = start; r < stop; ++r) {
            for (std::size_t j = 0; j < cols.size(); ++j) {
                if (j) *p++ = ',';
                p = writeCell(p, cols[j], r);
            }
            *p++ = '\n';
        }
        text.resize(static_cast<std::size_t>(p - text.data()));
    }
    return py::bytes(text);
}

}  // namespace chunks
