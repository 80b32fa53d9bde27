// Errors as values.
//
// An Error is a cheap immutable handle; a default-constructed Error is "no
// error". An error may wrap causes: wrapping keeps every cause matchable by
// identity (is) or by payload type (as), through any depth.
//
// Thread-safety: Error values are immutable and may be shared between threads.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

namespace zelto {

class [[nodiscard]] Error {
 public:
  // Base of typed payloads that As<T>() can find (HttpError and the like).
  struct Payload {
    virtual ~Payload() = default;
  };

  Error() = default;

  // A new error with the given message and no cause. Each call yields a
  // distinct identity, so a sentinel is one such value defined once.
  static Error New(std::string message);

  // An error with the given full message that wraps the given causes; the
  // message is taken as is.
  static Error Wrapping(std::string message, std::vector<Error> causes);

  // An error carrying a typed payload, found by As<T>().
  template <typename T>
  static Error Typed(std::string message, T payload, std::vector<Error> causes = {}) {
    Error e = Wrapping(std::move(message), std::move(causes));
    auto impl = std::const_pointer_cast<Impl>(e.impl_);
    impl->payload = std::make_shared<T>(std::move(payload));
    return e;
  }

  explicit operator bool() const { return impl_ != nullptr; }
  bool Ok() const { return impl_ == nullptr; }

  // The message; empty for "no error".
  const std::string& Message() const;
  const std::vector<Error>& Causes() const;
  const Payload* GetPayload() const;

  // Identity: two handles to the same error value.
  bool Same(const Error& other) const { return impl_ == other.impl_; }

 private:
  struct Impl {
    std::string message;
    std::vector<Error> causes;
    std::shared_ptr<const Payload> payload;
  };
  std::shared_ptr<const Impl> impl_;
};

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// "context: cause", the cause staying matchable.
Error Wrap(std::string_view context, const Error& cause);

// "a: b", both matchable (the "%w: %w" form).
Error Join(const Error& a, const Error& b);

// True when err is target or wraps it at any depth.
bool Is(const Error& err, const Error& target);

// The first payload of type T in err or its causes, depth first; nullptr
// when there is none. The pointer lives as long as err.
template <typename T>
const T* As(const Error& err) {
  if (!err) return nullptr;
  if (auto* p = dynamic_cast<const T*>(err.GetPayload())) return p;
  for (const auto& c : err.Causes()) {
    if (auto* p = As<T>(c)) return p;
  }
  return nullptr;
}

}  // namespace zelto
