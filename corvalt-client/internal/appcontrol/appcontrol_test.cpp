#include "corvalt-client/internal/appcontrol/appcontrol.h"

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/os/process.h"
#include "testing/support/run_program.h"

namespace corvalt::client::appcontrol {
namespace {

namespace fs = std::filesystem;

Error StartError(const std::string& program) {
  auto p = os::Process::Start({.program = program});
  EXPECT_FALSE(p) << "started " << program;
  return p ? Error::New("started") : p.error();
}

TEST(WrapTest, ARefusedStartNamesTheProgramAndThePolicy) {
  testing::TempDir dir;
  // No execute bit at all: not even root may run it.
  const std::string program = dir.Join("agent");
  std::ofstream(program) << "#!/bin/sh\nexit 0\n";
  fs::permissions(program, fs::perms(0644), fs::perm_options::replace);
  const Error start = StartError(program);
  ASSERT_TRUE(start.Is(os::kErrAccessDenied)) << start.Message();

  const Error wrapped = Wrap(start, program);
  EXPECT_TRUE(wrapped.Is(ErrBlocked));
  EXPECT_EQ(wrapped.Message(), "blocked by application control policy: " + program +
                                   " is not permitted by policy, see "
                                   "https://docs.corvalt.io/docs/agent/security-exclusions: " +
                                   start.Message());

  auto st = Wrap(Status(Fail(start)), program);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrBlocked));
}

TEST(WrapTest, OtherErrorsAndNoErrorPassUnchanged) {
  testing::TempDir dir;
  const Error missing = StartError(dir.Join("no-such-program"));
  const Error wrapped = Wrap(missing, dir.Join("no-such-program"));
  EXPECT_EQ(wrapped, missing);  // the same error value, not a copy
  EXPECT_FALSE(wrapped.Is(ErrBlocked));

  EXPECT_TRUE(Wrap(Status(Ok()), "/bin/true"));
}

TEST(ProbeTest, NoPolicyIsEnforcedAndNothingIsTested) {
  auto r = Probe(Context::Background(), {.Binaries = {"/bin/sh", "", "/opt/it's/agent"}});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(r->Active);
  EXPECT_TRUE(r->Blocked.empty());
}

}  // namespace
}  // namespace corvalt::client::appcontrol
