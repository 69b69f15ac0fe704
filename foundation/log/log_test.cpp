/*
 * Runs the logger end to end against sinks held in memory and compares the lines that come out,
 * some of them byte for byte. The fixture builds one logger with a coloured console output and a
 * JSON output, both at a fixed moment in a fixed zone, and keeps handles to the sinks and levels
 * so that a test can read lines back or change a level while the logger is in use. Tests outside
 * the fixture build their own loggers for failing sinks, concurrent use and process exit. Those
 * that end the process or break standard output run in a child process, which reports through its
 * exit status and standard error.
 */
#include "foundation/json/nlohmann.h"
#include "foundation/log/log.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <thread>

namespace corvalt::log {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// 2026-12-13T18:31:47.123Z
const SystemTime kTime = std::chrono::sys_days(std::chrono::year(2026) / 12 / 13) + hours(18) +
                         minutes(31) + seconds(47) + milliseconds(123);

// Ignores the moment it is asked about, so expected times depend neither on the zone of the
// machine running the tests nor on daylight saving.
ZoneOffsetFn FixedZone(seconds offset) {
  return [offset](SystemTime) { return offset; };
}

TEST(FormatTimeTest, LayoutsAndZones) {
  struct Case {
    seconds offset;
    TimeLayout layout;
    std::string want;
  };
  // The offset is added to 18:31:47 UTC and its sign covers hours and minutes together: minus 5:30
  // gives 13:01:47 and is written "-0530". Adding six hours passes midnight, so the date has to
  // move as well. The RFC 3339 layout drops the .123 and puts a colon in the offset.
  const Case cases[] = {
      {seconds(0), TimeLayout::kIso8601Millis, "2026-12-13T18:31:47.123Z"},
      {hours(1), TimeLayout::kIso8601Millis, "2026-12-13T19:31:47.123+0100"},
      {-(hours(5) + minutes(30)), TimeLayout::kIso8601Millis, "2026-12-13T13:01:47.123-0530"},
      {hours(6), TimeLayout::kIso8601Millis, "2026-12-14T00:31:47.123+0600"},  // next day
      {seconds(0), TimeLayout::kRfc3339, "2026-12-13T18:31:47Z"},
      {hours(1), TimeLayout::kRfc3339, "2026-12-13T19:31:47+01:00"},
      {-(hours(9) + minutes(30)), TimeLayout::kRfc3339, "2026-12-13T09:01:47-09:30"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatTime(kTime, c.layout, FixedZone(c.offset)), c.want);
  }
}

TEST(LevelTest, NamesRoundTrip) {
  for (Level l : {Level::kDebug, Level::kInfo, Level::kWarn, Level::kError, Level::kDPanic,
                  Level::kPanic, Level::kFatal}) {
    // LevelFromName returns an optional, and an empty one is unequal to any level, so a name that
    // is not recognised fails here too.
    EXPECT_EQ(LevelFromName(LevelName(l)), l);
  }
  EXPECT_EQ(LevelCapitalName(Level::kDPanic), "DPANIC");
  // The lookup is exact: neither the capital form nor a longer spelling such as "warning" is
  // accepted.
  EXPECT_FALSE(LevelFromName("INFO"));
  EXPECT_FALSE(LevelFromName("warning"));
}

// A logger with one console and one JSON output writing to memory, at a fixed time in a zone one
// hour east of UTC.
class LoggerTest : public ::testing::Test {
 protected:
  // The outputs receive copies of console_level_ and file_level_, and copies of an AtomicLevel
  // share one value. A later Set on the members therefore reaches loggers already made. For the
  // same reason a second call within one test would also change the levels of the first logger.
  Logger Make(Level console_level = Level::kDebug, Level file_level = Level::kDebug,
              std::optional<Level> stacktrace_from = std::nullopt,
              TimeLayout file_time = TimeLayout::kIso8601Millis) {
    console_level_.Set(console_level);
    file_level_.Set(file_level);
    return Logger(LoggerOptions{
        .outputs = {{NewConsoleEncoder({.zone_offset = FixedZone(hours(1))}), console_,
                     console_level_},
                    {NewJsonEncoder({.time_layout = file_time, .zone_offset = FixedZone(hours(1))}),
                     file_, file_level_}},
        .stacktrace_from = stacktrace_from,
        .clock = [] { return kTime; },
        .error_output = errors_,
    });
  }

  // Shared with the logger's outputs, so a test can read what was written while the logger is
  // still alive. GoogleTest builds a new fixture for each test, so the sinks start empty.
  std::shared_ptr<MemorySink> console_ = std::make_shared<MemorySink>();
  std::shared_ptr<MemorySink> file_ = std::make_shared<MemorySink>();
  std::shared_ptr<MemorySink> errors_ = std::make_shared<MemorySink>();
  AtomicLevel console_level_;
  AtomicLevel file_level_;
};

// The expected caller positions depend on the layout of this body. `line` is taken as the line
// right after its own declaration, where Warn is called, and the Info call is expected exactly
// three lines above that. Inserting or removing a line between the two calls makes the comparison
// fail.
TEST_F(LoggerTest, ConsoleAndFileLinesByteForByte) {
  Logger logger = Make();
  logger.Info("Server started");
  Logger child = logger.Named("debugger").Named("session-actions");
  const int line = __LINE__ + 1;
  child.Warn("Step <done>", Int("port", 8080), String("mode", "a&b"));
  EXPECT_EQ(console_->Text(),
            "2026-12-13T19:31:47.123+0100\t\x1b[34mINFO\x1b[0m\tServer started\n"
            "2026-12-13T19:31:47.123+0100\t\x1b[33mWARN\x1b[0m\tdebugger.session-actions\t"
            "Step <done>\t{\"port\": 8080, \"mode\": \"a&b\"}\n");
  EXPECT_EQ(file_->Lines().at(0),
            fmt::format(R"({{"level":"info","ts":"2026-12-13T19:31:47.123+0100",)"
                        R"("caller":"log/log_test.cpp:{}","msg":"Server started"}})",
                        line - 3));
  EXPECT_EQ(file_->Lines().at(1),
            fmt::format(R"({{"level":"warn","ts":"2026-12-13T19:31:47.123+0100",)"
                        R"("logger":"debugger.session-actions","caller":"log/log_test.cpp:{}",)"
                        R"("msg":"Step <done>","port":8080,"mode":"a&b"}})",
                        line));
}

// Only the JSON encoder gets this layout from Make; the console keeps its default.
TEST_F(LoggerTest, Rfc3339FileTimes) {
  Logger logger = Make(Level::kDebug, Level::kDebug, std::nullopt, TimeLayout::kRfc3339);
  logger.Debug("x");
  EXPECT_NE(file_->Text().find(R"("ts":"2026-12-13T19:31:47+01:00")"), std::string::npos);
}

TEST_F(LoggerTest, FieldKinds) {
  Logger logger = Make();
  // The values sit at the edges of their kinds. UINT64_MAX does not fit in int64_t, so it shows
  // that unsigned values keep a path of their own. The durations are converted to seconds: 1500 ms
  // becomes 1.5 and 250 µs becomes 0.00025, without an exponent.
  logger.Info("kinds", String("s", "q\"\n"), Int("i", -7), Uint("u", UINT64_MAX), Float("f", 0.25),
              Float("nan", std::nan("")), Float("inf", -std::numeric_limits<double>::infinity()),
              Bool("b", true), Duration("d", milliseconds(1500)),
              Duration("tiny", std::chrono::microseconds(250)),
              Err(Error::Wrap(Error::New("refused"), "dial")), Raw("raw", "{ \"k\" : [1, 2.50] }"),
              Raw("notjson", "{oops"), Strings("list", {"a", "b"}),
              Json("obj", nlohmann::json::parse(R"({"z":1,"a":[true]})")));
  // Raw JSON loses its spaces but keeps its number text, so 2.50 does not become 2.5. The parsed
  // object comes out as "a" before "z" because nlohmann::json keeps object keys sorted.
  const std::string want_fields =
      R"("s":"q\"\n","i":-7,"u":18446744073709551615,"f":0.25,"nan":"NaN","inf":"-Inf",)"
      R"("b":true,"d":1.5,"tiny":0.00025,"error":"dial: refused","raw":{"k":[1,2.50]},)"
      R"("notjson":"{oops","list":["a","b"],"obj":{"a":[true],"z":1}})";
  const std::string file_line = file_->Lines().at(0);
  // Cuts off the level, time, caller and message, which other tests cover. If the first field were
  // missing, find would return npos and substr would throw, failing the test.
  EXPECT_EQ(file_line.substr(file_line.find(R"("s":)")), want_fields);
  // The console puts spaces after the separators it writes itself, including those of the string
  // list, while embedded JSON stays compact.
  EXPECT_NE(console_->Text().find(
                R"({"s": "q\"\n", "i": -7, "u": 18446744073709551615, "f": 0.25, "nan": "NaN", )"
                R"("inf": "-Inf", "b": true, "d": 1.5, "tiny": 0.00025, "error": "dial: refused", )"
                R"("raw": {"k":[1,2.50]}, "notjson": "{oops", "list": ["a", "b"], )"
                R"("obj": {"a":[true],"z":1}})"),
            std::string::npos)
      << console_->Text();
}

// Text from outside may be of any size: each long value is cut where the entry is encoded, in
// both outputs, so the entry is still written whole and a reader sees that it was cut.
TEST_F(LoggerTest, LongValuesAreCutVisibly) {
  Logger logger = Make();
  const std::string huge(60 << 20, 'n');  // a 60 MiB name
  // "é" (two bytes) straddling the cap: the cut must not split it.
  const std::string accented = std::string(kMaxValueBytes - 1, 'a') + "\xC3\xA9" + "tail";
  // Exactly 8192 bytes, the largest value that is not cut.
  const std::string exact(kMaxValueBytes, 'x');
  const std::string raw = "[" + std::string(kMaxValueBytes, '1') + "]";
  logger.Info(huge, String("name", huge), String("accented", accented), String("exact", exact),
              Strings("list", {huge, "short"}), Raw("raw", raw));
  // The three escaped bytes are the UTF-8 ellipsis, and 60 << 20 is the 62914560 named in the
  // mark. The size given is that of the original text, not of what was removed.
  const std::string cut_huge =
      std::string(kMaxValueBytes, 'n') + "\xE2\x80\xA6(cut, 62914560 bytes)";
  // The two-byte letter takes bytes 8192 and 8193, so keeping 8192 would leave half of it. The cut
  // steps back to 8191 bytes, all of them 'a'.
  const std::string cut_accented = std::string(kMaxValueBytes - 1, 'a') +
                                   fmt::format("\xE2\x80\xA6(cut, {} bytes)", accented.size());
  // The bracket counts towards the cap: "[" and 8191 digits are kept out of 8194 bytes.
  const std::string cut_raw = "[" + std::string(kMaxValueBytes - 1, '1') +
                              fmt::format("\xE2\x80\xA6(cut, {} bytes)", raw.size());

  const std::string file_line = file_->Lines().at(0);
  // Six values reach the line at about 8192 bytes each: message, name, accented, exact, the first
  // list item and raw. That is roughly 49 KB, below the limit of 65536, whereas a single uncut
  // copy of the name would far exceed it.
  EXPECT_LT(file_line.size(), 8 * kMaxValueBytes);
  auto entry = nlohmann::json::parse(file_line);
  EXPECT_EQ(entry["msg"], cut_huge);
  EXPECT_EQ(entry["name"], cut_huge);
  EXPECT_EQ(entry["accented"], cut_accented);
  EXPECT_EQ(entry["exact"], exact);  // at the cap: kept whole
  EXPECT_EQ(entry["list"], nlohmann::json::array({cut_huge, "short"}));
  EXPECT_EQ(entry["raw"], cut_raw);  // no longer JSON once cut: written as a string

  const std::string console = console_->Text();
  EXPECT_LT(console.size(), 8 * kMaxValueBytes);
  // With no logger name, the message stands between the tab after the level and the tab before the
  // fields.
  EXPECT_NE(console.find("\t" + cut_huge + "\t{"), std::string::npos);  // the message
  EXPECT_NE(console.find("\"name\": \"" + cut_huge + "\""), std::string::npos);
  EXPECT_NE(console.find("\"exact\": \"" + exact + "\""), std::string::npos);
}

TEST_F(LoggerTest, FieldListsFromContainers) {
  Logger logger = Make();
  const std::string_view view = "v";
  std::vector<Field> fields = {String("a", view), String("b", std::string("s"))};
  fields.push_back(Int("n", 3));
  // A vector is not a Field, so the constraint on the variadic overload rules it out and the call
  // goes to the one taking a span.
  logger.Info("dynamic", fields);
  EXPECT_TRUE(file_->Lines().at(0).ends_with(R"("msg":"dynamic","a":"v","b":"s","n":3})"))
      << file_->Text();
}

TEST_F(LoggerTest, WithFieldsComeFirstAndStayOnTheChild) {
  Logger root = Make();
  // Named is called after With, so the child must keep the fields it was given before it was
  // renamed.
  Logger child = root.With({String("exec_uuid", "e1")}).Named("runner");
  Logger grandchild = child.With({Int("pid", 42)});
  grandchild.Info("Started", Int("port", 1));
  root.Info("Plain");
  std::vector<std::string> lines = file_->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(R"("logger":"runner")"), std::string::npos);
  EXPECT_NE(lines[0].find(R"("msg":"Started","exec_uuid":"e1","pid":42,"port":1})"),
            std::string::npos);
  // The closing brace right after the message shows that the fields given to the children did not
  // reach the root.
  EXPECT_NE(lines[1].find(R"("msg":"Plain"})"), std::string::npos);
  EXPECT_EQ(lines[1].find("logger"), std::string::npos);
}

// A run's logger carries the execution id, and code that logs with it names the id again: the
// line holds the key once, with the value of the innermost place that gave it.
TEST_F(LoggerTest, AKeyGivenAgainIsWrittenOnceWithItsLatestValue) {
  Logger root = Make(Level::kDebug, Level::kDebug);
  struct Case {
    std::string name;
    Logger logger;
    std::vector<Field> fields;
    std::string file_tail;
    std::string console_tail;
  };
  // Which position survives depends on where the repeat comes from. When the call repeats a
  // logger's key, the logger's field is dropped and the call's stays in its own place, so n comes
  // before executionId. When a child's With repeats its parent's key, the new value takes the
  // parent's place, so executionId stays ahead of n.
  const std::vector<Case> cases = {
      {"call repeats the logger's key", root.With({String("executionId", "-3003"), Int("n", 1)}),
       {String("executionId", "-3003"), Int("m", 2)},
       R"("msg":"m","n":1,"executionId":"-3003","m":2})",
       R"({"n": 1, "executionId": "-3003", "m": 2})"},
      {"call gives another value", root.With({String("executionId", "a")}),
       {String("executionId", "b")},
       R"("msg":"m","executionId":"b"})",
       R"({"executionId": "b"})"},
      {"child repeats its parent's key", root.With({String("executionId", "a"), Int("n", 1)})
                                             .With({String("executionId", "b"), Int("k", 3)}),
       {},
       R"("msg":"m","executionId":"b","n":1,"k":3})",
       R"({"executionId": "b", "n": 1, "k": 3})"},
  };
  for (const auto& c : cases) {
    c.logger.Info("m", c.fields);
    // The sinks keep the lines of earlier cases, so the last line is the one this case wrote.
    const std::string file_line = file_->Lines().back();
    const std::string console_line = console_->Lines().back();
    EXPECT_TRUE(file_line.ends_with(c.file_tail)) << c.name << ": " << file_line;
    EXPECT_TRUE(console_line.ends_with(c.console_tail)) << c.name << ": " << console_line;
  }
}

TEST_F(LoggerTest, EachOutputHasItsOwnAdjustableLevel) {
  Logger logger = Make(Level::kInfo, Level::kDebug);
  logger.Debug("only in file");
  EXPECT_EQ(console_->Text(), "");
  EXPECT_EQ(file_->Lines().size(), 1u);

  // With both outputs at warn no output takes info, so Enabled turns false and the entry is
  // dropped before it reaches a sink.
  console_level_.Set(Level::kWarn);
  file_level_.Set(Level::kWarn);
  EXPECT_FALSE(logger.Enabled(Level::kInfo));
  logger.Info("dropped");
  EXPECT_EQ(file_->Lines().size(), 1u);

  // A level change reaches loggers made before it.
  Logger child = logger.Named("c");
  // The child was made while the file stood at warn. Its debug entry gets through only because the
  // level is read when logging and not copied when the child is made.
  file_level_.Set(Level::kDebug);
  child.Debug("again");
  EXPECT_EQ(file_->Lines().size(), 2u);
  EXPECT_EQ(console_->Text(), "");
}

// A ThreadSanitizer tree takes __SANITIZE_THREAD__ away from every target that links protobuf
// (the library's own layout depends on it) and tells the C++ library with _GLIBCXX_TSAN instead.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(_GLIBCXX_TSAN)
constexpr bool kSanitizedBuild = true;
#else
constexpr bool kSanitizedBuild = false;
#endif

// Two errors from one place carry the same stack; one from elsewhere its own (the text of a
// place's stack is kept, so a logger must not hand one place's stack to another).
[[gnu::noinline]] void LogErrorFromA(const Logger& logger) { logger.Error("a"); }
[[gnu::noinline]] void LogErrorFromB(const Logger& logger) { logger.Error("b"); }

TEST_F(LoggerTest, EachPlaceKeepsItsOwnStack) {
  Logger logger = Make(Level::kDebug, Level::kDebug, Level::kError);
  // Both rounds go through the same two call sites, so the lines come in the order A, B, A, B, and
  // entries two apart must carry equal stacks.
  for (int i = 0; i < 2; ++i) {
    LogErrorFromA(logger);
    LogErrorFromB(logger);
  }
  std::vector<std::string> lines = file_->Lines();
  ASSERT_EQ(lines.size(), 4u);
  std::vector<std::string> stacks;
  for (const auto& line : lines) {
    // A missing key yields the empty string instead of an exception, so the check below reports
    // it.
    stacks.push_back(nlohmann::json::parse(line).value("stacktrace", ""));
    EXPECT_NE(stacks.back(), "");
  }
  EXPECT_EQ(stacks[0], stacks[2]);
  EXPECT_EQ(stacks[1], stacks[3]);
  EXPECT_NE(stacks[0], stacks[1]);
}

TEST_F(LoggerTest, StackTracesFromTheConfiguredLevelUp) {
  Logger logger = Make(Level::kDebug, Level::kDebug, Level::kError);
  logger.Warn("no stack");
  logger.Error("with stack", Int("n", 1));
  std::vector<std::string> lines = file_->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].find("stacktrace"), std::string::npos);
  auto entry = nlohmann::json::parse(lines[1]);
  ASSERT_TRUE(entry.contains("stacktrace"));
  // The trace starts at the test body: the logger's own frames are left out. Not checked in
  // sanitizer builds: their runtime intercepts backtrace() and its frame comes first, so the
  // capture's own (unnamed) frame is the first one kept and the logger's frames follow it. Those
  // builds only run tests; shipped builds have no interceptor.
  const std::string stack = entry["stacktrace"].get<std::string>();
  if (!kSanitizedBuild) {
    EXPECT_EQ(stack.find("corvalt::log::Logger::"), std::string::npos) << stack;
  }
  // This looks at the parsed value. In the file itself the line breaks are escaped, which keeps
  // the entry on one line; the console writes them as real line breaks.
  EXPECT_NE(stack.find("\n\t"), std::string::npos);
  // The stack key is last, after the fields.
  EXPECT_NE(lines[1].find(R"("n":1,"stacktrace":)"), std::string::npos);
  // On the console the stack follows on the lines after the entry.
  const std::string console = console_->Text();
  const std::string error_line_start = "\x1b[31mERROR\x1b[0m\twith stack\t{\"n\": 1}\n";
  auto at = console.find(error_line_start);
  ASSERT_NE(at, std::string::npos) << console;
  EXPECT_GT(console.size(), at + error_line_start.size() + 2);
  // The search starts behind the entry's own line, so only the text of the stack can match.
  EXPECT_NE(console.find("\n\t", at + error_line_start.size()), std::string::npos);
}

class FailingSink final : public Sink {
 public:
  Status Write(std::string_view) override { return Failf("disk full"); }
  Status Sync() override { return Ok(); }
};

// The failing sink comes first in the list, so the good one gets its lines only if the logger
// carries on after an error. Each failed write is reported, hence two equal lines for two entries.
// They carry the time of the injected clock, in UTC.
TEST(LoggerErrorsTest, FailedWriteIsReportedAndOtherOutputsGoOn) {
  auto good = std::make_shared<MemorySink>();
  auto errors = std::make_shared<MemorySink>();
  Logger logger(LoggerOptions{
      .outputs = {{NewJsonEncoder(), std::make_shared<FailingSink>(), AtomicLevel(Level::kDebug)},
                  {NewJsonEncoder(), good, AtomicLevel(Level::kDebug)}},
      .clock = [] { return kTime; },
      .error_output = errors,
  });
  logger.Info("one");
  logger.Info("two");
  EXPECT_EQ(good->Lines().size(), 2u);
  EXPECT_EQ(errors->Lines(),
            (std::vector<std::string>{"2026-12-13T18:31:47.123Z write error: disk full",
                                      "2026-12-13T18:31:47.123Z write error: disk full"}));
}

TEST(LoggerNopTest, DefaultLoggerDiscards) {
  Logger logger;
  // Without outputs not even the highest level is enabled, and Sync succeeds because there is
  // nothing to flush.
  EXPECT_FALSE(logger.Enabled(Level::kFatal));
  logger.Error("nothing happens", Int("n", 1));
  EXPECT_TRUE(logger.Sync());
}

TEST(LoggerConcurrencyTest, LinesStayWholeUnderConcurrentUse) {
  auto sink = std::make_shared<MemorySink>();
  Logger logger(LoggerOptions{.outputs = {{NewJsonEncoder(), sink, AtomicLevel(Level::kDebug)}}});
  constexpr int kThreads = 8;
  constexpr int kPerThread = 500;
  {
    // The inner scope matters: a jthread joins in its destructor, so all writes are finished
    // before the lines are read below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop changes it while the threads run; the logger and
      // constants outlive the threads and are taken by reference.
      threads.emplace_back([&, t] {
        Logger mine = logger.Named(fmt::format("t{}", t));
        for (int i = 0; i < kPerThread; ++i) {
          mine.Info("entry", Int("i", i), String("pad", std::string(100, 'x')));
        }
      });
    }
  }
  auto lines = sink->Lines();
  // 8 threads with 500 entries give 4000 lines. A lost or joined line changes the count, and one
  // mixed with another no longer parses as a single JSON value.
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kPerThread));
  for (const auto& line : lines) ASSERT_TRUE(nlohmann::json::accept(line)) << line;
}

TEST(LoggerFatalTest, FatalWritesFlushesAndExitsWithStatusOne) {
  // GoogleTest matches the pattern against the child's standard error only, which is why the JSON
  // output goes there. Braces do not shield commas from the preprocessor, so commas in the block
  // must stay inside parentheses.
  EXPECT_EXIT(
      {
        Logger logger(LoggerOptions{
            .outputs = {
                {NewConsoleEncoder({.color = false}), StdoutSink(), AtomicLevel(Level::kInfo)},
                {NewJsonEncoder(), StderrSink(), AtomicLevel(Level::kInfo)}}});
        logger.Fatal("Application failed", String("error", "boom"));
      },
      ::testing::ExitedWithCode(1),
      R"(\{"level":"fatal".*"msg":"Application failed","error":"boom"\})");
}

TEST(LoggerFatalTest, PanicAborts) {
  // EXPECT_DEATH accepts a signal as well as a nonzero exit status; the pattern shows that the
  // entry was written before the process ended.
  EXPECT_DEATH(
      {
        Logger logger(LoggerOptions{
            .outputs = {{NewJsonEncoder(), StderrSink(), AtomicLevel(Level::kInfo)}}});
        logger.Panic("unreachable state");
      },
      R"("level":"panic".*"msg":"unreachable state")");
}

// Closing the read end makes writes to the pipe fail with "Broken pipe", and ignoring SIGPIPE lets
// the write return that error instead of killing the process. The standard output sink is shared
// by the whole process, so breaking it outside a child would affect other tests. Of five entries
// the memory output must hold all five, while the console failure is reported once. The child
// exits with 0 when both hold, 1 when not, and 3 when the pipe could not be set up.
TEST(ConsoleSinkTest, ABrokenConsoleIsReportedOnceAndTheOtherOutputsGoOn) {
  // In a child process of its own, whose standard output becomes a pipe nobody reads.
  EXPECT_EXIT(
      {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGPIPE, &ignore, nullptr);
        int fds[2];
        if (::pipe(fds) != 0 || ::dup2(fds[1], STDOUT_FILENO) < 0) std::_Exit(3);
        ::close(fds[0]);
        auto file = std::make_shared<MemorySink>();
        auto errors = std::make_shared<MemorySink>();
        Logger logger(
            LoggerOptions{.outputs = {{NewConsoleEncoder({.color = false}), StdoutSink(),
                                       AtomicLevel(Level::kInfo)},
                                      {NewJsonEncoder(), file, AtomicLevel(Level::kInfo)}},
                          .error_output = errors});
        for (int i = 0; i < 5; ++i) logger.Info("entry", Int("i", i));
        (void)logger.Sync();
        const auto reported = errors->Lines();
        const bool once = reported.size() == 1 &&
                          reported[0].find("write console: Broken pipe; console output stopped") !=
                              std::string::npos;
        std::_Exit(file->Lines().size() == 5 && once ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ShortCallerTest, LastFolderFileAndLine) {
  // The default arguments are evaluated at this call, so the position is this line. Comparing with
  // here.line() lets the test move within the file.
  const auto here = SourceLocation::current();
  EXPECT_EQ(ShortCaller(here), fmt::format("log/log_test.cpp:{}", here.line()));
}

}  // namespace
}  // namespace corvalt::log
