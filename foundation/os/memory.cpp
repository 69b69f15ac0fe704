#include "foundation/os/memory.h"

// Any C library header defines __GLIBC__ on glibc; without one the test below is always false.
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if defined(__linux__)
#include <sys/mman.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#endif

namespace corvalt::os {

void ReleaseFreeMemory() {
#if defined(__GLIBC__)
  // Trims the top of every arena and returns the free pages inside them as well.
  (void)::malloc_trim(0);
#endif
}

void ReleaseIdlePages() {
  ReleaseFreeMemory();
#if defined(__linux__)
  // Read-only file mappings whose every page is still the file's (no private copy: relocated
  // data is read-only too once relocated, but its pages are private copies and must stay). Such
  // pages come back from the page cache (or the file) when touched again, so dropping them from
  // this process loses nothing.
  struct Range {
    uintptr_t start = 0, end = 0;
    bool candidate = false;
  };
  std::vector<Range> ranges;
  std::ifstream smaps("/proc/self/smaps");
  for (std::string line; std::getline(smaps, line);) {
    std::istringstream in(line);
    std::string first;
    in >> first;
    auto dash = first.find('-');
    if (dash != std::string::npos && first.find(':') == std::string::npos) {
      std::string perms, offset, dev, inode, path;
      in >> perms >> offset >> dev >> inode >> path;
      Range r;
      r.start = std::stoull(first.substr(0, dash), nullptr, 16);
      r.end = std::stoull(first.substr(dash + 1), nullptr, 16);
      r.candidate = !path.empty() && path[0] == '/' && perms.size() >= 2 && perms[1] != 'w';
      ranges.push_back(r);
    } else if (first == "Anonymous:" && !ranges.empty()) {
      long kb = 0;
      in >> kb;
      if (kb != 0) ranges.back().candidate = false;
    }
  }
  // One call per run of adjacent candidates (a library's code and read-only data sit side by
  // side): each call makes every processor the process ran on flush its address cache, which on
  // a virtual machine costs more than the pages it gives back.
  uintptr_t run_start = 0, run_end = 0;
  auto flush = [&] {
    if (run_end > run_start) {
      (void)::madvise(reinterpret_cast<void*>(run_start), run_end - run_start, MADV_DONTNEED);
    }
    run_start = run_end = 0;
  };
  for (const auto& r : ranges) {
    if (!r.candidate || r.end <= r.start) {
      flush();
      continue;
    }
    if (r.start != run_end) flush();
    if (run_end == 0) run_start = r.start;
    run_end = r.end;
  }
  flush();
#endif
}

}  // namespace corvalt::os
