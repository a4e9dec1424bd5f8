/*
 * ERR_get_error removes the oldest entry, so ERR_clear_error after formatting drops only the later
 * ones.
 */
#include "crypto/openssl_error.h"

#include <openssl/err.h>

namespace crypto::internal {

std::string OpenSslError(const char* fallback) {
  unsigned long code = ERR_get_error();
  if (code == 0) return fallback;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

}  // namespace crypto::internal
