#include "testing/support/other_user.h"

#include <unistd.h>

#include <charconv>

#include "testing/support/run_program.h"

namespace corvalt::testing {

std::string OtherUserUnavailable() {
  if (::geteuid() != 0) return "the tests do not run as root";
  for (const char* program : {"/usr/bin/setpriv", "/usr/bin/curl"}) {
    if (::access(program, X_OK) != 0) return std::string(program) + " is not installed";
  }
  return "";
}

Result<CurlReply> CurlAsUser(uint32_t uid, std::vector<std::string> args) {
  os::ProcessOptions o;
  o.program = "/usr/bin/setpriv";
  o.args = {"--reuid=" + std::to_string(uid),
            "--regid=" + std::to_string(uid),
            "--clear-groups",
            "/usr/bin/curl",
            "-sS",
            "--max-time",
            "60",
            "-o",
            "-",
            "-w",
            "\n%{http_code}"};
  o.args.insert(o.args.end(), args.begin(), args.end());
  // The caller's own environment: a proxy setting of the test host must not carry the request.
  o.env = {"http_proxy=",  "https_proxy=", "HTTP_PROXY=",
           "HTTPS_PROXY=", "no_proxy=*",   "HOME=/nonexistent"};
  o.stdout_mode = os::Stdio::kPipe;
  o.stderr_mode = os::Stdio::kPipe;
  auto out = RunProgram(std::move(o));
  if (!out) return Fail(out.error());
  size_t nl = out->out.rfind('\n');
  if (nl == std::string::npos) return Failf("curl printed no status: {} {}", out->out, out->err);
  CurlReply r;
  std::string_view code = std::string_view(out->out).substr(nl + 1);
  auto [ptr, ec] = std::from_chars(code.data(), code.data() + code.size(), r.status);
  if (ec != std::errc()) return Failf("curl printed no status: {} {}", out->out, out->err);
  r.body = out->out.substr(0, nl);
  return r;
}

}  // namespace corvalt::testing
