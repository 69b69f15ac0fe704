/*
 * One caller at a time reads the sockets, with the lock released; the others wait, then share its
 * result or, if it is too old for them, read in turn.
 */
#include "foundation/net/internal/socket_readings.h"

namespace corvalt::net::internal {

std::shared_ptr<const SharedReadings::Reading> SharedReadings::Since(SteadyTime since, bool wait) {
  std::unique_lock lock(mu_);
  // A reading older than the connection cannot have it.
  auto fits = [&] { return last_ != nullptr && last_->taken >= since; };
  if (!wait) return fits() ? last_ : nullptr;
  while (!fits() && reading_) read_cv_.wait(lock);
  if (fits()) return last_;
  reading_ = true;
  std::optional<SteadyTime> not_before;
  // Counted from the last reading's start: taken at 100 ms with a 50 ms interval, the next begins
  // at 150 or later.
  if (last_) not_before = last_->taken + pace_.interval;
  lock.unlock();

  // Whatever becomes of this reading, the waiting callers go on (and one of them reads).
  struct Publish {
    SharedReadings* self;
    std::shared_ptr<const Reading> reading;
    ~Publish() {
      {
        std::lock_guard lock(self->mu_);
        self->reading_ = false;
        if (reading) self->last_ = reading;
      }
      self->read_cv_.notify_all();
    }
  } publish{this, nullptr};
  if (not_before && pace_.now() < *not_before) pace_.sleep_until(*not_before);
  // Stamped before the read: a later stamp would vouch for sockets opened while it ran.
  const SteadyTime taken = pace_.now();
  auto rows = read_();
  Result<SocketTable> table = SocketTable();
  if (rows) {
    for (const auto& row : *rows) table->Add(row);
  } else {
    // A failure is kept like a table, so callers it fits get the error without reading again.
    table = Fail(rows.error());
  }
  publish.reading = std::make_shared<Reading>(Reading{.taken = taken, .table = std::move(table)});
  return publish.reading;
}

bool SharedReadings::IdleSince(SteadyTime after) {
  std::lock_guard lock(mu_);
  return !reading_ && (last_ == nullptr || last_->taken < after);
}

}  // namespace corvalt::net::internal
