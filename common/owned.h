// The one owning-pointer shape for objects of C libraries (OpenSSL's): a unique_ptr
// whose deleter calls the library's own free function, named once where the type is
// declared. Needs no library header; each user names its types and free functions.
#pragma once

#include <memory>

namespace common {

template <auto Free>
struct FreeWith {
  template <typename T>
  void operator()(T* p) const noexcept {
    Free(p);
  }
};

// Owned<BIGNUM, BN_clear_free> owns a BIGNUM and clears and frees it when released.
template <typename T, auto Free>
using Owned = std::unique_ptr<T, FreeWith<Free>>;

}  // namespace common
