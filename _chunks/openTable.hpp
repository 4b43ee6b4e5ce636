// The one open-addressing hash table behind every per-label and per-pair table
// of the chunk kernels: keys are labels or pair codes (never 0, which marks an
// empty place), each with one value held in the table (a slot number into the
// caller's rows, or a count). Fibonacci hashing takes the top bits of the key
// times 2^64 / golden ratio, so that labels numbered in sequence spread out;
// linear probing; the table doubles before an entry would fill more than half
// of it, so that a probe ends after a couple of places on average.
// Cost: one multiply and a short probe per look-up; a growth re-enters every key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

namespace chunks {

template <class Key, class Value>
class OpenTable {
    static_assert(std::is_unsigned_v<Key> && sizeof(Key) <= 8, "keys are unsigned labels or pair codes");

  public:
    // size: the first number of places, a power of two.
    explicit OpenTable(std::size_t size) { resize(size); }

    // The value of key (never 0); an absent key is entered with the value
    // fresh() returns, and fresh is called only then.
    template <class Fresh>
    Value& at(Key key, Fresh&& fresh) {
        std::size_t i = hash(key);
        while (true) {
            const Key k = keys_[i];
            if (k == key) return values_[i];
            if (k == 0) break;
            i = (i + 1) & mask_;
        }
        if (2 * (used_ + 1) > keys_.size()) {
            grow();
            i = hash(key);
            while (keys_[i] != 0) i = (i + 1) & mask_;
        }
        ++used_;
        keys_[i] = key;
        values_[i] = std::forward<Fresh>(fresh)();
        return values_[i];
    }

    // The value of key, entered as Value{} when absent.
    Value& at(Key key) {
        return at(key, [] { return Value{}; });
    }

    std::size_t size() const { return used_; }

    // f(key, value) for every entry, in the table's own order.
    template <class F>
    void forEach(F&& f) const {
        for (std::size_t i = 0; i < keys_.size(); ++i)
            if (keys_[i] != 0) f(keys_[i], values_[i]);
    }

  private:
    std::size_t hash(Key key) const {
        return static_cast<std::size_t>((static_cast<std::uint64_t>(key) * 0x9E3779B97F4A7C15ull) >> shift_);
    }
    void resize(std::size_t size) {
        keys_.assign(size, Key{0});
        values_.assign(size, Value{});
        mask_ = size - 1;
        shift_ = 64 - __builtin_ctzll(size);
    }
    void grow() {
        std::vector<Key> keys;
        std::vector<Value> values;
        keys.swap(keys_);
        values.swap(values_);
        resize(2 * keys.size());
        for (std::size_t j = 0; j < keys.size(); ++j) {
            if (keys[j] == 0) continue;
            std::size_t i = hash(keys[j]);
            while (keys_[i] != 0) i = (i + 1) & mask_;
            keys_[i] = keys[j];
            values_[i] = std::move(values[j]);
        }
    }

    std::vector<Key> keys_;
    std::vector<Value> values_;
    std::size_t mask_ = 0, used_ = 0;
    int shift_ = 0;
};

}  // namespace chunks
