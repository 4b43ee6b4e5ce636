// correlationCentres: the centre voxels that computeCorrelationFunction
// averages over for a volume shape, a number of rows and a step, as (first,
// count, step) along z, y and x, by the function's own radius search
// (gaugeWorks/correlationWindow.hpp). Cost: the radius search alone.
#include "functions.hpp"
#include "gaugeWorks/correlationWindow.hpp"

namespace chunks {

py::array_t<std::int64_t> correlationCentres(In<std::int64_t> shapeArg, std::int64_t rows, std::int64_t step) {
    const char* fn = "correlationCentres";
    const auto shape = frame::input(shapeArg);
    if (shape.size != 3) frame::valueError(frame::Arg{fn, 1, "shape"}, "must hold 3 sizes (z, y, x), got ", shape.size);
    if (rows < 0 || rows >= 65535) frame::valueError(frame::Arg{fn, 2, "rows"}, "must lie in 0 .. 65534, got ", rows);
    if (step < 1) frame::valueError(frame::Arg{fn, 3, "step"}, "must be at least 1, got ", step);
    const i64 n[3] = {shape.data[0], shape.data[1], shape.data[2]};
    gaugeworks::Offsets window;
    const std::string refusal = gaugeworks::searchWindow(n[0], n[1], n[2], rows, window);
    if (!refusal.empty()) frame::valueError(frame::Arg{fn, 1, "shape"}, refusal);
    const i64 r[3] = {window.rz, window.ry, window.rx};
    py::array_t<std::int64_t> out({py::ssize_t{3}, py::ssize_t{3}});
    std::int64_t* o = out.mutable_data();
    for (int d = 0; d < 3; ++d) {
        o[3 * d] = r[d];
        o[3 * d + 1] = gaugeworks::centresOn(n[d], r[d], step);
        o[3 * d + 2] = step;
    }
    return out;
}

}  // namespace chunks
