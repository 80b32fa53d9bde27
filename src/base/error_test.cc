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
  EXPECT_EQ(e.Message(), "");
  EXPECT_FALSE(Is(e, ErrSentinel));
}

TEST(ErrorTest, WrapKeepsSentinelMatchableThroughDepth) {
  Error e = Wrap("outer", Wrap("middle", ErrSentinel));
  EXPECT_EQ(e.Message(), "outer: middle: sentinel");
  EXPECT_TRUE(Is(e, ErrSentinel));
  EXPECT_FALSE(Is(e, ErrOther));
  // Same text, different identity: not a match.
  EXPECT_FALSE(Is(Error::New("sentinel"), ErrSentinel));
}

TEST(ErrorTest, JoinMatchesBoth) {
  Error e = Wrap("ctx", Join(ErrSentinel, ErrOther));
  EXPECT_EQ(e.Message(), "ctx: sentinel: other");
  EXPECT_TRUE(Is(e, ErrSentinel));
  EXPECT_TRUE(Is(e, ErrOther));
}

TEST(ErrorTest, TypedPayloadFoundThroughWrapping) {
  Error typed = Error::Typed("code 7", CodeError(7), {ErrSentinel});
  Error e = Join(ErrOther, Wrap("call", typed));
  const CodeError* c = As<CodeError>(e);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->code, 7);
  EXPECT_TRUE(Is(e, ErrSentinel));
  EXPECT_EQ(As<CodeError>(ErrOther), nullptr);
}

}  // namespace
}  // namespace zelto
