// The one failure that is raised instead of returned: a node reply that lacks a
// part that must be there. Only the HTTP recovery layer catches it and answers
// 500; everything else reports errors as values.
#pragma once

#include <stdexcept>
#include <string>

namespace common {

class InternalFailure : public std::runtime_error {
 public:
  explicit InternalFailure(const std::string& what) : std::runtime_error(what) {}
};

}  // namespace common
