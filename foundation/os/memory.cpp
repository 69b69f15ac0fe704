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
  for (const auto& r : ranges) {
    if (r.candidate && r.end > r.start) {
      (void)::madvise(reinterpret_cast<void*>(r.start), r.end - r.start, MADV_DONTNEED);
    }
  }
#endif
}

}  // namespace corvalt::os
