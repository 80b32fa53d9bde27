/*
 * Tests Error: null means no error, Wrap and Join build colon-joined messages while keeping every
 * cause findable by Is, identity rather than text decides a match, and As finds a typed payload
 * through wrapping.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace zelto {
namespace {

const Error kErrSentinel = Error::New("sentinel");
const Error kErrOther = Error::New("other");

struct CodeError : Error::Payload {
  explicit CodeError(int c) : code(c) {}
  int code;
};

TEST(ErrorTest, NullIsNoError) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_EQ(e.Message(), "");
  // Is with a null error and a non-null target is false.
  EXPECT_FALSE(Is(e, kErrSentinel));
}

TEST(ErrorTest, WrapKeepsSentinelMatchableThroughDepth) {
  Error e = Wrap("outer", Wrap("middle", kErrSentinel));
  EXPECT_EQ(e.Message(), "outer: middle: sentinel");
  EXPECT_TRUE(Is(e, kErrSentinel));
  EXPECT_FALSE(Is(e, kErrOther));
  // Same text, different identity: not a match.
  EXPECT_FALSE(Is(Error::New("sentinel"), kErrSentinel));
}

TEST(ErrorTest, JoinMatchesBoth) {
  Error e = Wrap("ctx", Join(kErrSentinel, kErrOther));
  EXPECT_EQ(e.Message(), "ctx: sentinel: other");
  EXPECT_TRUE(Is(e, kErrSentinel));
  EXPECT_TRUE(Is(e, kErrOther));
}

TEST(ErrorTest, TypedPayloadFoundThroughWrapping) {
  // Below, the payload sits two levels down: Join's second cause is Wrap's result, whose own cause
  // is this typed error.
  Error typed = Error::Typed("code 7", CodeError(7), {kErrSentinel});
  Error e = Join(kErrOther, Wrap("call", typed));
  const CodeError* c = As<CodeError>(e);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->code, 7);
  EXPECT_TRUE(Is(e, kErrSentinel));
  EXPECT_EQ(As<CodeError>(kErrOther), nullptr);
}

}  // namespace
}  // namespace zelto
