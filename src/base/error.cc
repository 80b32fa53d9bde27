/*
 * Builds Error values and walks their cause trees. Every constructor goes through Wrapping, which
 * allocates a fresh Impl, so each error has its own identity; Wrap and Join compose messages while
 * keeping causes, and Is searches depth first by identity.
 */
#include "base/error.h"

namespace zelto {

namespace {
// Message and Causes return references, so a null error needs these statics to refer to.
const std::string kEmpty;
const std::vector<Error> kNoCauses;
}  // namespace

Error Error::New(std::string message) { return Wrapping(std::move(message), {}); }

Error Error::Wrapping(std::string message, std::vector<Error> causes) {
  Error e;
  auto impl = std::make_shared<Impl>();
  impl->message = std::move(message);
  for (auto& c : causes) {
    // Null causes are skipped, so Causes never holds a no-error entry.
    if (c) impl->causes.push_back(std::move(c));
  }
  e.impl_ = std::move(impl);
  return e;
}

const std::string& Error::Message() const { return impl_ ? impl_->message : kEmpty; }

const std::vector<Error>& Error::Causes() const { return impl_ ? impl_->causes : kNoCauses; }

const Error::Payload* Error::GetPayload() const { return impl_ ? impl_->payload.get() : nullptr; }

Error Wrap(std::string_view context, const Error& cause) {
  std::string msg(context);
  msg += ": ";
  msg += cause.Message();
  return Error::Wrapping(std::move(msg), {cause});
}

Error Join(const Error& a, const Error& b) {
  return Error::Wrapping(a.Message() + ": " + b.Message(), {a, b});
}

bool Is(const Error& err, const Error& target) {
  if (!err || !target) return !err && !target;
  if (err.Same(target)) return true;
  for (const auto& c : err.Causes()) {
    if (Is(c, target)) return true;
  }
  return false;
}

}  // namespace zelto
