#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace zelto {

const Error kErrCanceled = Error::New("context canceled");
const Error kErrDeadlineExceeded = Error::New("context deadline exceeded");
// After kErrCanceled, which it wraps: the two are initialised in this order.
const Error kErrInterrupted = Error::Wrapping("interrupted", {kErrCanceled});

namespace detail {
// A deadline's entry with the timer: its time and a tie-breaking number.
using TimerKey = std::pair<Clock::time_point, uint64_t>;

struct ContextState {
  std::mutex mu;
  std::condition_variable cv;
  Error err;
  std::optional<Clock::time_point> deadline;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
  std::optional<TimerKey> timer;  // this context's entry with the deadline timer, if any
  // Keeps the registration on the parent alive as long as this state lives.
  CallbackRegistration parent_reg;

  ~ContextState();
  void Cancel(const Error& e);
};
}  // namespace detail

using State = detail::ContextState;

namespace {

// One timer thread cancels contexts whose deadline passed. A context that
// ends first takes its entry out, so the queue holds only live deadlines, and
// the thread is woken only when a new deadline comes before all others: most
// requests finish long before their deadline and cost it nothing.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();  // never destroyed: outlives exit paths
    return *t;
  }
  detail::TimerKey Add(Clock::time_point when, std::weak_ptr<State> st) {
    detail::TimerKey key;
    bool earliest;
    {
      std::lock_guard lock(mu_);
      key = {when, ++next_id_};
      q_.emplace(key, std::move(st));
      // The thread looks again at wake_at_ anyway; only an earlier deadline
      // needs to wake it now.
      earliest = when < wake_at_;
      if (!started_) {
        started_ = true;
        std::thread([this] { Loop(); }).detach();
      }
    }
    if (earliest) cv_.notify_one();
    return key;
  }
  size_t size() {
    std::lock_guard lock(mu_);
    return q_.size();
  }
  void Remove(const detail::TimerKey& key) {
    std::lock_guard lock(mu_);
    q_.erase(key);
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (q_.empty()) {
        wake_at_ = Clock::time_point::max();
        cv_.wait(lock);
        continue;
      }
      auto it = q_.begin();
      if (Clock::now() < it->first.first) {
        wake_at_ = it->first.first;
        cv_.wait_until(lock, wake_at_);
        continue;
      }
      std::weak_ptr<State> weak = std::move(it->second);
      q_.erase(it);
      lock.unlock();
      // The state may die here; its destructor takes the lock.
      if (auto st = weak.lock()) st->Cancel(kErrDeadlineExceeded);
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<detail::TimerKey, std::weak_ptr<State>> q_;
  uint64_t next_id_ = 0;
  // When the thread will look at the queue next (max while it waits for work).
  Clock::time_point wake_at_ = Clock::time_point::max();
  bool started_ = false;
};

}  // namespace

namespace detail {

size_t PendingDeadlines() { return DeadlineTimer::Get().size(); }

ContextState::~ContextState() {
  if (timer) DeadlineTimer::Get().Remove(*timer);
}

void ContextState::Cancel(const Error& e) {
  std::map<uint64_t, std::function<void()>> fns;
  std::optional<TimerKey> ended_timer;
  {
    std::lock_guard lock(mu);
    if (err) return;
    err = e;
    fns.swap(callbacks);
    ended_timer.swap(timer);
  }
  if (ended_timer) DeadlineTimer::Get().Remove(*ended_timer);
  cv.notify_all();
  for (auto& [id, fn] : fns) fn();
}

}  // namespace detail

CallbackRegistration::CallbackRegistration(CallbackRegistration&& o) noexcept
    : state_(std::move(o.state_)), id_(o.id_) {
  o.id_ = 0;
}

CallbackRegistration& CallbackRegistration::operator=(CallbackRegistration&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

CallbackRegistration::~CallbackRegistration() { Reset(); }

void CallbackRegistration::Reset() {
  if (auto st = state_.lock()) {
    std::lock_guard lock(st->mu);
    st->callbacks.erase(id_);
  }
  state_.reset();
  id_ = 0;
}

Context Context::Background() { return Context(); }

std::pair<Context, CancelFunc> Context::WithCancel(const Context& parent) {
  Context child;
  child.state_ = std::make_shared<State>();
  if (parent.state_) {
    std::lock_guard lock(parent.state_->mu);
    child.state_->deadline = parent.state_->deadline;
  }
  std::weak_ptr<State> weak = child.state_;
  // Registered after the child is set up, so an already-cancelled parent
  // cancels the child at once.
  auto reg = parent.OnCancel([weak, p = parent.state_.get()] {
    if (auto st = weak.lock()) {
      Error e;
      {
        std::lock_guard lock(p->mu);
        e = p->err;
      }
      st->Cancel(e ? e : kErrCanceled);
    }
  });
  child.state_->parent_reg = std::move(reg);
  auto st = child.state_;
  return {child, [st] { st->Cancel(kErrCanceled); }};
}

std::pair<Context, CancelCauseFunc> Context::WithCancelCause(const Context& parent) {
  auto [child, cancel] = WithCancel(parent);
  auto st = child.state_;
  return {child, [st](const Error& cause) { st->Cancel(cause ? cause : kErrCanceled); }};
}

std::pair<Context, CancelFunc> Context::WithTimeout(const Context& parent,
                                                    std::chrono::nanoseconds d) {
  auto [child, cancel] = WithCancel(parent);
  auto when = Clock::now() + d;
  {
    std::lock_guard lock(child.state_->mu);
    if (!child.state_->deadline || when < *child.state_->deadline) child.state_->deadline = when;
  }
  if (d <= std::chrono::nanoseconds::zero()) {
    child.state_->Cancel(kErrDeadlineExceeded);
  } else {
    auto key = DeadlineTimer::Get().Add(when, child.state_);
    bool ended;
    {
      std::lock_guard lock(child.state_->mu);
      ended = static_cast<bool>(child.state_->err);
      if (!ended) child.state_->timer = key;
    }
    // Ended already (its parent, or a deadline passed by now): no entry to keep.
    if (ended) DeadlineTimer::Get().Remove(key);
  }
  return {child, cancel};
}

bool Context::Done() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  return static_cast<bool>(state_->err);
}

Error Context::Err() const {
  if (!state_) return Error();
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<Clock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

CallbackRegistration Context::OnCancel(std::function<void()> fn) const {
  CallbackRegistration reg;
  if (!state_) return reg;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->err) {
      uint64_t id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      reg.state_ = state_;
      reg.id_ = id;
      return reg;
    }
  }
  fn();
  return reg;
}

bool Context::Wait(std::chrono::nanoseconds timeout) const {
  if (!state_) {
    std::this_thread::sleep_for(timeout);
    return false;
  }
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return static_cast<bool>(state_->err); });
}

Error Sleep(const Context& ctx, std::chrono::nanoseconds d) {
  if (ctx.Wait(d)) return ctx.Err();
  return Error();
}

}  // namespace zelto
