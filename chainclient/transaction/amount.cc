/*
 * Does exact signed arithmetic on two representations, a 128-bit integer for small magnitudes and
 * an OpenSSL number for the rest. Sums and differences try the small form first; otherwise both
 * operands are lifted with ToBig, computed there, and the result goes through FromBig, which
 * returns it to the small form when it fits. Sign, comparison and encoding can therefore pick
 * their path from big_ alone. Failed OpenSSL allocations surface as std::bad_alloc.
 */
#include "chainclient/transaction/amount.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <new>
#include <utility>

#include "common/owned.h"
#include "common/uint128.h"

namespace chainclient {

namespace {

using BnPtr = common::Owned<BIGNUM, BN_free>;
__extension__ typedef __int128 Int128;
using common::Uint128;

// Magnitudes below this are held in the 128-bit form.
constexpr Uint128 kSmallLimit = Uint128{1} << 126;
// Decimal texts of up to 37 significant digits are below 10^37 < 2^126.
constexpr size_t kSmallDigits = 37;

// Allocation failure is the one thing OpenSSL can report for these
// operations; like any other allocation failure it is not recoverable here.
BIGNUM* Check(BIGNUM* bn) {
  if (bn == nullptr) throw std::bad_alloc();
  return bn;
}

void Check(int ok) {
  if (ok != 1) throw std::bad_alloc();
}

// Negating in unsigned arithmetic stays defined even for the lowest Int128, where a signed minus
// would overflow. For -5 it computes 0 - (2^128 - 5), which wraps to 5.
Uint128 MagnitudeOf(Int128 v) { return v < 0 ? Uint128{0} - Uint128(v) : Uint128(v); }

bool FitsSmall(Int128 v) { return MagnitudeOf(v) < kSmallLimit; }

}  // namespace

struct Amount::Impl {
  BnPtr bn;
};

Amount::Amount() = default;

Amount::Amount(int64_t value) : small_(value) {}

Amount::Amount(std::unique_ptr<Impl> big) : big_(std::move(big)) {}

// A big number whose magnitude has fallen below 2^126 becomes the small form.
Amount Amount::FromBig(std::unique_ptr<Impl> big) {
  const BIGNUM* bn = big->bn.get();
  if (BN_num_bits(bn) > 126) return Amount(std::move(big));
  char bytes[16] = {};
  const int n = BN_num_bytes(bn);
  // Right-aligned, so the untouched leading bytes are zeros: 300 takes two bytes and lands at
  // offsets 14 and 15. At most 126 bits means at most 16 bytes, so the offset cannot be negative.
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(bytes) + (16 - n));
  const Uint128 m = *common::FromBigEndian(std::string_view(bytes, sizeof bytes));
  Amount out;
  out.small_ = BN_is_negative(bn) ? -Int128(m) : Int128(m);
  return out;
}

std::unique_ptr<Amount::Impl> Amount::ToBig() const {
  // The duplicate belongs to the caller, who may compute into it without touching this value.
  if (big_) return std::make_unique<Impl>(Impl{BnPtr(Check(BN_dup(big_->bn.get())))});
  const std::string bytes = common::MinimalBigEndian(MagnitudeOf(small_));
  BnPtr bn(Check(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()),
                           static_cast<int>(bytes.size()), nullptr)));
  BN_set_negative(bn.get(), small_ < 0 ? 1 : 0);
  return std::make_unique<Impl>(Impl{std::move(bn)});
}

Amount::Amount(const Amount& other)
    : small_(other.small_), big_(other.big_ ? other.ToBig() : nullptr) {}

Amount& Amount::operator=(const Amount& other) {
  if (this != &other) {
    small_ = other.small_;
    big_ = other.big_ ? other.ToBig() : nullptr;
  }
  return *this;
}

// A moved-from Amount stays usable: it is zero afterwards.
Amount::Amount(Amount&& other) noexcept : small_(other.small_), big_(std::move(other.big_)) {
  other.small_ = 0;
}

Amount& Amount::operator=(Amount&& other) noexcept {
  if (this != &other) {
    // Unlike the move constructor, this hands the old value to `other`. Both members must be
    // swapped, or value and form would no longer match.
    std::swap(small_, other.small_);
    std::swap(big_, other.big_);
  }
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
  // For a text such as "000" the search returns npos; the min turns that into the text's size, so
  // `significant` becomes empty instead of substr throwing.
  const std::string_view significant = text.substr(std::min(text.find_first_not_of('0'), text.size()));
  if (significant.size() <= kSmallDigits) {
    const Int128 v = significant.empty() ? 0 : Int128(*common::ParseDecimalDigits(significant));
    Amount out;
    out.small_ = negative ? -v : v;
    return out;
  }
  // BN_dec2bn needs a terminated string and would itself accept a '-'; the
  // sign has been taken off above so only digits reach it.
  const std::string digits(significant);
  BIGNUM* raw = nullptr;
  if (BN_dec2bn(&raw, digits.c_str()) != static_cast<int>(digits.size())) {
    BN_free(raw);
    return std::nullopt;
  }
  BnPtr bn(raw);
  BN_set_negative(bn.get(), negative ? 1 : 0);
  // A 38-digit text can still lie below 2^126 (about 8.5 * 10^37), so FromBig has to decide the
  // form.
  return FromBig(std::make_unique<Impl>(Impl{std::move(bn)}));
}

Amount Amount::FromMagnitudeBytes(std::string_view bytes) {
  // Stripping the padding first lets a long encoding of a small number take the 128-bit path.
  const size_t first = std::min(bytes.find_first_not_of('\0'), bytes.size());
  bytes.remove_prefix(first);
  if (auto m = common::FromBigEndian(bytes); m && *m < kSmallLimit) {
    Amount out;
    out.small_ = Int128(*m);
    return out;
  }
  BnPtr bn(Check(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()),
                           static_cast<int>(bytes.size()), nullptr)));
  return FromBig(std::make_unique<Impl>(Impl{std::move(bn)}));
}

std::string Amount::ToDecimal() const {
  if (!big_) return common::DecimalText(MagnitudeOf(small_), small_ < 0);
  char* text = BN_bn2dec(big_->bn.get());
  if (text == nullptr) throw std::bad_alloc();
  std::string out(text);
  OPENSSL_free(text);
  return out;
}

std::string Amount::MagnitudeBytes() const {
  if (!big_) return common::MinimalBigEndian(MagnitudeOf(small_));
  // BN_bn2bin writes the absolute value.
  std::string out(static_cast<size_t>(BN_num_bytes(big_->bn.get())), '\0');
  BN_bn2bin(big_->bn.get(), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

int Amount::Sign() const {
  if (!big_) return small_ < 0 ? -1 : (small_ > 0 ? 1 : 0);
  return BN_is_negative(big_->bn.get()) ? -1 : 1;  // a big value is never zero
}

Amount Amount::operator+(const Amount& other) const {
  Amount out = *this;
  out += other;
  return out;
}

Amount Amount::operator-(const Amount& other) const {
  Amount out = *this;
  out -= other;
  return out;
}

Amount& Amount::operator+=(const Amount& other) {
  // Two magnitudes below 2^126 add up to less than 2^127, so the sum cannot overflow before
  // FitsSmall judges it. (2^126 - 1) + 1 is computed here, fails the test and takes the big path.
  if (!big_ && !other.big_ && FitsSmall(small_ + other.small_)) {
    small_ += other.small_;
    return *this;
  }
  auto a = ToBig();
  // A separate number even when `other` is this object, so x += x works.
  auto b = other.ToBig();
  Check(BN_add(a->bn.get(), a->bn.get(), b->bn.get()));
  *this = FromBig(std::move(a));
  return *this;
}

Amount& Amount::operator-=(const Amount& other) {
  if (!big_ && !other.big_ && FitsSmall(small_ - other.small_)) {
    small_ -= other.small_;
    return *this;
  }
  auto a = ToBig();
  auto b = other.ToBig();
  Check(BN_sub(a->bn.get(), a->bn.get(), b->bn.get()));
  *this = FromBig(std::move(a));
  return *this;
}

bool operator==(const Amount& a, const Amount& b) { return (a <=> b) == 0; }

std::strong_ordering operator<=>(const Amount& a, const Amount& b) {
  if (!a.big_ && !b.big_) return a.small_ <=> b.small_;
  // A small operand is lifted so that one signed comparison serves mixed forms. The temporaries
  // live until the end of the full expression, which keeps both raw pointers valid during the
  // call.
  const int c = BN_cmp(a.ToBig()->bn.get(), b.ToBig()->bn.get());
  if (c < 0) return std::strong_ordering::less;
  if (c > 0) return std::strong_ordering::greater;
  return std::strong_ordering::equal;
}

}  // namespace chainclient
