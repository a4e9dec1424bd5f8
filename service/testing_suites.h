// Test helper: the two crypto suites as test parameters, for suites of route tests that run
// once per suite. Header-only, for test binaries.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "crypto/crypto_client.h"

namespace service::testing {

struct SuiteParam {
  const char* name;
  crypto::Suite suite;
  const char* config_crypto;  // the configuration's crypto value that selects the suite
};

inline auto BothSuites() {
  return ::testing::Values(SuiteParam{"xchain", crypto::Suite::kXchain, "xchain"},
                           SuiteParam{"gm", crypto::Suite::kGm, "gm"});
}

inline std::string SuiteName(const ::testing::TestParamInfo<SuiteParam>& info) {
  return info.param.name;
}

}  // namespace service::testing
