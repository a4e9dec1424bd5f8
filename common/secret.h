// Storage for secrets (mnemonics, seeds, private-key texts and digits): bytes that are
// wiped before their memory is given back, and that live on pages excluded from core
// dumps (MADV_DONTDUMP).
//
// Contract:
// - `Secret` owns one buffer from the secret arena. Releasing it (destructor, move-assign
//   over it, Clear) wipes it; growing it allocates a larger arena buffer, copies, and wipes
//   and frees the old one, so no stale copy is left behind by a reallocation.
// - Moving a Secret hands over the buffer (no copy); the moved-from Secret is empty.
//   Copies are explicit (`Clone`), so a secret is never duplicated by accident.
// - There is no small-string buffer inside the object: every byte is in the arena.
// - `SecretAllocator<T>` gives standard containers the same arena and the same wipe on
//   deallocation. Use it with std::vector (whose growth deallocates the old buffer);
//   do not use it with std::basic_string, whose small-string buffer lives inside the
//   string object and is never wiped.
// - `Wipe` and `WipeString` clear memory the compiler may not elide, for buffers that are
//   not ours (a std::string handed over by a library).
// Thread-safety: the arena is thread-safe; one Secret is not (like std::string).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace common {

// Zeroes `size` bytes at `p`; never optimised away.
void Wipe(void* p, std::size_t size) noexcept;
// Zeroes the whole capacity of `s` (its small-string buffer included) and empties it.
void WipeString(std::string& s) noexcept;

namespace secret_arena {
// Memory from pages marked MADV_DONTDUMP. Blocks up to 256 KiB come from size classes
// carved out of shared chunks; larger blocks get pages of their own. Throws
// std::bad_alloc when the system has no memory left.
void* Allocate(std::size_t size);
// Wipes the block and returns it to the arena. `size` is the size passed to Allocate.
void Release(void* p, std::size_t size) noexcept;
// Hands the pages that hold no live block back to the system (they read as zeros when used
// again). The arena also does this by itself after each MiB released.
void GiveBack() noexcept;
}  // namespace secret_arena

template <typename T>
struct SecretAllocator {
  using value_type = T;
  SecretAllocator() = default;
  template <typename U>
  SecretAllocator(const SecretAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(secret_arena::Allocate(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { secret_arena::Release(p, n * sizeof(T)); }
  template <typename U>
  bool operator==(const SecretAllocator<U>&) const noexcept {
    return true;
  }
};

class Secret {
 public:
  Secret() = default;
  // Copies `bytes` into wiped storage. The caller still owns (and should wipe) the source.
  explicit Secret(std::string_view bytes);
  // `size` zero bytes.
  static Secret Zeroed(std::size_t size);

  Secret(Secret&& other) noexcept;
  Secret& operator=(Secret&& other) noexcept;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret();

  Secret Clone() const { return Secret(view()); }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::size_t capacity() const { return capacity_; }
  char* data() { return data_; }
  const char* data() const { return data_; }
  unsigned char* bytes() { return reinterpret_cast<unsigned char*>(data_); }
  const unsigned char* bytes() const { return reinterpret_cast<const unsigned char*>(data_); }
  std::string_view view() const { return {data_ == nullptr ? "" : data_, size_}; }
  std::span<const unsigned char> span() const { return {bytes(), size_}; }
  // A view never copies, so reading a secret where a text is expected is free.
  operator std::string_view() const { return view(); }  // NOLINT(google-explicit-constructor)
  const char* begin() const { return data_; }
  const char* end() const { return data_ + size_; }
  char& operator[](std::size_t i) { return data_[i]; }
  char operator[](std::size_t i) const { return data_[i]; }

  // Growth moves the contents to a larger buffer and wipes the old one.
  void Reserve(std::size_t capacity);
  void Append(std::string_view bytes);
  void PushBack(char c);
  // New bytes are zero; shrinking wipes the cut-off bytes.
  void Resize(std::size_t size);
  // Wipes the contents; keeps the buffer for reuse.
  void Clear() noexcept;

  friend bool operator==(const Secret& a, const Secret& b) { return a.view() == b.view(); }
  friend bool operator==(const Secret& a, std::string_view b) { return a.view() == b; }

 private:
  void Free() noexcept;
  void Grow(std::size_t at_least);

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace common
