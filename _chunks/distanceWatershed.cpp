// distanceWatershed: the grains of voxelworks.segment grown from their markers over
// the solid, as scikit-image's watershed(-distance, markers, mask=mask) grows them
// (6-connected, no compactness, no watershed line), voxel for voxel. Its queue is
// a binary heap of (value, age) pairs, smallest first: the markers go in first, in
// raster order with age 0; each voxel popped labels and pushes its unlabelled
// neighbours in the mask (in the order -z, -y, -x, +x, +y, +z), each with the next
// age (from 2, kept as a 32-bit integer) and the larger of its own value and the
// popped one. Ages are unique past the markers, so only markers of equal value
// tie, and which of those leaves the heap first depends on the heap's layout: the
// heap here makes the same moves (sift-up on push while strictly smaller than the
// parent; on pop, the last item to the root, then sift-down to the smaller child
// when strictly smaller, the left one on ties), so every tie falls the same way.
// Once the last marker has left the heap no two keys are equal, and any queue
// that pops the smallest key first pops the same sequence: the flood then moves
// to a bucket per value, each a FIFO. A pushed value is never below the popped
// one, so the buckets are emptied in increasing order once each, and within a
// bucket first-in is smallest age. (With more distinct values than a sixteenth of
// the voxels, or ages that could pass 2^31, the heap runs to the end.)
// Cost: one push and one pop of the heap per voxel reached until the last marker
// leaves it (on the spheres of the benchmark, a sixth of the solid), one sort of
// the heap then, and an append and a read per voxel after.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "functions.hpp"
#include "hugePages.hpp"
#include "openTable.hpp"
#include "slabs.hpp"

namespace chunks {

namespace {

// A heap item: the value (as order-keeping bits), the age and the voxel. Keys
// (value above age) compared as unsigned integers compare value, then age, as the
// floats and the signed ages compare (a distance map holds no NaN; -0 counts as
// +0). Sixteen bytes where voxel indices fit in 32 bits, so that more of the heap
// stays in cache.
template <class Index>
struct Item {
    std::uint32_t value, age;
    Index voxel;
    std::int32_t label;  // the voxel's, given when it was pushed
    std::uint64_t key() const { return (static_cast<std::uint64_t>(value) << 32) | age; }
};

inline std::uint32_t valueBits(float v) {
    v += 0.0f;  // -0 becomes +0: the two compare equal
    std::uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return (b & 0x80000000u) ? ~b : (b | 0x80000000u);
}

// The age as stored in 32 bits (a counter past 2^31 wraps), biased to compare as unsigned.
inline std::uint32_t ageBits(i64 age) { return static_cast<std::uint32_t>(age) ^ 0x80000000u; }

// The binary heap, moving a hole instead of swapping: the same comparisons and
// the same final places as swapping items one level at a time.
template <class Index>
class Heap {
  public:
    using Entry = Item<Index>;
    bool empty() const { return items_.empty(); }
    const Entry& top() const { return items_.front(); }
    std::size_t size() const { return items_.size(); }
    const Entry& at(std::size_t k) const { return items_[k]; }
    void push(const Entry& item) {
        items_.push_back(item);
        Entry* a = items_.data();
        const std::uint64_t key = item.key();
        std::size_t child = items_.size() - 1;
        while (child > 0) {
            const std::size_t parent = (child + 1) / 2 - 1;
            if (!(key < a[parent].key())) break;
            a[child] = a[parent];
            child = parent;
        }
        a[child] = item;
    }
    Entry pop() {
        Entry* a = items_.data();
        const Entry top = a[0];
        const Entry last = items_.back();
        items_.pop_back();
        const std::size_t count = items_.size();
        if (count == 0) return top;
        const std::uint64_t key = last.key();
        std::size_t i = 0;
        while (true) {
            const std::size_t l = 2 * i + 1, r = l + 1;
            if (l >= count) break;
            __builtin_prefetch(a + 4 * l + 3);
            __builtin_prefetch(a + 4 * l + 7);
            // The smaller child, the left one on ties, moves up if it is smaller
            // than the hole's item: the same choice as comparing the left child
            // with the hole's item, then the right child with the smaller one.
            const bool right = r < count && a[r].key() < a[l].key();
            const std::size_t smallest = right ? r : l;
            if (!(a[smallest].key() < key)) break;
            a[i] = a[smallest];
            i = smallest;
        }
        a[i] = last;
        return top;
    }

    // The items in the heap's own order, leaving it empty.
    HugeVector<Entry> take() { return std::move(items_); }

  private:
    HugeVector<Entry> items_;
};

// A voxel of the volume framed by one voxel on every side: its label (kOutside for
// the frame and the voxels outside the mask, 0 for a voxel still to reach) beside
// its value, so that one read from memory brings both.
struct Cell {
    std::int32_t label;
    std::uint32_t value;
};
constexpr std::int32_t kOutside = -1;

// The distinct values of one slab's voxels in the mask, or none once there are
// more than `most`.
class Levels {
  public:
    explicit Levels(i64 most) : most_(most) {}
    void add(std::uint32_t value) {
        if (value == last_ || overflow_) return;
        last_ = value;
        table_.at(value);
        if (static_cast<i64>(table_.size()) > most_) {
            overflow_ = true;
            table_ = OpenTable<std::uint32_t, std::uint8_t>(2);
        }
    }
    bool overflow() const { return overflow_; }
    template <class F>
    void forEach(F&& f) const {
        table_.forEach([&](std::uint32_t v, std::uint8_t) { f(v); });
    }

  private:
    OpenTable<std::uint32_t, std::uint8_t> table_{1024};
    i64 most_;
    std::uint32_t last_ = 0;  // never a value's bits: 0 would be a NaN's
    bool overflow_ = false;
};

// The labels grown from the markers (all >= 0) into out.
template <class Index>
void flood(const float* distance, const std::int32_t* markers, const std::uint8_t* mask, i64 nz, i64 ny, i64 nx,
           std::int32_t* out, const std::function<void(i64, i64)>& report) {
    using Entry = Item<Index>;
    const i64 pz = nz + 2, py = ny + 2, px = nx + 2, n = nz * ny * nx;
    HugeVector<Cell> cell(static_cast<std::size_t>(pz * py * px));
    auto framed = [&](i64 z, i64 y) { return ((z + 1) * py + (y + 1)) * px + 1; };
    const i64 offsets[6] = {-py * px, -px, -1, 1, px, py * px};

    // The framed planes in two slabs side by side; each keeps its markers in raster
    // order and the distinct values it met.
    std::vector<Entry> marks[2];
    i64 inMaskOf[2] = {0, 0};
    const i64 mostLevels = std::max<i64>(1, n / 16);
    Levels levelsOf[2] = {Levels(mostLevels), Levels(mostLevels)};
    inParallel(pz, py * px, [&](i64 z0, i64 z1, bool first) {
        const int slab = first ? 0 : 1;
        Cell* c = cell.data();
        Levels& levels = levelsOf[slab];
        std::vector<Entry>& ours = marks[slab];
        i64 inside = 0;
        for (i64 zf = z0; zf < z1; ++zf) {
            const i64 z = zf - 1;
            if (z < 0 || z >= nz) {
                std::fill(c + zf * py * px, c + (zf + 1) * py * px, Cell{kOutside, 0});
                continue;
            }
            std::fill(c + zf * py * px, c + zf * py * px + px, Cell{kOutside, 0});
            std::fill(c + (zf + 1) * py * px - px, c + (zf + 1) * py * px, Cell{kOutside, 0});
            for (i64 y = 0; y < ny; ++y) {
                const i64 at = (z * ny + y) * nx, f = framed(z, y);
                c[f - 1] = c[f + nx] = Cell{kOutside, 0};
                for (i64 x = 0; x < nx; ++x) {
                    if (!mask[at + x]) {
                        c[f + x] = Cell{kOutside, 0};
                        continue;
                    }
                    ++inside;
                    const Cell v{markers[at + x], valueBits(-distance[at + x])};
                    c[f + x] = v;
                    levels.add(v.value);
                    if (v.label != 0) ours.push_back({v.value, ageBits(0), static_cast<Index>(f + x), v.label});
                }
            }
        }
        inMaskOf[slab] = inside;
    });
    const i64 inMask = inMaskOf[0] + inMaskOf[1];
    Heap<Index> heap;
    for (const auto& slab : marks)
        for (const Entry& m : slab) heap.push(m);
    for (auto& slab : marks) std::vector<Entry>().swap(slab);
    i64 markersLeft = static_cast<i64>(heap.size());

    // The values in increasing order, for a bucket each, where they are few enough
    // and the ages cannot wrap.
    std::vector<std::uint32_t> levels;
    bool buckets = !levelsOf[0].overflow() && !levelsOf[1].overflow() && inMask + 2 < (i64{1} << 31);
    if (buckets) {
        for (const auto& slab : levelsOf) slab.forEach([&](std::uint32_t v) { levels.push_back(v); });
        std::sort(levels.begin(), levels.end());
        levels.erase(std::unique(levels.begin(), levels.end()), levels.end());
        buckets = static_cast<i64>(levels.size()) <= mostLevels;
    }

    const i64 every = std::max<i64>(1, inMask / 200);
    i64 popped = 0, age = 1;
    auto tick = [&] {
        if (report && ++popped % every == 0) report(static_cast<i64>(static_cast<__int128>(popped) * n / inMask), n);
    };
    while (!heap.empty() && (markersLeft > 0 || !buckets)) {
        const auto e = heap.pop();
        if (e.age == ageBits(0)) --markersLeft;
        const i64 p = static_cast<i64>(e.voxel);
        // The voxel to pop next is most often the heap's top now: its neighbours
        // are fetched from memory while this one's are worked on.
        for (std::size_t k = 0; k < std::min<std::size_t>(3, heap.size()); ++k) {
            const Cell* next = cell.data() + heap.at(k).voxel;
            for (const i64 o : offsets) __builtin_prefetch(next + o, 1);
        }
        for (const i64 o : offsets) {
            Cell& c = cell[p + o];
            if (c.label != 0) continue;
            ++age;
            c.label = e.label;
            heap.push({std::max(c.value, e.value), ageBits(age), static_cast<Index>(p + o), e.label});
        }
        tick();
    }

    if (!heap.empty()) {
        std::size_t places = 2;
        while (places < 2 * levels.size()) places *= 2;
        OpenTable<std::uint32_t, std::uint32_t> rank(places);
        for (std::size_t r = 0; r < levels.size(); ++r) rank.at(levels[r]) = static_cast<std::uint32_t>(r);

        // The heap's items in key order (by value, then age) into their buckets.
        std::vector<std::vector<Index>> queue(levels.size());
        std::size_t level = 0;
        {
            HugeVector<Entry> left = heap.take();
            std::sort(left.begin(), left.end(), [](const Entry& a, const Entry& b) { return a.key() < b.key(); });
            level = rank.at(left.front().value);
            std::size_t r = level;
            for (const Entry& e : left) {
                while (levels[r] != e.value) ++r;
                queue[r].push_back(e.voxel);
            }
        }
        for (; level < levels.size(); ++level) {
            std::vector<Index>& fifo = queue[level];
            const std::uint32_t value = levels[level];
            for (std::size_t h = 0; h < fifo.size(); ++h) {
                const i64 p = static_cast<i64>(fifo[h]);
                if (h + 12 < fifo.size()) {
                    const Cell* next = cell.data() + fifo[h + 12];
                    for (const i64 o : offsets) __builtin_prefetch(next + o, 1);
                }
                const std::int32_t label = cell[p].label;
                for (const i64 o : offsets) {
                    Cell& c = cell[p + o];
                    if (c.label != 0) continue;
                    c.label = label;
                    if (c.value <= value)
                        fifo.push_back(static_cast<Index>(p + o));
                    else
                        queue[rank.at(c.value)].push_back(static_cast<Index>(p + o));
                }
                tick();
            }
            std::vector<Index>().swap(fifo);
        }
    }

    inParallel(nz, ny * nx, [&](i64 z0, i64 z1, bool) {
        for (i64 z = z0; z < z1; ++z)
            for (i64 y = 0; y < ny; ++y) {
                const Cell* f = cell.data() + framed(z, y);
                std::int32_t* o = out + (z * ny + y) * nx;
                for (i64 x = 0; x < nx; ++x) o[x] = f[x].label > 0 ? f[x].label : 0;
            }
    });
    if (report) report(n, n);
}

// Refuses an array that is not of exactly the element type T (a converted copy
// would round or wrap values).
template <class T>
frame::View<const T> exactly(const frame::Arg& a, const py::object& obj, const char* what) {
    if (!py::isinstance<py::array>(obj) || !py::reinterpret_borrow<py::array>(obj).dtype().equal(py::dtype::of<T>()))
        frame::valueError(a, "must be an array of ", what, ", got ", frame::describe(obj));
    return frame::input(In<T>::ensure(obj));
}

}  // namespace

py::array_t<std::int32_t> distanceWatershed(py::object distanceArg, py::object markersArg, py::object maskArg,
                                            py::object progress) {
    const char* fn = "distanceWatershed";
    const frame::Arg aDistance{fn, 1, "distance map"}, aMarkers{fn, 2, "markers"}, aMask{fn, 3, "mask"},
        aProgress{fn, 4, "progress"};
    const auto distance = exactly<float>(aDistance, distanceArg, "float32 values");
    const auto g = frame::grid(aDistance, distance);
    const auto markers = exactly<std::int32_t>(aMarkers, markersArg, "int32 labels");
    frame::sameGrid(aMarkers, markers, aDistance, g);
    const auto mask = exactly<bool>(aMask, maskArg, "bool");
    frame::sameGrid(aMask, mask, aDistance, g);
    if (!progress.is_none() && !PyCallable_Check(progress.ptr()))
        frame::valueError(aProgress, "must be None or a callable progress(done, total), got ",
                          frame::describe(progress));
    const i64 n = g.voxels();
    auto where = [&](i64 p) { return frame::cat("(", p / g.nx / g.ny, ", ", p / g.nx % g.ny, ", ", p % g.nx, ")"); };
    const i64 negative =
        std::find_if(markers.data, markers.data + n, [](std::int32_t m) { return m < 0; }) - markers.data;
    if (negative < n)
        frame::valueError(aMarkers, "must be >= 0, got ", markers.data[negative], " at voxel ", where(negative));
    const i64 nan =
        std::find_if(distance.data, distance.data + n, [](float v) { return std::isnan(v); }) - distance.data;
    if (nan < n) frame::valueError(aDistance, "holds NaN at voxel ", where(nan));

    py::array_t<std::int32_t> out(
        {static_cast<py::ssize_t>(g.nz), static_cast<py::ssize_t>(g.ny), static_cast<py::ssize_t>(g.nx)});
    std::function<void(i64, i64)> report;
    if (!progress.is_none())
        report = [&progress](i64 done, i64 total) {
            py::gil_scoped_acquire locked;
            progress(done, total);
        };
    std::int32_t* o = out.mutable_data();
    {
        py::gil_scoped_release unlocked;
        // bool is one byte holding 0 or 1 in NumPy's arrays.
        const auto* inside = reinterpret_cast<const std::uint8_t*>(mask.data);
        if ((g.nz + 2) * (g.ny + 2) * (g.nx + 2) <= (i64{1} << 32))
            flood<std::uint32_t>(distance.data, markers.data, inside, g.nz, g.ny, g.nx, o, report);
        else
            flood<std::uint64_t>(distance.data, markers.data, inside, g.nz, g.ny, g.nx, o, report);
    }
    return out;
}

}  // namespace chunks
