// Test support: searches this process's own readable, writable memory (heap, stacks,
// anonymous and library data mappings, freed blocks included) for secret byte strings,
// through /proc/self/mem over the regions of /proc/self/maps. Needles are kept masked,
// so the scanner's own copies never match. A freed block has its first bytes overwritten
// by the allocator's list links (16 bytes, 32 in the larger bins), so a secret is also
// sought without its first 16 and 32 bytes. Linux only; not thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/secret.h"

namespace common::testing {

class MaskedNeedle {
 public:
  // `label` names the needle in findings; `secret` is copied masked and may then be wiped.
  MaskedNeedle(std::string label, std::string_view secret);
  const std::string& label() const { return label_; }
  std::size_t size() const { return masked_.size(); }
  // True when `at` holds the needle's bytes.
  bool MatchesAt(const unsigned char* at) const;
  unsigned char first() const;

 private:
  std::string label_;
  Secret masked_;
};

struct Finding {
  std::string label;
  std::string region;  // the /proc/self/maps line of the region holding it
};

// Every place where a needle occurs, at most a few per needle (and at most 64 needles).
std::vector<Finding> FindInOwnMemory(const std::vector<MaskedNeedle>& needles);

// The needles that find `secret`, or what is left of it in a freed block: the whole
// secret, and its tails after 16 and 32 bytes while at least 8 bytes remain.
void AddNeedles(std::vector<MaskedNeedle>& needles, const std::string& label,
                std::string_view secret);

}  // namespace common::testing
