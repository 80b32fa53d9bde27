// What the work loop tells whoever watches it (the status of a running
// agent, its metrics and its page): one call at each step named below, made
// on the loop's thread. An observer must return at once and never fail the
// loop; the default does nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "sdk/models/execution.h"

namespace zelto::agent {

class Observer {
 public:
  virtual ~Observer() = default;
  // A wait-and-drain pass begins.
  virtual void CycleStarted() {}
  // The wait for work is about to be sent, and its answer: whether work is
  // waiting, or the error.
  virtual void Waiting() {}
  virtual void WaitEnded(const Error& /*err*/, bool /*work*/) {}
  // A claim is about to be sent, and what it gave: an execution (an empty ID
  // when the queue is empty) or, on error, null.
  virtual void Claiming() {}
  virtual void ClaimEnded(const models::Execution* /*exec*/, const Error& /*err*/) {}
  // The execution's route was handled (the adapter's round trip, or the
  // documentation): the response, or the error.
  virtual void Invoked(const models::Execution& /*exec*/, const std::string& /*route*/,
                       const Result<RawJson>& /*response*/) {}
  // The outcome was reported (succeeded or failed), with the report's error.
  virtual void Marked(const models::Execution& /*exec*/, bool /*succeeded*/,
                      const Error& /*mark_error*/) {}
  // The cycle failed: the loop waits backoff before its next try.
  virtual void BackingOff(const Error& /*err*/, int64_t /*failures*/,
                          std::chrono::nanoseconds /*backoff*/) {}
  // The loop returned.
  virtual void Stopped() {}
};

}  // namespace zelto::agent
