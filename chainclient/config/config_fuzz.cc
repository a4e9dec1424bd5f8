// Fuzz target of the client configuration reader: every input is an sdk.yaml text. A text that
// reads must also format as a record.
#include <cstddef>
#include <cstdint>
#include <string>

#include "chainclient/config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string yaml(reinterpret_cast<const char*>(data), size);
  auto cfg = chainclient::ParseCommConfig(yaml);
  if (cfg) (void)chainclient::FormatCommConfig(*cfg);
  return 0;
}
