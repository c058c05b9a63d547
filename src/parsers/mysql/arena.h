#pragma once
// A bump allocator for one parse: statement trees are many small nodes that all die together,
// so they are carved out of a few large blocks and freed at once.
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace quarn::parsers::mysql {

class Arena {
 public:
  explicit Arena(size_t firstBlock = 2048) : nextBlock_(firstBlock) {}
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  void* Allocate(size_t size, size_t align) {
    size_t at = (used_ + align - 1) & ~(align - 1);
    if (blocks_.empty() || at + size > capacity_) {
      grow(size + align);
      at = (used_ + align - 1) & ~(align - 1);
    }
    used_ = at + size;
    return blocks_.back().get() + at;
  }

  template <class T, class... Args>
  T* New(Args&&... args) {
    static_assert(std::is_trivially_destructible_v<T>, "arena objects are never destroyed");
    return new (Allocate(sizeof(T), alignof(T))) T(std::forward<Args>(args)...);
  }

  template <class T>
  T* NewArray(size_t n) {
    static_assert(std::is_trivially_destructible_v<T>);
    if (n == 0) return nullptr;
    return static_cast<T*>(Allocate(sizeof(T) * n, alignof(T)));
  }

  std::string_view Copy(std::string_view s) {
    if (s.empty()) return {};
    char* p = static_cast<char*>(Allocate(s.size(), 1));
    std::memcpy(p, s.data(), s.size());
    return {p, s.size()};
  }

  // Drops all blocks but one, ready for the next parse: the last and largest while it is small,
  // so the same kind of text parses again without allocating; else the first.
  void Reset() {
    if (blocks_.size() > 1) {
      if (capacity_ <= kKeptBlock) {
        std::swap(blocks_.front(), blocks_.back());
        firstCapacity_ = capacity_;
      } else {
        capacity_ = firstCapacity_;
      }
      blocks_.resize(1);
    }
    used_ = 0;
    nextBlock_ = firstCapacity_ * 2;
  }

 private:
  void grow(size_t atLeast) {
    size_t size = nextBlock_ > atLeast ? nextBlock_ : atLeast;
    blocks_.emplace_back(new std::byte[size]);
    if (blocks_.size() == 1) firstCapacity_ = size;
    capacity_ = size;
    used_ = 0;
    nextBlock_ = size < kMaxBlock / 2 ? size * 2 : kMaxBlock;
  }

  static constexpr size_t kMaxBlock = 1 << 20;
  static constexpr size_t kKeptBlock = 64 << 10;

  std::vector<std::unique_ptr<std::byte[]>> blocks_;
  size_t used_ = 0;
  size_t capacity_ = 0;
  size_t firstCapacity_ = 0;
  size_t nextBlock_;
};

}  // namespace quarn::parsers::mysql
