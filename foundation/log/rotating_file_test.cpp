#include "foundation/log/rotating_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "foundation/json/nlohmann.h"
#include "foundation/os/process.h"
#include "testing/support/temp_dir.h"

namespace corvalt::log {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::milliseconds;

const SystemTime kStart = std::chrono::sys_days(std::chrono::year(2026) / 12 / 13) + hours(18);

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

unsigned ModeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A fresh folder per test with a clock the test moves by hand.
class RotatingFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = root_ / "data" / "logs";
    path_ = dir_ / "agent.log";
  }

  RotatingFileOptions Options(uint64_t max_size, int max_backups = 0,
                              corvalt::Duration max_age = {}) {
    return {.path = path_.string(),
            .max_size = max_size,
            .max_backups = max_backups,
            .max_age = max_age,
            .clock = [this] { return now_; }};
  }

  // Backup file names in the folder, oldest first.
  std::vector<std::string> Backups() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) {
      std::string name = e.path().filename().string();
      if (name.starts_with("agent-")) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  static std::string Line(char c, size_t len) { return std::string(len - 1, c) + "\n"; }

  corvalt::testing::TempDir root_{"corvalt-log"};
  fs::path dir_;
  fs::path path_;
  SystemTime now_ = kStart + milliseconds(123);
};

TEST_F(RotatingFileTest, FirstWriteCreatesFolderAndPrivateFile) {
  RotatingFile file(Options(1000));
  EXPECT_FALSE(fs::exists(dir_));  // nothing happens before the first write
  ASSERT_TRUE(file.Write("hello\n"));
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(ModeOf(dir_), 0755u & ~mask);
  EXPECT_EQ(ModeOf(path_), 0600u);
  EXPECT_EQ(ReadFile(path_), "hello\n");
}

TEST_F(RotatingFileTest, AppendsToAnExistingFile) {
  fs::create_directories(dir_);
  std::ofstream(path_) << "earlier\n";
  RotatingFile file(Options(1000));
  ASSERT_TRUE(file.Write("later\n"));
  EXPECT_EQ(ReadFile(path_), "earlier\nlater\n");
  EXPECT_TRUE(Backups().empty());
}

// A link someone left at the log's name, at its lock file's, or put in place of the log while
// it is open, is never written through: the write fails and what the link names is untouched.
TEST_F(RotatingFileTest, NeverWritesThroughAPlantedLink) {
  const fs::path victim = root_ / "victim";
  struct Case {
    std::string name;
    bool write_first;  // the log is open when the link appears
    fs::path at;
  } cases[] = {
      {"log file", false, path_},
      {"lock file", false, fs::path(path_.string() + ".lock")},
      {"log swapped while open", true, path_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::ofstream(victim) << "keep\n";
    RotatingFile file(Options(1000));
    if (c.write_first) {
      ASSERT_TRUE(file.Write("first\n"));
    }
    fs::remove(c.at);
    fs::create_symlink(victim, c.at);
    EXPECT_FALSE(file.Write("planted?\n"));
    EXPECT_FALSE(file.Rotate());
    EXPECT_EQ(ReadFile(victim), "keep\n");
    EXPECT_TRUE(fs::is_symlink(c.at));
  }
}

TEST_F(RotatingFileTest, RotatesBeforeAWriteThatWouldPassTheLimit) {
  RotatingFile file(Options(100));
  ASSERT_TRUE(file.Write(Line('a', 60)));
  ASSERT_TRUE(file.Write(Line('b', 40)));  // exactly 100: still fits
  EXPECT_TRUE(Backups().empty());
  now_ += milliseconds(5);
  ASSERT_TRUE(file.Write(Line('c', 1)));
  ASSERT_EQ(Backups(), (std::vector<std::string>{"agent-2026-12-13T18-00-00.128.log"}));
  EXPECT_EQ(ReadFile(dir_ / Backups()[0]), Line('a', 60) + Line('b', 40));
  EXPECT_EQ(ReadFile(path_), Line('c', 1));
}

TEST_F(RotatingFileTest, OversizeEntryIsRefusedAndNothingWritten) {
  RotatingFile file(Options(100));
  ASSERT_TRUE(file.Write("x\n"));
  auto st = file.Write(Line('z', 101));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrEntryTooLarge));
  EXPECT_EQ(st.error().Message(), "write length 101 exceeds maximum file size 100");
  EXPECT_EQ(ReadFile(path_), "x\n");
  EXPECT_TRUE(Backups().empty());
}

TEST_F(RotatingFileTest, KeepsTheNewestBackupsByTimeInTheName) {
  fs::create_directories(dir_);
  // Files that only look similar are never touched.
  std::ofstream(dir_ / "agent-notes.log") << "keep";
  std::ofstream(dir_ / "other-2000-01-01T00-00-00.000.log") << "keep";
  RotatingFile file(Options(10, 2));
  for (int i = 0; i < 5; ++i) {
    now_ += hours(1);
    ASSERT_TRUE(file.Write(Line('0' + i, 10)));
  }
  EXPECT_EQ(Backups(),
            (std::vector<std::string>{"agent-2026-12-13T22-00-00.123.log",
                                      "agent-2026-12-13T23-00-00.123.log", "agent-notes.log"}));
  EXPECT_EQ(ReadFile(dir_ / "agent-2026-12-13T23-00-00.123.log"), Line('3', 10));
  EXPECT_EQ(ReadFile(path_), Line('4', 10));
  EXPECT_TRUE(fs::exists(dir_ / "other-2000-01-01T00-00-00.000.log"));
}

TEST_F(RotatingFileTest, RemovesBackupsPastTheAgeLimit) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "agent-2026-11-01T00-00-00.000.log") << "old\n";
  std::ofstream(dir_ / "agent-2026-12-01T00-00-00.000.log") << "recent\n";
  RotatingFile file(Options(10, 5, hours(24 * 30)));
  ASSERT_TRUE(file.Write(Line('a', 10)));
  ASSERT_TRUE(file.Write(Line('b', 10)));
  EXPECT_EQ(Backups(), (std::vector<std::string>{"agent-2026-12-01T00-00-00.000.log",
                                                 "agent-2026-12-13T18-00-00.123.log"}));
}

TEST_F(RotatingFileTest, RotationsInTheSameMillisecondLoseNothing) {
  RotatingFile file(Options(10));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(file.Write(Line('0' + i, 10)));
  EXPECT_EQ(Backups(), (std::vector<std::string>{"agent-2026-12-13T18-00-00.123.log",
                                                 "agent-2026-12-13T18-00-00.124.log",
                                                 "agent-2026-12-13T18-00-00.125.log"}));
  EXPECT_EQ(ReadFile(dir_ / "agent-2026-12-13T18-00-00.125.log"), Line('2', 10));
}

TEST_F(RotatingFileTest, NewFileKeepsTheModeOfTheRotatedOne) {
  RotatingFile file(Options(10));
  ASSERT_TRUE(file.Write(Line('a', 10)));
  fs::permissions(path_, fs::perms(0640));
  ASSERT_TRUE(file.Write(Line('b', 10)));
  EXPECT_EQ(ModeOf(path_), 0640u);
}

// Two writers on one path stand for two processes: after one rotates, the other's lines go to
// the new file, not into the backup behind it.
TEST_F(RotatingFileTest, WriterNoticesARotationByAnother) {
  RotatingFile a(Options(30));
  RotatingFile b(Options(1000));
  ASSERT_TRUE(a.Write("a1\n"));
  ASSERT_TRUE(b.Write("b1\n"));
  ASSERT_TRUE(a.Rotate());
  ASSERT_TRUE(b.Write("b2\n"));
  ASSERT_TRUE(a.Write("a2\n"));
  ASSERT_EQ(Backups().size(), 1u);
  EXPECT_EQ(ReadFile(dir_ / Backups()[0]), "a1\nb1\n");
  EXPECT_EQ(ReadFile(path_), "b2\na2\n");
}

TEST_F(RotatingFileTest, TenMegabytePolicy) {
  RotatingFile file(Options(10 * 1024 * 1024, 10));
  const std::string line = Line('x', 1024);
  for (int i = 0; i < 10 * 1024; ++i) ASSERT_TRUE(file.Write(line));
  EXPECT_TRUE(Backups().empty());
  EXPECT_EQ(fs::file_size(path_), 10u * 1024 * 1024);
  now_ += milliseconds(1);
  ASSERT_TRUE(file.Write(line));
  ASSERT_EQ(Backups().size(), 1u);
  EXPECT_EQ(fs::file_size(dir_ / Backups()[0]), 10u * 1024 * 1024);
  EXPECT_EQ(fs::file_size(path_), 1024u);
}

TEST_F(RotatingFileTest, LoggerLinesGoToTheFile) {
  auto file = std::make_shared<RotatingFile>(Options(1 << 20));
  Logger logger(LoggerOptions{
      .outputs = {{NewJsonEncoder({.time_layout = TimeLayout::kRfc3339}), file,
                   AtomicLevel(Level::kDebug)}},
  });
  logger.Named("webapp").Debug("Request sent", Int("status", 200));
  auto entry = nlohmann::json::parse(ReadFile(path_));
  EXPECT_EQ(entry["logger"], "webapp");
  EXPECT_EQ(entry["status"], 200);
}

// Two real processes append 100,000 lines each to one file with a size limit small enough to
// rotate hundreds of times; every line must be found whole exactly once.
TEST_F(RotatingFileTest, TwoProcessesShareOneFile) {
  // Test programs live in <build>/tests, other programs in <build>/bin.
  const char* bin = std::getenv("CORVALT_BINARY_DIR");
  const fs::path build = bin != nullptr
                             ? fs::path(bin)
                             : fs::read_symlink("/proc/self/exe").parent_path().parent_path();
  const std::string helper = (build / "bin" / "corvalt-logproc").string();
  ASSERT_TRUE(fs::exists(helper)) << helper;
  constexpr int kLines = 100000;
  std::vector<std::unique_ptr<os::Process>> procs;
  for (const char* id : {"client", "agent"}) {
    auto p = os::Process::Start({.program = helper,
                                 .args = {path_.string(), id, std::to_string(kLines), "65536"},
                                 .stdout_mode = os::Stdio::kNull});
    ASSERT_TRUE(p) << p.error().Message();
    procs.push_back(std::move(*p));
  }
  for (auto& p : procs) {
    auto status = p->Wait();
    ASSERT_TRUE(status) << status.error().Message();
    EXPECT_TRUE(status->Success()) << status->String();
  }
  std::map<std::string, std::vector<bool>> seen;
  seen["client"].resize(kLines);
  seen["agent"].resize(kLines);
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir_)) {
    const std::string name = e.path().filename().string();
    if (name == "agent.log.lock") continue;
    ++files;
    std::ifstream in(e.path());
    std::string line;
    while (std::getline(in, line)) {
      auto entry = nlohmann::json::parse(line, nullptr, false);
      ASSERT_FALSE(entry.is_discarded()) << name << ": torn line: " << line;
      const std::string proc = entry.at("proc");
      const int seq = entry.at("seq");
      ASSERT_TRUE(seen.count(proc)) << line;
      ASSERT_FALSE(seen[proc].at(static_cast<size_t>(seq))) << "duplicate " << line;
      seen[proc][static_cast<size_t>(seq)] = true;
    }
  }
  EXPECT_GT(files, 100u);  // the limit forced many rotations
  for (const auto& [proc, lines] : seen) {
    EXPECT_EQ(std::count(lines.begin(), lines.end(), true), kLines) << proc;
  }
}

}  // namespace
}  // namespace corvalt::log
