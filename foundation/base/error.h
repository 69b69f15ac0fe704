// Error values and Result<T>: errors are values that carry a lower-case context and the cause
// they wrap ("load config: missing data dir"). Fixed conditions are declared once as named error
// values and recognised by identity through Is(), however deeply they were wrapped.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace corvalt {

// Extra data that an error may carry (an HTTP status, an RPC code). Found with Error::As<T>().
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  // A new error value with its own identity. Declare named errors once, e.g.
  //   inline const Error kErrAgentDeleted = Error::New("agent deleted on webapp");
  static Error New(std::string message);
  static Error New(std::string message, std::shared_ptr<const ErrorDetail> detail);

  // "context: cause", keeping the cause for Is() and As().
  static Error Wrap(const Error& cause, std::string_view context);
  // A message of the caller's own wording that still keeps the cause (for formats where the
  // cause is not at the end, or printed with %v).
  static Error WrapWithMessage(const Error& cause, std::string message);

  const std::string& Message() const;
  const std::string& what() const { return Message(); }

  // True when this error or any error it wraps is `target` (identity, not text).
  bool Is(const Error& target) const;

  // The first detail of type T along the chain, or nullptr.
  template <typename T>
  const T* As() const {
    for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
      if (auto* d = dynamic_cast<const T*>(n->detail.get())) return d;
    }
    return nullptr;
  }

  // The wrapped cause, if any.
  std::optional<Error> Cause() const;

  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Node> cause;
    std::shared_ptr<const ErrorDetail> detail;
  };
  explicit Error(std::shared_ptr<const Node> node);
  std::shared_ptr<const Node> node_;
};

template <typename T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> Fail(Error e) { return tl::unexpected<Error>(std::move(e)); }

// A new error from a fmt format string (no wrapped cause).
template <typename... Args>
tl::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return Fail(Error::New(fmt::format(f, std::forward<Args>(args)...)));
}

inline Status Ok() { return {}; }

// Errors shared by every blocking call that takes a Context.
extern const Error kErrCanceled;          // "context canceled"
extern const Error kErrDeadlineExceeded;  // "context deadline exceeded"

}  // namespace corvalt

template <>
struct fmt::formatter<corvalt::Error> : fmt::formatter<std::string_view> {
  auto format(const corvalt::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
