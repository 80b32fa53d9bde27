#include "base/error.h"

#include <gtest/gtest.h>

namespace zelto {
namespace {

const Error ErrSentinel = Error::New("sentinel");
const Error ErrOther = Error::New("other");

struct CodeError : Error::Payload {
  explicit CodeError(int c) : code(c) {}
  int code;
};

TEST(ErrorTest, NullIsNoError) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_EQ(e.message(), "");
  EXPECT_FALSE(is(e, ErrSentinel));
}

TEST(ErrorTest, WrapKeepsSentinelMatchableThroughDepth) {
  Error e = wrap("outer", wrap("middle", ErrSentinel));
  EXPECT_EQ(e.message(), "outer: middle: sentinel");
  EXPECT_TRUE(is(e, ErrSentinel));
  EXPECT_FALSE(is(e, ErrOther));
  // Same text, different identity: not a match.
  EXPECT_FALSE(is(Error::New("sentinel"), ErrSentinel));
}

TEST(ErrorTest, JoinMatchesBoth) {
  Error e = wrap("ctx", join(ErrSentinel, ErrOther));
  EXPECT_EQ(e.message(), "ctx: sentinel: other");
  EXPECT_TRUE(is(e, ErrSentinel));
  EXPECT_TRUE(is(e, ErrOther));
}

TEST(ErrorTest, TypedPayloadFoundThroughWrapping) {
  Error typed = Error::Typed("code 7", CodeError(7), {ErrSentinel});
  Error e = join(ErrOther, wrap("call", typed));
  const CodeError* c = as<CodeError>(e);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->code, 7);
  EXPECT_TRUE(is(e, ErrSentinel));
  EXPECT_EQ(as<CodeError>(ErrOther), nullptr);
}

}  // namespace
}  // namespace zelto
