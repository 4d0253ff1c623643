// The dispatch and option parser on arbitrary argument vectors, together
// with "%q" quoting.
//
// The input is split at zero bytes into argv[0], argv[1], ... The kernel
// behind the run fails every call, so no file or device is ever touched.
// Properties: the run fails with a message of the documented forms, and
// quote() of every argument is a well-formed quoted text that reads back to
// the argument.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <tdx-evidence/text.h>
#include "cli/run.h"
#include "tool_support/kernel.h"
#include "tool_support/tool_text.h"

namespace {

// Traps so that libFuzzer stops the run and records the input that broke a property.
[[noreturn]] void fail() { __builtin_trap(); }

// Path operations fail through refuse() with EACCES, naming the operation and the path; descriptor
// operations fail with a bare EACCES; ioctl fails with EBADF; random numbers are refused. So no
// subcommand can finish its work, which the check after run() relies on.
class RefusingKernel final : public tdx::Kernel {
 public:
  tdx::Result<bool> isDirectory(const std::string& p) override { return refuse("stat", p); }
  tdx::Status makeDirectory(const std::string& p, mode_t) override { return refuse("mkdir", p); }
  tdx::Status removeDirectory(const std::string& p) override { return refuse("remove", p); }
  tdx::Result<std::vector<std::uint8_t>> readFile(const std::string& p, std::uint64_t /*limit*/) override {
    return refuse("open", p);
  }
  tdx::Status writeFile(const std::string& p, tdx::Bytes, mode_t) override { return refuse("open", p); }
  tdx::Result<int> openDevice(const std::string& p, int) override { return refuse("open", p); }
  tdx::Result<int> ioctl(int, unsigned long, void*) override { return tdx::Error::fromErrno(EBADF); }
  void closeDevice(int) override {}
  tdx::Result<std::uint32_t> randomU32() override { return tdx::Error("getrandom: refused"); }
  int interruptSignal() override { return 0; }
  uid_t effectiveUser() override { return 0; }
  tdx::Result<int> openAt(int, const std::string&, int, mode_t, std::uint64_t) override { return denied(); }
  tdx::Result<int> createUnnamed(int, mode_t) override { return denied(); }
  tdx::Result<int> descriptorFlags(int) override { return denied(); }
  tdx::Result<tdx::FileStatus> statusOf(int) override { return denied(); }
  tdx::Result<tdx::FileStatus> statusAt(int, const std::string&) override { return denied(); }
  tdx::Result<std::string> descriptorPath(int) override { return denied(); }
  tdx::Status changeOwner(int, uid_t, gid_t) override { return denied(); }
  tdx::Status changeMode(int, mode_t) override { return denied(); }
  tdx::Status truncate(int) override { return denied(); }
  tdx::Result<std::vector<std::uint8_t>> attribute(int, const std::string&) override { return denied(); }
  tdx::Status setAttribute(int, const std::string&, tdx::Bytes) override { return denied(); }
  tdx::Status removeAttribute(int, const std::string&) override { return denied(); }
  tdx::Status writeAll(int, tdx::Bytes) override { return denied(); }
  tdx::Status closeFile(int) override { return denied(); }
  void release(int) override {}
  tdx::Result<std::vector<std::uint8_t>> readAll(int, const std::string& p, std::uint64_t) override {
    return refuse("read", p);
  }
  tdx::Status lock(int, bool) override { return denied(); }
  tdx::Status sync(int) override { return denied(); }
  tdx::Status linkAt(int, int, const std::string&) override { return denied(); }
  tdx::Status renameAt(int, const std::string&, const std::string&) override { return denied(); }
  tdx::Status removeAt(int, const std::string&) override { return denied(); }

 private:
  // Uses the file-error form so that a refused read or write names its operation and path, as the
  // "read quote file" messages may show.
  static tdx::Error refuse(const char* op, const std::string& path) { return tdx::fileError(op, path, EACCES); }
  static tdx::Error denied() { return tdx::Error::fromErrno(EACCES); }
};

// Only lowercase hex digits count: 'f' gives 15, 'F' gives -1, so an uppercase escape digit fails
// the run.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reads a quoted text back; fails the run on anything quote() must not make.
std::string unquote(std::string_view q) {
  // The quoted text must be at least the two enclosing quotes; "\"\"" reads back to the empty
  // argument.
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') fail();
  q = q.substr(1, q.size() - 2);
  std::string out;
  while (!q.empty()) {
    const char c = q.front();
    // An unescaped quote inside the text would end it early, so quote() must have escaped it.
    if (c == '"') fail();
    if (c != '\\') {
      // A character written literally must be valid UTF-8 and printable, and it is copied through
      // unchanged; anything else had to be escaped.
      const tdx::DecodedRune r = tdx::decodeRune(q);
      if (!r.valid || !tdx::isPrintable(r.rune)) fail();
      out.append(q.substr(0, r.width));
      q.remove_prefix(r.width);
      continue;
    }
    // A backslash needs a following escape letter; a lone trailing backslash fails.
    if (q.size() < 2) fail();
    const char e = q[1];
    q.remove_prefix(2);
    std::size_t digits = 0;
    switch (e) {
      case '"':
      case '\\': out.push_back(e); continue;
      case 'a': out.push_back('\a'); continue;
      case 'b': out.push_back('\b'); continue;
      case 'f': out.push_back('\f'); continue;
      case 'n': out.push_back('\n'); continue;
      case 'r': out.push_back('\r'); continue;
      case 't': out.push_back('\t'); continue;
      case 'v': out.push_back('\v'); continue;
      case 'x': digits = 2; break;
      case 'u': digits = 4; break;
      case 'U': digits = 8; break;
      default: fail();
    }
    if (q.size() < digits) fail();
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < digits; ++i) {
      const int d = hexDigit(q[i]);
      if (d < 0) fail();
      // Digits build the value high nibble first: "1f" gives 1 << 4 | 15 = 31.
      v = v << 4 | static_cast<std::uint32_t>(d);
    }
    q.remove_prefix(digits);
    if (e == 'x') {
      // Two hex digits keep v at most 0xff, so the narrowing keeps the whole byte, including bytes
      // that are not valid UTF-8 on their own.
      out.push_back(static_cast<char>(v));
    } else {
      if (tdx::isPrintable(v)) fail();
      tdx::appendUtf8(out, v);
    }
  }
  return out;
}

// substr clamps to the string's length, so a string shorter than the prefix compares unequal
// instead of throwing.
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args;
  std::string current;
  // Each zero byte ends an argument, so n zero bytes give n + 1 arguments: empty input gives one
  // empty argument, and "a\0" gives "a" and "".
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  args.push_back(current);
  for (const std::string& a : args) {
    // Every argument, including argument 0 and empty ones, must survive quote() followed by
    // unquote() unchanged.
    if (unquote(tdx::quote(a)) != a) fail();
  }

  RefusingKernel kernel;
  const tdx::Status s = tdx::cli::run(args, kernel);
  if (s.ok()) fail();  // every success needs a kernel
  const std::string m = s.error().message();
  // Each accepted form is a prefix, or the one fixed help text; a message outside these fails the
  // run.
  const bool known = startsWith(m, "missing subcommand: ") || startsWith(m, "unknown subcommand \"") ||
                     startsWith(m, "bad flag syntax: ") || startsWith(m, "flag provided but not defined: -") ||
                     startsWith(m, "flag needs an argument: -") || m == "help requested: see 'man tdx-evidence'" ||
                     startsWith(m, "missing required flag --") || startsWith(m, "decode report data: ") ||
                     startsWith(m, "get TDX quote: ") || startsWith(m, "read quote file \"");
  if (!known) fail();
  // Only the two subcommand errors carry the usage lines, and they name the
  // program as invoked; an empty argument 0 alone gets the installed name.
  if (startsWith(m, "missing subcommand: ") || startsWith(m, "unknown subcommand \"")) {
    // For example, the input "\0foo" gives two arguments, the first empty, so the usage lines
    // begin with two spaces and " attest".
    const std::string program = args.size() == 1 && args[0].empty() ? "tdx-evidence" : args[0];
    const std::string tail = "\nusage:\n  " + program +
                             " attest --report-data <hex> --output <file> [--ccel-event-log <path>]\n  " + program +
                             " parse-quote --quote-file <path> --output <file>";
    // The usage lines must come last in the message, after the subcommand error itself.
    if (!m.ends_with(tail)) fail();
  }
  return 0;
}
