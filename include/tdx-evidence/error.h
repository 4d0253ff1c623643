// Error values and results.
//
// Every fallible operation returns a Result<T> (or Status, its value-less
// form). An Error holds one line of context and, optionally, the error it
// wraps; its message is "context: cause" all the way down. Nothing in the
// tool throws across a component boundary and only the entry prints.
#ifndef TDX_EVIDENCE_ERROR_H_
#define TDX_EVIDENCE_ERROR_H_

#include <cassert>
#include <cerrno>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tdx {

class [[nodiscard]] Error {
 public:
  // An error with a message of its own and no cause.
  explicit Error(std::string message) : text_(std::move(message)) {}

  // An error that puts `context` in front of `cause`: "context: cause".
  static Error wrap(std::string context, Error cause);

  // One error whose message is first's, "; ", then second's. Used where a
  // clean-up step fails as well as the operation it follows; the clean-up's
  // error comes first.
  static Error join(const Error& first, const Error& second);

  // An error that stands for an operating-system error number, worded as
  // the C library words it with a lower-case first letter. The wording is
  // looked up when the message is asked for: many such errors are only
  // tested for their number (a file without an attribute, a name not there
  // yet) and never read.
  static Error fromErrno(int errnum);

  // The whole message, causes included.
  [[nodiscard]] std::string message() const;

  // The wrapped cause, or null.
  [[nodiscard]] const Error* cause() const { return cause_.get(); }

  // The innermost error of the chain (this one when nothing is wrapped).
  [[nodiscard]] const Error& root() const;

  // The operating-system error number behind this error or its causes, or 0.
  [[nodiscard]] int sysErrno() const;

  // Attaches an error number to an error of one's own wording.
  Error&& withErrno(int errnum) && {
    errno_ = errnum;
    return std::move(*this);
  }

 private:
  // The wording of this error alone, causes left out.
  [[nodiscard]] std::string ownText() const;

  std::string text_;
  std::shared_ptr<const Error> cause_;
  int errno_ = 0;
  // The text is errno_'s wording, looked up on demand (fromErrno).
  bool errnoWorded_ = false;
};

// The failure of a file operation: "OP PATH: TEXT", TEXT being the C
// library's description of `errnum` with a lower-case first letter (for
// example "open /x: no such file or directory"). The error keeps `errnum`.
Error fileError(std::string_view op, std::string_view path, int errnum);

// The C library's description of `errnum` with its first letter lower-cased.
std::string errnoText(int errnum);

// A value of type T or an Error.
template <typename T>
class [[nodiscard]] Result {
 public:
  // cppcheck-suppress noExplicitConstructor
  Result(T value) : state_(std::move(value)) {}  // NOLINT: implicit by design
  // cppcheck-suppress noExplicitConstructor
  Result(Error error) : state_(std::move(error)) {}  // NOLINT: implicit by design

  [[nodiscard]] bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  [[nodiscard]] T& value() & {
    assert(ok());
    return std::get<0>(state_);
  }
  [[nodiscard]] const T& value() const& {
    assert(ok());
    return std::get<0>(state_);
  }
  [[nodiscard]] T&& value() && {
    assert(ok());
    return std::get<0>(std::move(state_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  [[nodiscard]] const Error& error() const& {
    assert(!ok());
    return std::get<1>(state_);
  }
  [[nodiscard]] Error&& error() && {
    assert(!ok());
    return std::get<1>(std::move(state_));
  }

 private:
  std::variant<T, Error> state_;
};

// Success or an Error.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  // cppcheck-suppress noExplicitConstructor
  Result(Error error) : error_(std::make_shared<Error>(std::move(error))) {}  // NOLINT

  [[nodiscard]] bool ok() const { return error_ == nullptr; }
  explicit operator bool() const { return ok(); }

  [[nodiscard]] const Error& error() const {
    assert(!ok());
    return *error_;
  }

 private:
  std::shared_ptr<Error> error_;
};

using Status = Result<void>;

inline Status okStatus() { return {}; }

// Runs `step`, which returns a Result, and turns memory running out into
// the error "cannot allocate memory" (ENOMEM): an input too large for the
// machine fails like any other, through the caller's context.
template <typename F>
auto catchOutOfMemory(F&& step) -> decltype(step()) {
  try {
    return step();
  } catch (const std::bad_alloc&) {
    return Error(errnoText(ENOMEM)).withErrno(ENOMEM);
  }
}

}  // namespace tdx

#endif  // TDX_EVIDENCE_ERROR_H_
