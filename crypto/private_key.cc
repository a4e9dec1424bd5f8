/*
 * Defines PrivateKey's special members where Impl is complete, as destroying a unique_ptr<Impl>
 * requires.
 */
#include "crypto/private_key_impl.h"

namespace crypto {

PrivateKey::PrivateKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PrivateKey::PrivateKey(PrivateKey&&) noexcept = default;
PrivateKey& PrivateKey::operator=(PrivateKey&&) noexcept = default;
PrivateKey::~PrivateKey() = default;

}  // namespace crypto
