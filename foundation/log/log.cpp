#include "foundation/log/log.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "foundation/json/json.h"
#include "foundation/json/nlohmann.h"

namespace corvalt::log {
namespace {

constexpr std::string_view kLevelNames[] = {"debug",  "info",  "warn", "error",
                                            "dpanic", "panic", "fatal"};
constexpr std::string_view kLevelCapitalNames[] = {"DEBUG",  "INFO",  "WARN", "ERROR",
                                                   "DPANIC", "PANIC", "FATAL"};
// Terminal colours of the levels: debug magenta, info blue, warn yellow, the rest red.
constexpr std::string_view kLevelColored[] = {
    "\x1b[35mDEBUG\x1b[0m",  "\x1b[34mINFO\x1b[0m",  "\x1b[33mWARN\x1b[0m", "\x1b[31mERROR\x1b[0m",
    "\x1b[31mDPANIC\x1b[0m", "\x1b[31mPANIC\x1b[0m", "\x1b[31mFATAL\x1b[0m"};

size_t LevelIndex(Level level) { return static_cast<size_t>(static_cast<int>(level) + 1); }

// `s`, or when it is longer than kMaxValueBytes its first bytes (not splitting a UTF-8 sequence)
// with a mark naming the size, built in `scratch`.
std::string_view Cut(std::string_view s, std::string& scratch) {
  if (s.size() <= kMaxValueBytes) return s;
  size_t keep = kMaxValueBytes;
  // Back off continuation bytes (10xxxxxx) so that the cut never falls inside a character; a
  // sequence is at most four bytes, so three steps suffice for valid text.
  for (int i = 0; i < 3 && keep > 0 && (static_cast<unsigned char>(s[keep]) & 0xC0) == 0x80; ++i) {
    --keep;
  }
  scratch.assign(s.substr(0, keep));
  scratch += fmt::format("\xE2\x80\xA6(cut, {} bytes)", s.size());  // "…"
  return scratch;
}

// Writes one field value; log output never fails on a value, so values JSON cannot hold are
// written as strings.
void WriteFieldValue(json::Writer& w, const Field::Value& value) {
  struct Visitor {
    json::Writer& w;
    std::string scratch;
    void operator()(const std::string& v) { w.String(Cut(v, scratch)); }
    void operator()(int64_t v) { w.Int(v); }
    void operator()(uint64_t v) { w.Uint(v); }
    void operator()(double v) {
      if (std::isnan(v)) {
        w.String("NaN");
      } else if (std::isinf(v)) {
        w.String(v > 0 ? "+Inf" : "-Inf");
      } else {
        w.Float(v);
      }
    }
    void operator()(bool v) { w.Bool(v); }
    void operator()(::corvalt::Duration v) { w.Float(ToSeconds(v)); }
    void operator()(const RawJson& v) {
      if (v.text.size() <= kMaxValueBytes && json::Valid(v.text)) {
        w.Raw(v.text);
      } else {
        w.String(Cut(v.text, scratch));
      }
    }
    void operator()(const std::vector<std::string>& v) {
      w.BeginArray();
      for (const auto& s : v) w.String(Cut(s, scratch));
      w.EndArray();
    }
  };
  std::visit(Visitor{w, {}}, value);
}

bool HasKey(std::span<const Field> fields, const std::string& key) {
  return std::any_of(fields.begin(), fields.end(), [&](const Field& f) { return f.key() == key; });
}

// An entry names each key once: a logger's own field gives way to the call's field of that key.
void WriteFields(json::Writer& w, std::span<const Field> fields,
                 std::span<const Field> overriding = {}) {
  std::string scratch;
  for (const Field& f : fields) {
    if (!overriding.empty() && HasKey(overriding, f.key())) continue;
    w.Key(Cut(f.key(), scratch));
    WriteFieldValue(w, f.value());
  }
}

class ConsoleEncoder final : public Encoder {
 public:
  explicit ConsoleEncoder(ConsoleEncoderOptions options) : options_(std::move(options)) {}

  void Encode(const Entry& entry, std::span<const Field> context, std::span<const Field> fields,
              std::string& out) const override {
    out += FormatTime(entry.time, options_.time_layout, options_.zone_offset);
    out += '\t';
    out += options_.color ? kLevelColored[LevelIndex(entry.level)]
                          : kLevelCapitalNames[LevelIndex(entry.level)];
    if (!entry.logger_name.empty()) {
      out += '\t';
      out += entry.logger_name;
    }
    out += '\t';
    std::string scratch;
    out += Cut(entry.message, scratch);
    if (!context.empty() || !fields.empty()) {
      json::Writer w({.escape_html = false, .spaced = true});
      w.BeginObject();
      WriteFields(w, context, fields);
      WriteFields(w, fields);
      w.EndObject();
      out += '\t';
      out += w.Buffer();
    }
    if (!entry.stack.empty()) {
      out += '\n';
      out += entry.stack;
    }
    out += '\n';
  }

 private:
  ConsoleEncoderOptions options_;
};

class JsonEncoder final : public Encoder {
 public:
  explicit JsonEncoder(JsonEncoderOptions options) : options_(std::move(options)) {}

  void Encode(const Entry& entry, std::span<const Field> context, std::span<const Field> fields,
              std::string& out) const override {
    json::Writer w({.escape_html = false});
    w.BeginObject();
    w.Key("level").String(LevelName(entry.level));
    w.Key("ts").String(FormatTime(entry.time, options_.time_layout, options_.zone_offset));
    if (!entry.logger_name.empty()) w.Key("logger").String(entry.logger_name);
    if (options_.caller) w.Key("caller").String(ShortCaller(entry.caller));
    std::string scratch;
    w.Key("msg").String(Cut(entry.message, scratch));
    WriteFields(w, context, fields);
    WriteFields(w, fields);
    if (!entry.stack.empty()) w.Key("stacktrace").String(entry.stack);
    w.EndObject();
    out += w.Buffer();
    out += '\n';
  }

 private:
  JsonEncoderOptions options_;
};

class StdioSink final : public Sink {
 public:
  explicit StdioSink(FILE* file) : file_(file) {}

  Status Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    if (broken_) return Ok();
    // One fwrite of the whole line and a flush, so the line leaves in one piece and shows at
    // once even when standard output is a pipe read by a supervising process.
    if (std::fwrite(line.data(), 1, line.size(), file_) != line.size() || std::fflush(file_) != 0) {
      return Failed("write console", errno);
    }
    return Ok();
  }

  Status Sync() override {
    std::lock_guard lock(mu_);
    if (broken_) return Ok();
    if (std::fflush(file_) != 0) return Failed("flush console", errno);
    return Ok();
  }

 private:
  // Whoever read the console is gone for good (a pipe into a program that quit): the failure is
  // reported once and the console is left alone from then on, while the other outputs go on.
  Status Failed(std::string_view what, int err) {
    std::clearerr(file_);
    if (err == EPIPE) {
      broken_ = true;
      return Failf("{}: {}; console output stopped", what, std::strerror(err));
    }
    return Failf("{}: {}", what, std::strerror(err));
  }

  std::mutex mu_;
  FILE* file_;
  bool broken_ = false;
};

// The text of a captured stack, one "function\n\tlocation" pair per frame as in other structured
// logs, leaving out the frames of the logger itself. `frames[0]` is the capturing function.
std::string SymbolizeStack(void* const* frames, int n) {
  char** symbols = ::backtrace_symbols(frames, n);
  if (symbols == nullptr) return {};
  std::string out;
  bool in_logger = true;
  for (int i = 1; i < n; ++i) {
    // "module(mangled+0x1f) [0xaddr]" or "module(+0x1f) [0xaddr]".
    std::string_view line = symbols[i];
    std::string_view module = line.substr(0, line.find('('));
    std::string function;
    std::string location(module);
    if (auto open = line.find('('); open != std::string_view::npos) {
      auto close = line.find(')', open);
      std::string_view inner = line.substr(open + 1, close - open - 1);
      auto plus = inner.find('+');
      std::string mangled(inner.substr(0, plus));
      if (plus != std::string_view::npos) location += inner.substr(plus);
      if (!mangled.empty()) {
        int status = 0;
        char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
        function = status == 0 && demangled != nullptr ? demangled : mangled;
        std::free(demangled);
      }
    }
    if (function.empty()) function = "?";
    if (in_logger && function.find("corvalt::log::") != std::string::npos) continue;
    in_logger = false;
    if (!out.empty()) out += '\n';
    out += function;
    out += "\n\t";
    out += location;
  }
  std::free(symbols);
  return out;
}

// The stack of the calling thread. Naming the frames (symbol look-ups and demangling) costs far
// more than walking them, and a program that logs an error again and again mostly does so from
// the same place (a retry loop), so the text is kept per sequence of return addresses, for a
// bounded number of places.
std::string CaptureStack() {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  if (n <= 1) return {};
  std::string key(reinterpret_cast<const char*>(frames + 1), (n - 1) * sizeof(void*));
  static constexpr size_t kMaxPlaces = 64;
  static std::mutex mu;
  static auto* known = new std::unordered_map<std::string, std::string>();
  {
    std::lock_guard lock(mu);
    if (auto it = known->find(key); it != known->end()) return it->second;
  }
  std::string text = SymbolizeStack(frames, n);
  std::lock_guard lock(mu);
  if (known->size() >= kMaxPlaces) known->clear();
  known->emplace(std::move(key), text);
  return text;
}

}  // namespace

std::string_view LevelName(Level level) { return kLevelNames[LevelIndex(level)]; }
std::string_view LevelCapitalName(Level level) { return kLevelCapitalNames[LevelIndex(level)]; }

std::optional<Level> LevelFromName(std::string_view name) {
  for (size_t i = 0; i < std::size(kLevelNames); ++i) {
    if (kLevelNames[i] == name) return static_cast<Level>(static_cast<int>(i) - 1);
  }
  return std::nullopt;
}

Field Json(std::string key, const nlohmann::json& value) {
  json::Writer w({.escape_html = false});
  w.Value(value);
  auto text = w.Finish();
  if (!text) return String(std::move(key), value.dump());
  return Raw(std::move(key), std::move(*text));
}

std::string ShortCaller(const SourceLocation& where) {
  std::string_view file = where.file_name();
  auto slash = file.rfind('/');
  if (slash != std::string_view::npos && slash > 0) {
    auto prev = file.rfind('/', slash - 1);
    if (prev != std::string_view::npos) file = file.substr(prev + 1);
  }
  return fmt::format("{}:{}", file, where.line());
}

std::chrono::seconds LocalZoneOffset(SystemTime t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  if (::localtime_r(&tt, &tm) == nullptr) return std::chrono::seconds(0);
  return std::chrono::seconds(tm.tm_gmtoff);
}

std::string FormatTime(SystemTime t, TimeLayout layout, const ZoneOffsetFn& zone_offset) {
  using namespace std::chrono;
  const seconds offset = zone_offset ? zone_offset(t) : LocalZoneOffset(t);
  const auto local = time_point_cast<milliseconds>(t) + offset;
  const auto day = floor<days>(local);
  const year_month_day ymd(day);
  const hh_mm_ss hms(local - day);
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (layout == TimeLayout::kIso8601Millis) {
    out += fmt::format(".{:03}", hms.subseconds().count());
  }
  if (offset == seconds(0)) {
    out += 'Z';
  } else {
    const auto abs_minutes = std::abs(duration_cast<minutes>(offset).count());
    out += offset < seconds(0) ? '-' : '+';
    if (layout == TimeLayout::kRfc3339) {
      out += fmt::format("{:02}:{:02}", abs_minutes / 60, abs_minutes % 60);
    } else {
      out += fmt::format("{:02}{:02}", abs_minutes / 60, abs_minutes % 60);
    }
  }
  return out;
}

std::shared_ptr<const Encoder> NewConsoleEncoder(ConsoleEncoderOptions options) {
  return std::make_shared<ConsoleEncoder>(std::move(options));
}

std::shared_ptr<const Encoder> NewJsonEncoder(JsonEncoderOptions options) {
  return std::make_shared<JsonEncoder>(std::move(options));
}

std::shared_ptr<Sink> StdoutSink() {
  static const auto sink = std::make_shared<StdioSink>(stdout);
  return sink;
}

std::shared_ptr<Sink> StderrSink() {
  static const auto sink = std::make_shared<StdioSink>(stderr);
  return sink;
}

Status MemorySink::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  text_ += line;
  return Ok();
}

std::string MemorySink::Text() const {
  std::lock_guard lock(mu_);
  return text_;
}

std::vector<std::string> MemorySink::Lines() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text_.size()) {
    size_t end = text_.find('\n', start);
    if (end == std::string::npos) end = text_.size();
    lines.push_back(text_.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

struct Logger::Core {
  std::vector<Output> outputs;
  std::optional<Level> stacktrace_from;
  std::function<SystemTime()> clock;
  std::shared_ptr<Sink> error_output;
};

Logger::Logger() : Logger(LoggerOptions{}) {}

Logger::Logger(LoggerOptions options) : context_(std::make_shared<const std::vector<Field>>()) {
  auto core = std::make_shared<Core>();
  core->outputs = std::move(options.outputs);
  core->stacktrace_from = options.stacktrace_from;
  core->clock =
      options.clock ? std::move(options.clock) : [] { return std::chrono::system_clock::now(); };
  core->error_output = options.error_output ? std::move(options.error_output) : StderrSink();
  core_ = std::move(core);
}

Logger Logger::Named(std::string_view name) const {
  Logger child = *this;
  if (name.empty()) return child;
  child.name_ = name_.empty() ? std::string(name) : name_ + "." + std::string(name);
  return child;
}

Logger Logger::With(std::vector<Field> fields) const {
  Logger child = *this;
  if (fields.empty()) return child;
  auto merged = std::make_shared<std::vector<Field>>(*context_);
  // A key the logger already carries takes the new value in its place, so it is written once.
  for (auto& f : fields) {
    auto same = std::find_if(merged->begin(), merged->end(),
                             [&](const Field& m) { return m.key() == f.key(); });
    if (same != merged->end()) {
      *same = std::move(f);
    } else {
      merged->push_back(std::move(f));
    }
  }
  child.context_ = std::move(merged);
  return child;
}

bool Logger::Enabled(Level level) const {
  for (const Output& out : core_->outputs) {
    if (out.level.Enabled(level)) return true;
  }
  return false;
}

void Logger::Log(Level level, Message message, std::span<const Field> fields) const {
  if (Enabled(level)) {
    std::string stack;
    if (core_->stacktrace_from && level >= *core_->stacktrace_from) stack = CaptureStack();
    const Entry entry{
        .level = level,
        .time = core_->clock(),
        .logger_name = name_,
        .caller = message.where(),
        .message = message.text(),
        .stack = stack,
    };
    // One buffer per thread keeps the common case free of allocations.
    thread_local std::string line;
    for (const Output& out : core_->outputs) {
      if (!out.level.Enabled(level)) continue;
      line.clear();
      out.encoder->Encode(entry, *context_, fields, line);
      if (auto st = out.sink->Write(line); !st) {
        // A failing output never stops the program; say so where someone may see it.
        (void)core_->error_output->Write(
            fmt::format("{} write error: {}\n",
                        FormatTime(entry.time, TimeLayout::kIso8601Millis,
                                   [](SystemTime) { return std::chrono::seconds(0); }),
                        st.error().Message()));
      }
    }
  }
  if (level >= Level::kPanic) Terminate(level);
}

Status Logger::Sync() const {
  Status result = Ok();
  for (const Output& out : core_->outputs) {
    if (auto st = out.sink->Sync(); !st && result) result = st;
  }
  return result;
}

void Logger::Terminate(Level level) const {
  (void)Sync();
  std::fflush(nullptr);
  if (level == Level::kPanic) std::abort();
  // Like an immediate exit elsewhere in the system: no static destructors run while other
  // threads may still be using what they would destroy.
  std::_Exit(1);
}

}  // namespace corvalt::log
