#include "common/secret.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace common {

void Wipe(void* p, std::size_t size) noexcept {
  if (p != nullptr && size > 0) explicit_bzero(p, size);
}

void WipeString(std::string& s) noexcept {
  // Writing up to the capacity never reallocates, so this reaches every byte the string
  // has held in its current buffer, the small-string buffer included.
  Wipe(s.data(), s.capacity());
  s.clear();
}

namespace secret_arena {
namespace {

// Size classes 16 bytes to 256 KiB (a connection's read buffer fits); larger blocks get
// pages of their own.
constexpr std::size_t kMinClass = 16;
constexpr std::size_t kClasses = 15;
constexpr std::size_t kMaxSmall = kMinClass << (kClasses - 1);
constexpr std::size_t kChunkSize = 1024 * 1024;

std::size_t ClassOf(std::size_t size) {
  std::size_t c = 0;
  for (std::size_t s = kMinClass; s < size; s <<= 1) ++c;
  return c;
}

std::size_t PageSize() {
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

void* MapPages(std::size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  // Best effort: a kernel without the flag still gives working (dumpable) memory.
  (void)::madvise(p, bytes, MADV_DONTDUMP);
  return p;
}

// The arena never returns small-block chunks to the system: it stays as large as the
// most secrets alive at one time, which is small, and freed blocks are wiped at once.
class Arena {
 public:
  void* Allocate(std::size_t size) {
    std::size_t c = ClassOf(size);
    std::lock_guard lock(mu_);
    if (!free_[c].empty()) {
      void* p = free_[c].back();
      free_[c].pop_back();
      return p;
    }
    std::size_t block = kMinClass << c;
    if (static_cast<std::size_t>(chunk_end_ - chunk_next_) < block) {
      chunk_next_ = static_cast<char*>(MapPages(kChunkSize));
      chunk_end_ = chunk_next_ + kChunkSize;
    }
    void* p = chunk_next_;
    chunk_next_ += block;
    return p;
  }

  void Release(void* p, std::size_t size) noexcept {
    std::size_t c = ClassOf(size);
    Wipe(p, kMinClass << c);
    std::lock_guard lock(mu_);
    // The free lists live outside the blocks, so a released block stays all zero.
    try {
      free_[c].push_back(p);
    } catch (const std::bad_alloc&) {
      // Out of memory: the wiped block is left unused.
    }
  }

 private:
  std::mutex mu_;
  std::array<std::vector<void*>, kClasses> free_;
  char* chunk_next_ = nullptr;
  char* chunk_end_ = nullptr;
};

Arena& TheArena() {
  // Never destroyed: secrets in static objects may be released during exit.
  static Arena* arena = new Arena;
  return *arena;
}

std::size_t LargeBytes(std::size_t size) {
  std::size_t page = PageSize();
  return (size + page - 1) / page * page;
}

}  // namespace

void* Allocate(std::size_t size) {
  if (size == 0) size = 1;
  if (size > kMaxSmall) return MapPages(LargeBytes(size));
  return TheArena().Allocate(size);
}

void Release(void* p, std::size_t size) noexcept {
  if (p == nullptr) return;
  if (size == 0) size = 1;
  if (size > kMaxSmall) {
    std::size_t bytes = LargeBytes(size);
    Wipe(p, bytes);
    ::munmap(p, bytes);
    return;
  }
  TheArena().Release(p, size);
}

}  // namespace secret_arena

Secret::Secret(std::string_view bytes) {
  if (bytes.empty()) return;
  Grow(bytes.size());
  std::memcpy(data_, bytes.data(), bytes.size());
  size_ = bytes.size();
}

Secret Secret::Zeroed(std::size_t size) {
  Secret s;
  s.Resize(size);
  return s;
}

Secret::Secret(Secret&& other) noexcept
    : data_(other.data_), size_(other.size_), capacity_(other.capacity_) {
  other.data_ = nullptr;
  other.size_ = other.capacity_ = 0;
}

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    Free();
    data_ = other.data_;
    size_ = other.size_;
    capacity_ = other.capacity_;
    other.data_ = nullptr;
    other.size_ = other.capacity_ = 0;
  }
  return *this;
}

Secret::~Secret() { Free(); }

void Secret::Free() noexcept {
  // Release wipes the whole block, the unused capacity included.
  secret_arena::Release(data_, capacity_);
  data_ = nullptr;
  size_ = capacity_ = 0;
}

void Secret::Grow(std::size_t at_least) {
  std::size_t capacity = std::max({at_least, capacity_ * 2, std::size_t{32}});
  char* fresh = static_cast<char*>(secret_arena::Allocate(capacity));
  if (size_ > 0) std::memcpy(fresh, data_, size_);
  secret_arena::Release(data_, capacity_);
  data_ = fresh;
  capacity_ = capacity;
}

void Secret::Reserve(std::size_t capacity) {
  if (capacity > capacity_) Grow(capacity);
}

void Secret::Append(std::string_view bytes) {
  if (bytes.empty()) return;
  if (size_ + bytes.size() > capacity_) Grow(size_ + bytes.size());
  std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

void Secret::PushBack(char c) { Append(std::string_view(&c, 1)); }

void Secret::Resize(std::size_t size) {
  if (size > capacity_) Grow(size);
  if (size > size_) {
    std::memset(data_ + size_, 0, size - size_);
  } else {
    Wipe(data_ + size, size_ - size);
  }
  size_ = size;
}

void Secret::Clear() noexcept {
  Wipe(data_, size_);
  size_ = 0;
}

}  // namespace common
