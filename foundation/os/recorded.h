// Ending a process group that an earlier run of this program started and wrote down (the
// leader's process id and start time), for helpers that must not be left running twice. A
// process is never looked up by name: only the recorded leader, and only while its id still
// names the same process.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "foundation/base/error.h"

namespace corvalt::os {

// The record as written to a pid file: "<pid> <start time>\n".
std::string FormatProcessRecord(int pid, uint64_t start_time);
// The pid and start time of a record; an error for anything else.
struct ProcessRecord {
  int pid = 0;
  uint64_t start_time = 0;
};
Result<ProcessRecord> ParseProcessRecord(std::string_view text);

// When `pid` still names the process that started at `start_time`: SIGTERM to its group (to the
// process alone when it no longer leads a group of its own), up to `grace` for it to end, then
// SIGKILL to the same. A process that has ended but was not yet reaped by its parent counts as
// ended. False when there was nothing to end.
Result<bool> EndRecordedGroup(const ProcessRecord& record, std::chrono::milliseconds grace);

}  // namespace corvalt::os
