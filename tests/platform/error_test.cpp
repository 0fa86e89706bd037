// Error values: rendering of the cause chain and of operating-system errors;
// Result holding a value or an error.
#include "platform/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace quorvel {
namespace {

// The expectations fix both the system's description text and the errno number. An error built
// from a message alone reports os_code 0.
TEST(Error, OsErrorsReadAsTheSystemDescriptionAndNumber) {
  EXPECT_EQ(Error::os(ENOENT).render(), "No such file or directory (os error 2)");
  EXPECT_EQ(Error::os(EACCES).render(), "Permission denied (os error 13)");
  EXPECT_EQ(Error::os(EISDIR).render(), "Is a directory (os error 21)");
  EXPECT_EQ(Error::os(EPIPE).render(), "Broken pipe (os error 32)");
  EXPECT_EQ(Error::os(ENOENT).os_code(), ENOENT);
  EXPECT_EQ(Error("awg genkey failed").os_code(), 0);

  // last_os reads errno at the moment it is called, so errno is set just before it.
  errno = ENOTDIR;
  Error last = Error::last_os();
  EXPECT_EQ(last.render(), "Not a directory (os error 20)");
  EXPECT_EQ(last.os_code(), ENOTDIR);
}

TEST(Error, RendersTheMessageAndEachCauseJoinedByColons) {
  // render walks from the outer message through each cause, joining them with ": ". The innermost
  // OS error ends the chain, so its cause() is null.
  Error chain("connect failed", Error("request failed", Error::os(ECONNREFUSED)));
  EXPECT_EQ(chain.render(), "connect failed: request failed: Connection refused (os error 111)");
  EXPECT_EQ(chain.message(), "connect failed");
  ASSERT_NE(chain.cause(), nullptr);
  EXPECT_EQ(chain.cause()->message(), "request failed");
  ASSERT_NE(chain.cause()->cause(), nullptr);
  EXPECT_EQ(chain.cause()->cause()->os_code(), ECONNREFUSED);
  EXPECT_EQ(chain.cause()->cause()->cause(), nullptr);

  Error copy = chain;  // copies share the immutable causes
  EXPECT_EQ(copy.render(), chain.render());
  // An empty message with no cause renders as an empty string, with no separator.
  EXPECT_EQ(Error("").render(), "");
}

TEST(Result, HoldsAValueOrAnError) {
  Result<std::string> value(std::string("key"));
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(*value, "key");
  EXPECT_EQ(value->size(), 3u);
  // The rvalue value() hands the string out of the Result.
  std::string moved = std::move(value).value();
  EXPECT_EQ(moved, "key");

  Result<std::string> failure(Error("not logged in"));
  ASSERT_FALSE(failure.ok());
  EXPECT_FALSE(static_cast<bool>(failure));
  EXPECT_EQ(failure.error().render(), "not logged in");

  // ok() yields a successful Result<void>, and an Error converts implicitly into a failed Result.
  Result<void> done = ok();
  EXPECT_TRUE(done.ok());
  Result<void> failed = Error::os(ENOSPC);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().render(), "No space left on device (os error 28)");
}

}  // namespace
}  // namespace quorvel
