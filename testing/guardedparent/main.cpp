// Starts a helper that starts a program of its own, prints "<helper id> <its program's id>" and
// waits to be killed: corvalt-guarded-parent group|session (the helper in a process group or a
// session of its own). The helper is started from a thread that ends at once, as our short-lived
// workers do, so that nothing depends on the starting thread living on.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string_view>
#include <thread>

#include "foundation/os/process.h"

int main(int argc, char** argv) {
  namespace os = corvalt::os;
  if (argc != 2) {
    std::fprintf(stderr, "usage: corvalt-guarded-parent group|session\n");
    return 2;
  }
  std::unique_ptr<os::Process> helper;
  std::thread([&] {
    auto started = os::Process::Start({.program = "/bin/sh",
                                       .args = {"-c", "sleep 600 & echo $!; wait"},
                                       .stdout_mode = os::Stdio::kPipe,
                                       .new_session = std::string_view(argv[1]) == "session"});
    if (started) helper = std::move(*started);
  }).join();
  if (!helper) return 1;
  os::LineReader lines(*helper->Stdout(), 64);
  auto line = lines.Next();
  if (!line || !*line) return 1;
  std::printf("%d %s\n", helper->Pid(), (*line)->c_str());
  std::fflush(stdout);
  for (;;) ::pause();
}
