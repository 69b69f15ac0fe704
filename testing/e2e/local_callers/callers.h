// What the end-to-end tests of the local listeners' user check send as another user of this
// machine: bursts of connections that send a request and leave before the server has placed
// their caller, and single callers that stay and read the answer.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/support/other_user.h"

namespace corvalt::local_callers {

inline constexpr uint32_t kRootUid = 0;

// Connections per burst: enough that a server which let one leaving caller in out of ten or a
// hundred is all but certain to be caught.
inline constexpr int kBurst = 400;

// How a caller of another user leaves before the server has looked it up.
struct Way {
  const char* name;
  // From one of this machine's own addresses beyond loopback, else from 127.0.0.1. Either way
  // the caller's socket may be gone by the time the server looks for its owner.
  bool own_address;
  // The caller's ending: "close" (a FIN at once after the request) or "reset" (SO_LINGER 0).
  const char* then;
};

inline constexpr Way kWays[] = {
    {"own address, closed at once", true, "close"},
    {"own address, reset at once", true, "reset"},
    {"loopback, reset at once", false, "reset"},
    {"loopback, closed at once", false, "close"},
};

// One HTTP/1.1 request in the caller program's --send notation (CR and LF written "\r", "\n"),
// closing its connection after the answer. A body gets its Content-Length.
inline std::string RequestText(std::string_view request_line, std::vector<std::string> fields,
                               std::string_view body = "") {
  std::string text(request_line);
  text += "\\r\\n";
  fields.push_back("Content-Length: " + std::to_string(body.size()));
  fields.push_back("Connection: close");
  for (const auto& f : fields) text += f + "\\r\\n";
  text += "\\r\\n";
  text += body;
  return text;
}

// The caller program's arguments for a burst of `way` against `target` ("127.0.0.1:port"), or
// nothing when the way needs an address beyond loopback and `own` has none.
inline std::optional<std::vector<std::string>> BurstArgs(const Way& way,
                                                         const std::optional<std::string>& own,
                                                         const std::string& text,
                                                         const std::string& target) {
  std::vector<std::string> args;
  if (way.own_address) {
    if (!own) return std::nullopt;
    args = {"--bind", *own};
  }
  args.insert(args.end(),
              {"--send", text, "--then", way.then, "--count", std::to_string(kBurst), target});
  return args;
}

// Sends `text` to `target` as user `uid` from `from` (empty: loopback) and returns what came back
// until the server closed; "" (with a failure recorded) when the caller could not run. `flags`
// go to the caller program as they are ("--freebind", "--tls").
inline std::string Exchange(uint32_t uid, const std::string& from, const std::string& text,
                            const std::string& target, std::vector<std::string> flags = {}) {
  std::vector<std::string> args = std::move(flags);
  if (!from.empty()) args.insert(args.end(), {"--bind", from});
  args.insert(args.end(), {"--send", text, "--then", "read", target});
  auto got = testing::CallerAsUser(uid, args);
  EXPECT_TRUE(got) << got.error().Message();
  if (!got) return "";
  EXPECT_TRUE(got->status.Success()) << got->status.String() << ": " << got->err;
  return got->out;
}

// What the listeners answer a caller of another user: a 403 saying why (as text, or as the
// mock proxy's JSON error).
inline constexpr std::string_view kRefusedBody = "forbidden: caller runs as another user\n";
inline bool IsRefusal(std::string_view reply) {
  return reply.starts_with("HTTP/1.1 403 ") &&
         reply.find("forbidden: caller runs as another user") != std::string_view::npos;
}

// Why the own-address rows cannot run, for the skip at the end of a test.
inline constexpr const char* kNoOwnAddress =
    "this machine has no address beyond loopback that reaches it as itself (run under the "
    "folder's netns.sh as root, which adds one), so the callers from an own address were "
    "not tried";

inline constexpr const char* kRefusedMsg = "refused a local caller running as another user";
inline constexpr const char* kCountedMsg = "refused local callers running as another user";

}  // namespace corvalt::local_callers
