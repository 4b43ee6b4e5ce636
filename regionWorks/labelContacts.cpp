// labelContacts: numbers the pairs of distinct labels that touch through a
// voxel corner (the eight diagonal neighbours; faces and edges do not count),
// in raster order of discovery from 1, and records them per voxel (contact
// volume), per label (counts and contact table, extended, never cleared) and
// per contact (pairs). A label holds at most floor(w / 2) contacts. One pass
// over the interior voxels on the calling thread: O(voxels) plus a search of
// the label's recorded contacts at each voxel that meets another label.
#include <algorithm>
#include <vector>

#include "cornerNeighbours.hpp"
#include "functions.hpp"

namespace regionworks {

using frame::i64;

namespace {

struct Tables {
    std::uint8_t* counts;
    std::uint32_t* table;  // row L at w * L
    std::uint32_t* pairs;  // row K at 2 * K; null while only counting contacts
    i64 w, capacity;
};

// Undoes what a counting pass wrote into the counts and the contact table.
struct UndoLog {
    std::vector<std::pair<std::uint8_t*, std::uint8_t>> counts;
    std::vector<std::pair<std::uint32_t*, std::uint32_t>> table;
    void rollBack() {
        for (auto it = table.rbegin(); it != table.rend(); ++it) *it->first = it->second;
        for (auto it = counts.rbegin(); it != counts.rend(); ++it) *it->first = it->second;
    }
};

// The outcome of label l meeting label n: the contact number, or 0 when the
// pair is not recorded and one of the labels is full. `settled` tells that
// the number came from an entry already in the table: entries are only ever
// appended, so the same meeting will give the same number from now on.
inline std::uint32_t meet(std::uint32_t l, std::uint32_t n, Tables& t, std::uint32_t& next, UndoLog* log,
                          bool& settled) {
    std::uint32_t* row = t.table + t.w * l;
    const i64 recorded = t.counts[l];
    settled = false;
    for (i64 j = 0; j < recorded; ++j)
        if (row[2 * j] == n) {
            if (row[2 * j + 1] != 0) {
                settled = true;
                return row[2 * j + 1];
            }
            break;
        }
    if (t.counts[l] >= t.capacity || t.counts[n] >= t.capacity) return 0;
    const std::uint32_t k = next++;
    std::uint32_t* rowN = t.table + t.w * n;
    std::uint32_t* el = row + 2 * static_cast<i64>(t.counts[l]);
    std::uint32_t* en = rowN + 2 * static_cast<i64>(t.counts[n]);
    if (log) {
        log->counts.push_back({t.counts + l, t.counts[l]});
        log->counts.push_back({t.counts + n, t.counts[n]});
        for (std::uint32_t* e : {el, el + 1, en, en + 1}) log->table.push_back({e, *e});
    }
    ++t.counts[l];
    ++t.counts[n];
    el[0] = n;
    el[1] = k;
    en[0] = l;
    en[1] = k;
    if (t.pairs) {
        t.pairs[2 * static_cast<i64>(k)] = std::min(l, n);
        t.pairs[2 * static_cast<i64>(k) + 1] = std::max(l, n);
    }
    return k;
}

// Returns the last contact number handed out (0 if none). With contacts null
// nothing is written to the contact volume (a counting pass).
std::uint32_t labelContactsKernel(const std::uint32_t* labels, i64 nz, i64 ny, i64 nx, std::uint32_t* contacts,
                                  Tables t, UndoLog* log) {
    std::uint32_t next = 1;
    if (nz < 3 || ny < 3 || nx < 3) return 0;
    std::vector<std::uint8_t> meets(static_cast<std::size_t>(nx));
    std::uint32_t seenL = 0, seenN = 0, seenK = 0;  // the last settled meeting (label 0 never meets)
    for (i64 z = 1; z < nz - 1; ++z)
        for (i64 y = 1; y < ny - 1; ++y) {
            const std::uint32_t* c = labels + (z * ny + y) * nx;
            const corner::Rows rows = corner::rowsOf(c, ny * nx, nx);
            corner::markMeeting(c, rows, 1, nx - 1, meets.data());
            for (i64 x = 1; x < nx - 1; ++x) {
                if (!meets[x]) continue;
                const std::uint32_t l = c[x];
                std::uint32_t outcome = 0;
                corner::forEachNeighbour(rows, x, [&](const std::uint32_t n) {
                    if (n == 0 || n == l) return;
                    if (l == seenL && n == seenN) {  // neighbours repeat: skip the search
                        outcome = seenK;
                        return;
                    }
                    bool settled;
                    outcome = meet(l, n, t, next, log, settled);
                    if (settled) {
                        seenL = l;
                        seenN = n;
                        seenK = outcome;
                    }
                });
                if (contacts) contacts[(z * ny + y) * nx + x] = outcome;
            }
        }
    return next - 1;
}

}  // namespace

void labelContacts(In<std::uint32_t> labelsArg, Out<std::uint32_t> contactsArg, Out<std::uint8_t> countsArg,
                   Out<std::uint32_t> tableArg, Out<std::uint32_t> pairsArg) {
    const char* fn = "labelContacts";
    const frame::Arg aLabels{fn, 1, "label volume"}, aContacts{fn, 2, "contact volume"},
        aCounts{fn, 3, "contact counts"}, aTable{fn, 4, "contact table"}, aPairs{fn, 5, "contact pairs"};
    auto contacts = frame::output(aContacts, contactsArg);
    auto counts = frame::output(aCounts, countsArg);
    auto table = frame::output(aTable, tableArg);
    auto pairs = frame::output(aPairs, pairsArg);
    const auto labelView = frame::input(labelsArg);
    const auto labels = frame::grid(aLabels, labelView);
    frame::sameGrid(aContacts, contacts, aLabels, labels);

    // The tables are read while they are extended: no two arrays may share memory.
    frame::disjoint(aContacts, contacts, aLabels, labelView);
    frame::disjoint(aCounts, counts, aLabels, labelView);
    frame::disjoint(aTable, table, aLabels, labelView);
    frame::disjoint(aPairs, pairs, aLabels, labelView);
    frame::disjoint(aCounts, counts, aContacts, contacts);
    frame::disjoint(aTable, table, aContacts, contacts);
    frame::disjoint(aPairs, pairs, aContacts, contacts);
    frame::disjoint(aTable, table, aCounts, counts);
    frame::disjoint(aPairs, pairs, aCounts, counts);
    frame::disjoint(aPairs, pairs, aTable, table);

    if (table.ndim() < 2)
        frame::valueError(aTable, "must be a 2-D table (labels, 2 x capacity), got ", frame::describe(table.keep));
    const i64 w = static_cast<std::int32_t>(table.shape[1]);
    const i64 capacity = w / 2;
    if (capacity > 255)
        frame::valueError(aTable, "has ", w, " columns, a capacity of ", capacity,
                          " contacts per label; contact counts are 8-bit, so at most 511 columns");
    const i64 rows = frame::rows(aTable, table, w);

    const i64 voxels = labels.voxels();
    const std::uint32_t largest = voxels ? *std::max_element(labels.data, labels.data + voxels) : 0;
    if (largest >= counts.size)
        frame::valueError(aCounts, "holds ", counts.size, " elements, but the label volume holds label ", largest,
                          " (needs at least ", i64{largest} + 1, ")");
    if (largest >= rows)
        frame::valueError(aTable, "has ", rows, " rows, but the label volume holds label ", largest,
                          " (needs at least ", i64{largest} + 1, " rows)");
    // A label's count says where its next contact goes, so the labels present
    // must not claim more than their rows hold. Room left for new contacts:
    // each takes a place in the rows of two labels.
    std::vector<char> present(static_cast<std::size_t>(largest) + 1, 0);
    for (i64 v = 0; v < voxels; ++v) present[labels.data[v]] = 1;
    i64 room = 0;
    for (i64 L = 1; L <= largest; ++L) {
        if (!present[L]) continue;
        if (counts.data[L] > capacity)
            frame::valueError(aCounts, "element ", L, " says ", int{counts.data[L]}, " contacts, more than the ",
                              capacity, " that a contact table of ", w, " columns holds");
        room += capacity - counts.data[L];
    }

    const i64 pairRows = pairs.size / 2;
    Tables t{counts.data, table.data, pairs.data, w, capacity};
    if (room / 2 > 0 && pairRows <= room / 2) {
        // The pairs may be too short: count the contacts first, leaving every array as it was.
        UndoLog log;
        const Tables counting{t.counts, t.table, nullptr, w, capacity};
        const std::uint32_t found =
            labelContactsKernel(labels.data, labels.nz, labels.ny, labels.nx, nullptr, counting, &log);
        log.rollBack();
        if (found > 0 && found >= pairRows)
            frame::valueError(aPairs, "has ", pairRows, " rows, but the label volume makes ", found,
                              " contacts (needs at least ", i64{found} + 1, " rows)");
    }
    labelContactsKernel(labels.data, labels.nz, labels.ny, labels.nx, contacts.data, t, nullptr);
}

}  // namespace regionworks
