// Run under Valgrind's memcheck (sm2_ct_memcheck.sh): D and k are marked undefined, so memcheck
// reports every conditional jump and every memory address that depends on them. Mode "ct" runs
// the constant-time range check, D·G and the signature on the published example's D and k and
// on edge scalars, and checks the public outputs; it must run without a report. Modes
// "planted-branch" and "planted-index" run a tiny function that branches on, or indexes a
// table by, a secret, and must be reported: they show the check catches both kinds of leak.
// Outside Valgrind the client requests do nothing and the program only checks the values.
#include <valgrind/memcheck.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "crypto/gm/sm2_ct.h"

namespace {

using crypto::gm::ct::Limbs;

void FromHex(const char* hex, uint8_t out[32]) {
  for (size_t i = 0; i < 32; ++i) {
    unsigned v = 0;
    std::sscanf(hex + 2 * i, "%2x", &v);
    out[i] = uint8_t(v);
  }
}

void Secret(uint8_t* p, size_t n) { VALGRIND_MAKE_MEM_UNDEFINED(p, n); }
void Public(void* p, size_t n) { VALGRIND_MAKE_MEM_DEFINED(p, n); }

bool Same(const uint8_t a[32], const char* hex) {
  uint8_t b[32];
  FromHex(hex, b);
  return std::memcmp(a, b, 32) == 0;
}

// The signature example over the recommended curve of GB/T 32918.
constexpr const char* kD = "3945208F7B2144B13F36E38AC6D39F95889393692860B51A42FB81EF4DF7C5B8";
constexpr const char* kX = "09F9DF311E5421A150DD7D161E4BC5C672179FAD1833FC076BB08FF356F35020";
constexpr const char* kY = "CCEA490CE26775A52DC6EA718CC1AA600AED05FBF35E084A6632F6072DA9AD13";
constexpr const char* kE = "F0B43E94BA45ACCAACE692ED534382EB17E6AB5A19CE7B31F4486FDFC0D28640";
constexpr const char* kK = "59276E27D506861A16680F3AD9C02DCCEF3CC1FA3CDBE4CE6D54B80DEAC1BC21";
constexpr const char* kR = "F5A03B0648D2C4630EEAC513E1BB81A15944DA3827D5B74143AC7EACEEE720B3";
constexpr const char* kS = "B1B6AA29DF212FD8763182BC0D421CA1BB9038FD1F7F42D4840B69C485BBC1AA";

int RunConstantTime() {
  int failures = 0;
  uint8_t e_bytes[32];
  FromHex(kE, e_bytes);
  const Limbs e =
      crypto::gm::ct::DigestModOrder({reinterpret_cast<const char*>(e_bytes), sizeof e_bytes});
  // The example, then scalars at the edges of the range (all digits 0, all digits 15...).
  const char* scalars[] = {
      kD,
      "0000000000000000000000000000000000000000000000000000000000000001",
      "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54121",
      "0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F",
  };
  for (const char* hex : scalars) {
    uint8_t d[32], k[32], x[32], y[32], r[32], s[32];
    FromHex(hex, d);
    FromHex(hex == kD ? kK : hex, k);
    Secret(d, sizeof d);
    Secret(k, sizeof k);
    uint64_t in_range = crypto::gm::ct::ScalarInRange(d, /*exclude_n_minus_1=*/true);
    crypto::gm::ct::BaseMultiply(d, x, y);
    uint64_t ok = crypto::gm::ct::SignWithNonce(d, e, k, r, s);
    Public(&in_range, sizeof in_range);
    Public(&ok, sizeof ok);
    Public(x, sizeof x);
    Public(y, sizeof y);
    Public(r, sizeof r);
    Public(s, sizeof s);
    if (in_range == 0 || ok == 0) {
      std::fprintf(stderr, "%s: refused\n", hex);
      ++failures;
    }
    if (hex == kD && !(Same(x, kX) && Same(y, kY) && Same(r, kR) && Same(s, kS))) {
      std::fprintf(stderr, "the published example gives other values\n");
      ++failures;
    }
  }
  return failures == 0 ? 0 : 1;
}

// Deliberate leaks, kept out of line so that the compiler cannot fold them away.
[[gnu::noinline]] int PlantedBranch(const uint8_t* secret) {
  if (secret[0] & 1) {
    std::puts("odd");
    return 3;
  }
  return 5;
}

[[gnu::noinline]] int PlantedIndex(const uint8_t* secret) {
  static volatile uint8_t table[16] = {};
  return table[secret[0] & 15];
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "ct") return RunConstantTime();
  if (mode == "planted-branch" || mode == "planted-index") {
    uint8_t secret[1] = {0x5a};
    Secret(secret, sizeof secret);
    int v = mode == "planted-branch" ? PlantedBranch(secret) : PlantedIndex(secret);
    Public(&v, sizeof v);
    std::printf("%d\n", v);
    return 0;
  }
  std::fprintf(stderr, "usage: %s ct|planted-branch|planted-index\n", argv[0]);
  return 2;
}
