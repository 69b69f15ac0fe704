// The client's execution mode: which backends run the platform's executions on this machine and
// whether the client's own modules run at all.
#pragma once

#include <string_view>

#include "foundation/base/error.h"

namespace corvalt::client::mode {

class Mode {
 public:
  enum class Value { kJava, kGo, kBoth };
  static constexpr Value kJava = Value::kJava;
  static constexpr Value kGo = Value::kGo;
  static constexpr Value kBoth = Value::kBoth;

  constexpr Mode() = default;             // "java", the configuration's default
  constexpr Mode(Value v) : value_(v) {}  // NOLINT(google-explicit-constructor)

  // "java", "go" or "both".
  std::string_view String() const;
  Value value() const { return value_; }

  // Mode "java": none of the client's modules run; the Java-mode runner takes over after the
  // common start steps.
  bool JavaOnlyMode() const { return value_ == kJava; }
  // Modes "go" and "both": the client's own modules run (every module's enablement asks this).
  bool StarterOwnsCommon() const { return value_ == kGo || value_ == kBoth; }
  // Mode "both": the Java test engine is a second execution backend beside corvalt-agent, and
  // the Windows desktop drivers run.
  bool RoutesJava() const { return value_ == kBoth; }

  friend bool operator==(Mode a, Mode b) { return a.value_ == b.value_; }

 private:
  Value value_ = kJava;
};

// Trims surrounding white space and lower-cases; exactly "java", "go" or "both" is accepted.
// Anything else: "invalid execution mode %q (want java, go, or both)" quoting the raw text.
Result<Mode> Parse(std::string_view raw);

}  // namespace corvalt::client::mode
