#include "chainclient/transaction/amount.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>

#include <new>
#include <utility>

#include "common/owned.h"

namespace chainclient {

namespace {

using BnPtr = common::Owned<BIGNUM, BN_free>;

// Allocation failure is the one thing OpenSSL can report for these
// operations; like any other allocation failure it is not recoverable here.
BIGNUM* Check(BIGNUM* bn) {
  if (bn == nullptr) throw std::bad_alloc();
  return bn;
}

void Check(int ok) {
  if (ok != 1) throw std::bad_alloc();
}

}  // namespace

struct Amount::Impl {
  BnPtr bn;
};

Amount::Amount() : impl_(std::make_unique<Impl>(Impl{BnPtr(Check(BN_new()))})) {}

Amount::Amount(int64_t value) : Amount() {
  // The magnitude of INT64_MIN does not fit in int64_t; uint64_t holds it.
  const uint64_t magnitude =
      value < 0 ? ~static_cast<uint64_t>(value) + 1 : static_cast<uint64_t>(value);
  Check(BN_set_word(impl_->bn.get(), magnitude));
  BN_set_negative(impl_->bn.get(), value < 0 ? 1 : 0);
}

Amount::Amount(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Amount::Amount(const Amount& other)
    : impl_(std::make_unique<Impl>(Impl{BnPtr(Check(BN_dup(other.impl_->bn.get())))})) {}

Amount& Amount::operator=(const Amount& other) {
  if (this != &other) Check(BN_copy(impl_->bn.get(), other.impl_->bn.get()));
  return *this;
}

// A moved-from Amount must stay usable (it is zero afterwards), so moves swap
// with a fresh zero instead of leaving a null implementation behind.
Amount::Amount(Amount&& other) noexcept : impl_(std::move(other.impl_)) {
  other.impl_ = std::make_unique<Impl>(Impl{BnPtr(BN_new())});
}

Amount& Amount::operator=(Amount&& other) noexcept {
  if (this != &other) std::swap(impl_, other.impl_);
  return *this;
}

Amount::~Amount() = default;

std::optional<Amount> Amount::Parse(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // BN_dec2bn needs a terminated string and would itself accept a '-'; the
  // sign has been taken off above so only digits reach it.
  const std::string digits(text);
  BIGNUM* raw = nullptr;
  if (BN_dec2bn(&raw, digits.c_str()) != static_cast<int>(digits.size())) {
    BN_free(raw);
    return std::nullopt;
  }
  BnPtr bn(raw);
  BN_set_negative(bn.get(), negative && !BN_is_zero(bn.get()) ? 1 : 0);
  return Amount(std::make_unique<Impl>(Impl{std::move(bn)}));
}

Amount Amount::FromMagnitudeBytes(std::string_view bytes) {
  BnPtr bn(Check(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()),
                           static_cast<int>(bytes.size()), nullptr)));
  return Amount(std::make_unique<Impl>(Impl{std::move(bn)}));
}

std::string Amount::ToDecimal() const {
  char* text = BN_bn2dec(impl_->bn.get());
  if (text == nullptr) throw std::bad_alloc();
  std::string out(text);
  OPENSSL_free(text);
  return out;
}

std::string Amount::MagnitudeBytes() const {
  // BN_bn2bin writes the absolute value; BN_num_bytes of zero is 0.
  std::string out(static_cast<size_t>(BN_num_bytes(impl_->bn.get())), '\0');
  BN_bn2bin(impl_->bn.get(), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

int Amount::Sign() const {
  if (BN_is_zero(impl_->bn.get())) return 0;
  return BN_is_negative(impl_->bn.get()) ? -1 : 1;
}

Amount Amount::operator+(const Amount& other) const {
  Amount out;
  Check(BN_add(out.impl_->bn.get(), impl_->bn.get(), other.impl_->bn.get()));
  return out;
}

Amount Amount::operator-(const Amount& other) const {
  Amount out;
  Check(BN_sub(out.impl_->bn.get(), impl_->bn.get(), other.impl_->bn.get()));
  return out;
}

Amount& Amount::operator+=(const Amount& other) {
  Check(BN_add(impl_->bn.get(), impl_->bn.get(), other.impl_->bn.get()));
  return *this;
}

Amount& Amount::operator-=(const Amount& other) {
  Check(BN_sub(impl_->bn.get(), impl_->bn.get(), other.impl_->bn.get()));
  return *this;
}

bool operator==(const Amount& a, const Amount& b) {
  return BN_cmp(a.impl_->bn.get(), b.impl_->bn.get()) == 0;
}

std::strong_ordering operator<=>(const Amount& a, const Amount& b) {
  const int c = BN_cmp(a.impl_->bn.get(), b.impl_->bn.get());
  if (c < 0) return std::strong_ordering::less;
  if (c > 0) return std::strong_ordering::greater;
  return std::strong_ordering::equal;
}

}  // namespace chainclient
