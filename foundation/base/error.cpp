/*
 * Represents an error as a shared, immutable node that points to the node of its cause. Wrapping
 * puts a new node in front and leaves the cause untouched, so many errors can share one chain.
 * Identity is the node's address, which copies of an Error keep.
 */
#include "foundation/base/error.h"

namespace corvalt {

const Error kErrCanceled = Error::New("context canceled");
const Error kErrDeadlineExceeded = Error::New("context deadline exceeded");

Error::Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

std::optional<Error> Error::Cause() const {
  if (!node_->cause) return std::nullopt;
  return Error(node_->cause);
}

Error Error::New(std::string message) { return New(std::move(message), nullptr); }

Error Error::New(std::string message, std::shared_ptr<const ErrorDetail> detail) {
  return Error(std::make_shared<const Node>(Node{std::move(message), nullptr, std::move(detail)}));
}

Error Error::Wrap(const Error& cause, std::string_view context) {
  std::string msg;
  msg.reserve(context.size() + 2 + cause.Message().size());
  msg.append(context).append(": ").append(cause.Message());
  return WrapWithMessage(cause, std::move(msg));
}

Error Error::WrapWithMessage(const Error& cause, std::string message) {
  // The detail stays empty here, because As() follows the chain and finds the cause's own.
  return Error(std::make_shared<const Node>(Node{std::move(message), cause.node_, nullptr}));
}

const std::string& Error::Message() const { return node_->message; }

bool Error::Is(const Error& target) const {
  // The walk starts at this error's own node, so an error Is() itself. Raw pointers suffice, as
  // node_ keeps the whole chain alive.
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

}  // namespace corvalt
