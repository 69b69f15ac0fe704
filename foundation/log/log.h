// Structured logging shared by both programs. An entry is a fixed message plus typed fields in
// the order given; each logger has outputs, and each output is an encoder (console line or JSON
// line), a sink (standard output, a rotating file, memory) and an adjustable level of its own.
// Loggers are values: copies, named children and children carrying fields all share the
// outputs. Every entry reaches each output as one whole line in one write.
//
//   log::Logger logger = ...;
//   logger.Info("Server started", log::Int("port", port));
//   auto debugger = logger.Named("debugger");
//   debugger.Warn("Session ended", log::Err(err), log::Duration("elapsed", elapsed));
#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "foundation/base/duration.h"
#include "foundation/base/error.h"

namespace corvalt::log {

using SystemTime = std::chrono::system_clock::time_point;

enum class Level : int8_t {
  kDebug = -1,
  kInfo = 0,
  kWarn,
  kError,
  kDPanic,  // logged like error; this system never panics on it
  kPanic,   // logged, outputs flushed, then the process aborts
  kFatal,   // logged, outputs flushed, then the process exits with status 1
};

// "debug", "info", "warn", "error", "dpanic", "panic", "fatal".
std::string_view LevelName(Level level);
// "DEBUG", "INFO", ...
std::string_view LevelCapitalName(Level level);
// The level of an exact lower-case name as LevelName writes it.
std::optional<Level> LevelFromName(std::string_view name);

// A level shared by everyone holding a copy; read on every entry, changed at run time.
class AtomicLevel {
 public:
  explicit AtomicLevel(Level level = Level::kInfo)
      : level_(std::make_shared<std::atomic<Level>>(level)) {}
  Level Get() const { return level_->load(std::memory_order_relaxed); }
  void Set(Level level) { level_->store(level, std::memory_order_relaxed); }
  bool Enabled(Level level) const { return level >= Get(); }

 private:
  std::shared_ptr<std::atomic<Level>> level_;
};

// A value that is already JSON text (embedded compacted).
struct RawJson {
  std::string text;
};

class Field {
 public:
  using Value = std::variant<std::string, int64_t, uint64_t, double, bool, ::corvalt::Duration,
                             RawJson, std::vector<std::string>>;
  Field(std::string key, Value value) : key_(std::move(key)), value_(std::move(value)) {}
  const std::string& key() const { return key_; }
  const Value& value() const { return value_; }

 private:
  std::string key_;
  Value value_;
};

inline Field String(std::string key, std::string value) {
  return {std::move(key), std::move(value)};
}
inline Field String(std::string key, std::string_view value) {
  return {std::move(key), std::string(value)};
}
inline Field String(std::string key, const char* value) {
  return {std::move(key), std::string(value)};
}
inline Field Int(std::string key, int64_t value) { return {std::move(key), value}; }
inline Field Uint(std::string key, uint64_t value) { return {std::move(key), value}; }
// NaN and infinities are written as the strings "NaN", "+Inf" and "-Inf".
inline Field Float(std::string key, double value) { return {std::move(key), value}; }
inline Field Bool(std::string key, bool value) { return {std::move(key), value}; }
// A span of time, written as seconds with a fraction.
inline Field Duration(std::string key, ::corvalt::Duration value) {
  return {std::move(key), value};
}
template <typename Rep, typename Period>
Field Duration(std::string key, std::chrono::duration<Rep, Period> value) {
  return {std::move(key), std::chrono::duration_cast<::corvalt::Duration>(value)};
}
// The error's message under the key "error".
inline Field Err(const Error& err) { return {"error", err.Message()}; }
inline Field NamedErr(std::string key, const Error& err) { return {std::move(key), err.Message()}; }
// JSON text embedded as it is (compacted); text that is not valid JSON is written as a string.
inline Field Raw(std::string key, std::string json) {
  return {std::move(key), RawJson{std::move(json)}};
}
inline Field Strings(std::string key, std::vector<std::string> values) {
  return {std::move(key), std::move(values)};
}
// A parsed JSON value, written Go-style (see json::Writer::Value).
Field Json(std::string key, const nlohmann::json& value);

// The place of a logging call. std::source_location needs a compiler builtin that clang before 15
// lacks with libstdc++ (the header then declares nothing), while the file and line builtins
// below work in GCC and clang alike, as default arguments evaluated at the caller.
class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          unsigned line = __builtin_LINE()) noexcept {
    SourceLocation where;
    where.file_ = file;
    where.line_ = line;
    return where;
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr unsigned line() const noexcept { return line_; }

 private:
  const char* file_ = "";
  unsigned line_ = 0;
};

// The message of an entry together with the place of the logging call. Converts implicitly from
// anything that is a string view, so the caller's position is captured without macros.
class Message {
 public:
  template <typename T>
  requires std::convertible_to<const T&, std::string_view> Message(
      const T& text,  // NOLINT(google-explicit-constructor)
      SourceLocation where = SourceLocation::current())
      : text_(text), where_(where) {}
  std::string_view text() const { return text_; }
  const SourceLocation& where() const { return where_; }

 private:
  std::string_view text_;
  SourceLocation where_;
};

struct Entry {
  Level level = Level::kInfo;
  SystemTime time;
  std::string_view logger_name;
  SourceLocation caller;
  std::string_view message;
  std::string_view stack;  // empty when none was captured
};

// Text in an entry (the message, string values, list items, keys, raw JSON) longer than this is
// cut when the entry is encoded: many values come from outside (names, headers, replies, child
// output), and one of any size must neither flood the console nor push the entry past what a log
// file takes. The cut keeps the first bytes up to a UTF-8 boundary and says so:
// "<first 8192 bytes>…(cut, <original size> bytes)". Raw JSON that is cut becomes such a string.
// 8 KiB keeps whole what is bounded to that size on purpose already (ffmpeg's error output).
inline constexpr size_t kMaxValueBytes = 8192;

// "<last folder>/<file>:<line>" of a source position ("app/app.cpp:12").
std::string ShortCaller(const SourceLocation& where);

// Turns an entry into one line (with its line ending).
class Encoder {
 public:
  virtual ~Encoder() = default;
  // `context` are the fields carried by the logger (With), `fields` those of the call.
  virtual void Encode(const Entry& entry, std::span<const Field> context,
                      std::span<const Field> fields, std::string& out) const = 0;
};

enum class TimeLayout {
  kIso8601Millis,  // 2026-12-13T19:31:47.123+0100, "Z" for UTC
  kRfc3339,        // 2026-12-13T19:31:47+01:00, "Z" for UTC
};
// The offset from UTC of the local zone at a moment; injectable for tests.
using ZoneOffsetFn = std::function<std::chrono::seconds(SystemTime)>;
std::chrono::seconds LocalZoneOffset(SystemTime t);
std::string FormatTime(SystemTime t, TimeLayout layout, const ZoneOffsetFn& zone_offset = {});

struct ConsoleEncoderOptions {
  TimeLayout time_layout = TimeLayout::kIso8601Millis;
  bool color = true;         // ANSI colours on the level
  ZoneOffsetFn zone_offset;  // default: the local zone
};
// Tab-separated: time, level in capitals, logger name (when named), message, fields as one JSON
// object with ", " and ": " (when any), then the stack trace on the following lines.
std::shared_ptr<const Encoder> NewConsoleEncoder(ConsoleEncoderOptions options = {});

struct JsonEncoderOptions {
  TimeLayout time_layout = TimeLayout::kIso8601Millis;
  bool caller = true;
  ZoneOffsetFn zone_offset;
};
// One compact JSON object: level, ts, logger?, caller?, msg, fields..., stacktrace?.
std::shared_ptr<const Encoder> NewJsonEncoder(JsonEncoderOptions options = {});

// Where lines go. Write receives one whole line and must write it in one piece.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual Status Write(std::string_view line) = 0;
  virtual Status Sync() = 0;
};

// The process's standard streams, shared by every logger and serialised by one lock each.
std::shared_ptr<Sink> StdoutSink();
std::shared_ptr<Sink> StderrSink();

// Keeps lines in memory; for tests of components that log.
class MemorySink final : public Sink {
 public:
  Status Write(std::string_view line) override;
  Status Sync() override { return Ok(); }
  std::string Text() const;
  std::vector<std::string> Lines() const;  // without line endings

 private:
  mutable std::mutex mu_;
  std::string text_;
};

struct Output {
  std::shared_ptr<const Encoder> encoder;
  std::shared_ptr<Sink> sink;
  AtomicLevel level;
};

struct LoggerOptions {
  std::vector<Output> outputs;
  // Entries at or above this level carry the stack trace of the logging call.
  std::optional<Level> stacktrace_from;
  // Time of entries; default the system clock.
  std::function<SystemTime()> clock;
  // Where failed writes are reported; default standard error.
  std::shared_ptr<Sink> error_output;
};

class Logger {
 public:
  // A logger without outputs: everything is discarded.
  Logger();
  explicit Logger(LoggerOptions options);

  // A child whose name is this one's plus "." plus `name` (or `name` alone at the root).
  Logger Named(std::string_view name) const;
  // A child that adds `fields` to every entry, after the ones this logger already carries.
  Logger With(std::vector<Field> fields) const;

  const std::string& Name() const { return name_; }
  // True when some output takes entries of this level.
  bool Enabled(Level level) const;

  void Log(Level level, Message message, std::span<const Field> fields) const;

#define CORVALT_LOG_LEVEL_METHODS(Method, level)                             \
  template <typename... Fs>                                                  \
  requires(std::same_as<std::remove_cvref_t<Fs>, Field> && ...) void Method( \
      Message message, Fs&&... fields) const {                               \
    LogFields(level, message, std::forward<Fs>(fields)...);                  \
  }                                                                          \
  void Method(Message message, std::span<const Field> fields) const { Log(level, message, fields); }
  CORVALT_LOG_LEVEL_METHODS(Debug, Level::kDebug)
  CORVALT_LOG_LEVEL_METHODS(Info, Level::kInfo)
  CORVALT_LOG_LEVEL_METHODS(Warn, Level::kWarn)
  CORVALT_LOG_LEVEL_METHODS(Error, Level::kError)
  CORVALT_LOG_LEVEL_METHODS(DPanic, Level::kDPanic)
#undef CORVALT_LOG_LEVEL_METHODS

  // Writes the entry, flushes every output and aborts the process.
  template <typename... Fs>
  requires(std::same_as<std::remove_cvref_t<Fs>, Field>&&...)
      [[noreturn]] void Panic(Message message, Fs&&... fields) const {
    LogFields(Level::kPanic, message, std::forward<Fs>(fields)...);
    Terminate(Level::kPanic);
  }
  // Writes the entry, flushes every output and exits the process with status 1.
  template <typename... Fs>
  requires(std::same_as<std::remove_cvref_t<Fs>, Field>&&...)
      [[noreturn]] void Fatal(Message message, Fs&&... fields) const {
    LogFields(Level::kFatal, message, std::forward<Fs>(fields)...);
    Terminate(Level::kFatal);
  }

  // Flushes every output.
  Status Sync() const;

 private:
  struct Core;

  template <typename... Fs>
  void LogFields(Level level, const Message& message, Fs&&... fields) const {
    if (!Enabled(level)) return;
    if constexpr (sizeof...(Fs) == 0) {
      Log(level, message, {});
    } else {
      const Field list[] = {std::forward<Fs>(fields)...};
      Log(level, message, list);
    }
  }
  [[noreturn]] void Terminate(Level level) const;

  std::shared_ptr<const Core> core_;
  std::string name_;
  std::shared_ptr<const std::vector<Field>> context_;
};

}  // namespace corvalt::log
