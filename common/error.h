// Error values shared by every subsystem.
// An Error is a fixed message plus an optional wrapped cause; its full text is
// "message: cause text". Copies share identity, so a named shared error (a
// function-local or inline constant) can be recognised anywhere with Is().
// Errors are immutable and safe to share between threads.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace common {

class [[nodiscard]] Error {
 public:
  explicit Error(std::string message);
  // A new error whose text is `context`, ": " and the cause's full text.
  static Error Wrap(std::string context, const Error& cause);

  // The error's own message, without its cause.
  const std::string& message() const;
  // The full text: message, then ": " and the cause's full text for each cause.
  std::string text() const;
  // The wrapped cause, or nullptr.
  const Error* cause() const;

  // True when this error or one of its causes is `named` (same identity, not same text).
  bool Is(const Error& named) const;
  // Identity comparison: true only for copies of one error.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node);
  std::shared_ptr<const Node> node_;
  // Lazily-built view of the cause, kept so cause() can hand out a pointer.
  std::shared_ptr<const Error> cause_view_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(const Error& e) { return std::unexpected(e); }
inline std::unexpected<Error> Fail(std::string context, const Error& cause) {
  return std::unexpected(Error::Wrap(std::move(context), cause));
}

}  // namespace common
