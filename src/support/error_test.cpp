/*
 * Checks how wrapped, joined and errno-based errors read as messages, which errno each keeps, and
 * that Result and Status hold either a value or an error.
 */
#include <tdx-evidence/error.h>

#include <cerrno>

#include <gtest/gtest.h>

namespace tdx {
namespace {

TEST(Error, WrapPutsContextBeforeTheWholeCause) {
  const Error inner = Error::wrap("header deserialization error", Error("unexpected EOF"));
  const Error outer = Error::wrap("parse CCEL event log \"x\"", Error::wrap("parse first event", inner));
  EXPECT_EQ(outer.message(),
            "parse CCEL event log \"x\": parse first event: header deserialization error: unexpected EOF");
  // root() is the innermost cause, and its message is only its own text.
  EXPECT_EQ(outer.root().message(), "unexpected EOF");
}

TEST(Error, JoinPutsTheFirstMessageFirst) {
  const Error joined = Error::join(Error("remove /r/e: device or resource busy"), Error::wrap("a", Error("b")));
  EXPECT_EQ(joined.message(), "remove /r/e: device or resource busy; a: b");
}

TEST(Error, FileErrorNamesOperationPathAndLowerCaseText) {
  const Error e = fileError("open", "/no/such", ENOENT);
  EXPECT_EQ(e.message(), "open /no/such: no such file or directory");
  EXPECT_EQ(e.sysErrno(), ENOENT);
  // The errno is found through the wrapping context, which has none of its own.
  EXPECT_EQ(Error::wrap("ctx", e).sysErrno(), ENOENT);
  EXPECT_EQ(fileError("read", "/tmp", EISDIR).message(), "read /tmp: is a directory");
  EXPECT_EQ(Error::fromErrno(EBUSY).message(), "device or resource busy");
}

TEST(Error, ErrnoWordingShowsWhereverTheErrorEnds) {
  // An errno error returned by value still words its number, because the text comes from the kept
  // number.
  const Error moved = [] {
    Error e = Error::fromErrno(ENOENT);
    return e;
  }();
  const Error wrapped = Error::wrap("write out.json", Error::wrap("link", moved));
  EXPECT_EQ(wrapped.message(), "write out.json: link: no such file or directory");
  EXPECT_EQ(wrapped.root().message(), "no such file or directory");
  EXPECT_EQ(wrapped.sysErrno(), ENOENT);
  // Joining puts the first message first and flattens the second chain, wording included.
  EXPECT_EQ(Error::join(Error::fromErrno(EACCES), wrapped).message(),
            "permission denied; write out.json: link: no such file or directory");
}

TEST(Result, HoldsValueOrError) {
  Result<int> good = 7;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  Result<int> bad = Error("no");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "no");
  // A default-made Status is success.
  Status fine;
  EXPECT_TRUE(fine.ok());
  Status failed = Error("x");
  EXPECT_EQ(failed.error().message(), "x");
}

}  // namespace
}  // namespace tdx
