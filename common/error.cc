/*
 * Stores an error as a chain of immutable shared nodes, outermost message first. Wrapping adds one
 * node in front and shares the rest, so comparing node addresses is enough to recognise an error
 * inside any wrapper.
 */
#include "common/error.h"

namespace common {

struct Error::Node {
  std::string message;
  std::shared_ptr<const Node> cause;
};

Error::Error(std::string message)
    : Error(std::make_shared<const Node>(Node{std::move(message), nullptr})) {}

Error::Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {
  // Each view's constructor builds the next one, so the whole chain of views exists once
  // construction ends.
  if (node_->cause) cause_view_ = std::shared_ptr<const Error>(new Error(node_->cause));
}

Error Error::Wrap(std::string context, const Error& cause) {
  return Error(std::make_shared<const Node>(Node{std::move(context), cause.node_}));
}

const std::string& Error::message() const { return node_->message; }

std::string Error::text() const {
  std::string out = node_->message;
  for (const Node* n = node_->cause.get(); n != nullptr; n = n->cause.get()) {
    out += ": ";
    out += n->message;
  }
  return out;
}

const Error* Error::cause() const { return cause_view_.get(); }

bool Error::Is(const Error& named) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n == named.node_.get()) return true;
  }
  return false;
}

}  // namespace common
