#pragma once
// Internal: open-addressing hash tables for the mesh operations (linear probing,
// power-of-two capacity, grown at half load). Not part of the package's interface.
#include <cstdint>
#include <vector>

namespace brisvane::mesh::detail {

inline std::uint64_t mix64(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

inline std::size_t capacityFor(std::size_t n) {
  std::size_t c = 16;
  while (c < 2 * n) c <<= 1;
  return c;
}

// Map from a 64-bit key (any value but ~0) to a 32-bit value.
class U64Map {
 public:
  static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};

  explicit U64Map(std::size_t expected = 0) { reset(expected); }

  void reset(std::size_t expected) {
    std::size_t cap = capacityFor(expected);
    keys_.assign(cap, kEmpty);
    vals_.resize(cap);
    mask_ = cap - 1;
    size_ = 0;
  }

  std::size_t size() const { return size_; }

  // The value of key, inserting v when the key is new; inserted tells which.
  std::uint32_t findOrInsert(std::uint64_t key, std::uint32_t v, bool& inserted) {
    std::size_t i = mix64(key) & mask_;
    for (;;) {
      std::uint64_t k = keys_[i];
      if (k == key) {
        inserted = false;
        return vals_[i];
      }
      if (k == kEmpty) break;
      i = (i + 1) & mask_;
    }
    keys_[i] = key;
    vals_[i] = v;
    inserted = true;
    if (++size_ * 2 > keys_.size()) grow();
    return v;
  }

  // Inserts key; false when it was already there.
  bool insert(std::uint64_t key) {
    bool inserted;
    findOrInsert(key, 0, inserted);
    return inserted;
  }

  // Pointer to the value of key, or nullptr.
  std::uint32_t* find(std::uint64_t key) {
    std::size_t i = mix64(key) & mask_;
    for (;;) {
      std::uint64_t k = keys_[i];
      if (k == key) return &vals_[i];
      if (k == kEmpty) return nullptr;
      i = (i + 1) & mask_;
    }
  }

 private:
  void grow() {
    std::vector<std::uint64_t> oldK;
    std::vector<std::uint32_t> oldV;
    oldK.swap(keys_);
    oldV.swap(vals_);
    std::size_t cap = oldK.size() * 2;
    keys_.assign(cap, kEmpty);
    vals_.resize(cap);
    mask_ = cap - 1;
    for (std::size_t j = 0; j < oldK.size(); ++j) {
      if (oldK[j] == kEmpty) continue;
      std::size_t i = mix64(oldK[j]) & mask_;
      while (keys_[i] != kEmpty) i = (i + 1) & mask_;
      keys_[i] = oldK[j];
      vals_[i] = oldV[j];
    }
  }

  std::vector<std::uint64_t> keys_;
  std::vector<std::uint32_t> vals_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
};

// Set of item indices whose keys the caller stores: slots hold (hash bits, index).
// findOrInsert(h, idx, eq) returns the index of an equal item (eq(index) true) with the
// same hash, or inserts idx and returns it. Items must be numbered 0, 1, 2, … in the
// order they are inserted (idx = the number of items inserted before).
class IndexTable {
 public:
  explicit IndexTable(std::size_t expected = 0) {
    std::size_t cap = capacityFor(expected);
    slots_.assign(cap, kEmpty);
    mask_ = cap - 1;
  }

  template <class Eq>
  std::uint32_t findOrInsert(std::uint64_t hash, std::uint32_t idx, Eq&& eq) {
    const auto h32 = static_cast<std::uint32_t>(hash >> 32);
    std::size_t i = hash & mask_;
    for (;;) {
      std::uint64_t s = slots_[i];
      if (s == kEmpty) break;
      if (static_cast<std::uint32_t>(s >> 32) == h32 && eq(static_cast<std::uint32_t>(s))) return static_cast<std::uint32_t>(s);
      i = (i + 1) & mask_;
    }
    slots_[i] = (std::uint64_t{h32} << 32) | idx;
    hashes_.push_back(static_cast<std::uint32_t>(hash));
    if (++size_ * 2 > slots_.size()) grow();
    return idx;
  }

 private:
  static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};

  void grow() {
    std::vector<std::uint64_t> old;
    old.swap(slots_);
    std::size_t cap = old.size() * 2;
    slots_.assign(cap, kEmpty);
    mask_ = cap - 1;
    for (std::uint64_t s : old) {
      if (s == kEmpty) continue;
      // Low hash bits of the item were kept aside by item index.
      std::uint64_t hash = (s & 0xFFFFFFFF00000000ULL) | hashes_[static_cast<std::uint32_t>(s)];
      std::size_t i = hash & mask_;
      while (slots_[i] != kEmpty) i = (i + 1) & mask_;
      slots_[i] = s;
    }
  }

  std::vector<std::uint64_t> slots_;
  std::vector<std::uint32_t> hashes_;  // low hash bits, by insertion order
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
};

}  // namespace brisvane::mesh::detail
