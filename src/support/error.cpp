/*
 * Builds errors as a chain: each Error has its own text, or an errno worded on demand, and a
 * shared pointer to the error it wraps. message(), root() and sysErrno() each walk that chain from
 * the outside in.
 */
#include <tdx-evidence/error.h>

#include <cstring>

namespace tdx {

Error Error::wrap(std::string context, Error cause) {
  Error e(std::move(context));
  // Copies of the wrapping error share one cause chain.
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

// Only the two texts survive; the result has no cause and no errno.
Error Error::join(const Error& first, const Error& second) { return Error(first.message() + "; " + second.message()); }

Error Error::fromErrno(int errnum) {
  Error e{std::string()};
  e.errno_ = errnum;
  // Only the number is stored; ownText words it each time.
  e.errnoWorded_ = true;
  return e;
}

std::string Error::ownText() const { return errnoWorded_ ? errnoText(errno_) : text_; }

std::string Error::message() const {
  std::string out = ownText();
  for (const Error* e = cause_.get(); e != nullptr; e = e->cause_.get()) {
    out += ": ";
    out += e->ownText();
  }
  return out;
}

const Error& Error::root() const {
  const Error* e = this;
  while (e->cause_ != nullptr) e = e->cause_.get();
  return *e;
}

int Error::sysErrno() const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    // The outermost nonzero number wins.
    if (e->errno_ != 0) return e->errno_;
  }
  return 0;
}

std::string errnoText(int errnum) {
  // strerror_r in its GNU form may return a static string instead of
  // filling the buffer.
  char buf[256] = {};
  const char* text = strerror_r(errnum, buf, sizeof buf);
  std::string out = text != nullptr ? text : "";
  // "No such file or directory" becomes "no such file or directory".
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z') out[0] = static_cast<char>(out[0] - 'A' + 'a');
  return out;
}

Error fileError(std::string_view op, std::string_view path, int errnum) {
  std::string text;
  text.reserve(op.size() + path.size() + 32);
  text.append(op).append(" ").append(path).append(": ").append(errnoText(errnum));
  return Error(std::move(text)).withErrno(errnum);
}

}  // namespace tdx
