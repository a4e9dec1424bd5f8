#include "common/secret.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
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

// Freed blocks go to free lists by size class and are reused; their pages stay with the
// process while any block on them is alive. After every kGiveBackEvery bytes released, the
// pages that hold no live block are handed back to the system (MADV_DONTNEED, which leaves
// them reading as zeros, so a released block still reads all zero). Otherwise the arena
// would stay as large as the most connections ever open at one time, since each
// connection's read buffer lives here: 1000 slow connections left 1.5 MiB behind.
constexpr std::size_t kGiveBackEvery = 1024 * 1024;

class Arena {
 public:
  void* Allocate(std::size_t size) {
    std::size_t c = ClassOf(size);
    std::size_t block = kMinClass << c;
    std::lock_guard lock(mu_);
    char* p = nullptr;
    if (!free_[c].empty()) {
      p = static_cast<char*>(free_[c].back());
      free_[c].pop_back();
    } else {
      p = Carve(block);
    }
    CountPages(p, block, +1);
    return p;
  }

  void Release(void* p, std::size_t size) noexcept {
    std::size_t c = ClassOf(size);
    std::size_t block = kMinClass << c;
    Wipe(p, block);
    std::lock_guard lock(mu_);
    CountPages(static_cast<char*>(p), block, -1);
    // The free lists live outside the blocks, so a released block stays all zero.
    try {
      free_[c].push_back(p);
    } catch (const std::bad_alloc&) {
      // Out of memory: the wiped block is left unused.
    }
    released_ += block;
    if (released_ >= kGiveBackEvery) GiveBackLocked();
  }

  void GiveBack() noexcept {
    std::lock_guard lock(mu_);
    GiveBackLocked();
  }

 private:
  struct Chunk {
    char* base;
    std::size_t carved;            // bytes handed out from the start of the chunk so far
    std::vector<std::uint16_t> live;  // live blocks on each page
    std::vector<bool> resident;    // false once given back and not touched by us since
  };

  // A block of a size class is aligned to its size up to a page, so a block smaller than a
  // page never spans two pages and a larger one starts on a page of its own.
  char* Carve(std::size_t block) {
    const std::size_t align = std::min(block, PageSize());
    if (!chunks_.empty()) {
      Chunk& last = *chunks_[current_];
      std::size_t at = (last.carved + align - 1) / align * align;
      if (at + block <= kChunkSize) {
        last.carved = at + block;
        return last.base + at;
      }
    }
    auto chunk = std::make_unique<Chunk>();
    chunk->base = static_cast<char*>(MapPages(kChunkSize));
    chunk->carved = block;
    chunk->live.assign(kChunkSize / PageSize(), 0);
    chunk->resident.assign(kChunkSize / PageSize(), true);
    char* p = chunk->base;
    auto at = std::upper_bound(chunks_.begin(), chunks_.end(), p,
                               [](char* q, const auto& c) { return q < c->base; });
    current_ = static_cast<std::size_t>(at - chunks_.begin());
    chunks_.insert(at, std::move(chunk));
    return p;
  }

  Chunk& ChunkOf(const char* p) {
    auto at = std::upper_bound(chunks_.begin(), chunks_.end(), p,
                               [](const char* q, const auto& c) { return q < c->base; });
    return **(at - 1);
  }

  void CountPages(char* p, std::size_t block, int delta) {
    Chunk& chunk = ChunkOf(p);
    const std::size_t page = PageSize();
    const std::size_t first = static_cast<std::size_t>(p - chunk.base) / page;
    const std::size_t last = (static_cast<std::size_t>(p - chunk.base) + block - 1) / page;
    for (std::size_t i = first; i <= last; ++i) {
      chunk.live[i] = static_cast<std::uint16_t>(chunk.live[i] + delta);
      if (delta > 0) chunk.resident[i] = true;
    }
  }

  // Runs of pages without a live block go back in one call each.
  void GiveBackLocked() noexcept {
    released_ = 0;
    const std::size_t page = PageSize();
    for (auto& chunk : chunks_) {
      const std::size_t pages = (chunk->carved + page - 1) / page;
      std::size_t i = 0;
      while (i < pages) {
        if (chunk->live[i] != 0 || !chunk->resident[i]) {
          ++i;
          continue;
        }
        std::size_t j = i;
        while (j < pages && chunk->live[j] == 0) chunk->resident[j++] = false;
        (void)::madvise(chunk->base + i * page, (j - i) * page, MADV_DONTNEED);
        i = j;
      }
    }
  }

  std::mutex mu_;
  std::array<std::vector<void*>, kClasses> free_;
  std::vector<std::unique_ptr<Chunk>> chunks_;  // by base address
  std::size_t current_ = 0;                      // the chunk new blocks are carved from
  std::size_t released_ = 0;                     // bytes released since the last give-back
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

void GiveBack() noexcept { TheArena().GiveBack(); }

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
