/*
 * Checks that text runs from the outermost context to the root, that identity survives copying and
 * wrapping, and that a Result yields its value or its error.
 */
#include "common/error.h"

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(ErrorTest, TextJoinsContextAndCauses) {
  Error root("connection refused");
  Error mid = Error::Wrap("PreExecWithSelectUTXO failed", root);
  Error top = Error::Wrap("query err", mid);
  EXPECT_EQ(root.text(), "connection refused");
  EXPECT_EQ(top.message(), "query err");
  EXPECT_EQ(top.text(), "query err: PreExecWithSelectUTXO failed: connection refused");
  // Stops the test on null, since the next line dereferences the pointer.
  ASSERT_NE(top.cause(), nullptr);
  EXPECT_EQ(top.cause()->text(), "PreExecWithSelectUTXO failed: connection refused");
  EXPECT_EQ(root.cause(), nullptr);
}

TEST(ErrorTest, NamedErrorsCompareByIdentityNotText) {
  const Error named("invalid amount");
  // Equal text but a separate node, so neither == nor Is() may match it.
  const Error lookalike("invalid amount");
  Error copy = named;
  EXPECT_TRUE(copy == named);
  EXPECT_FALSE(lookalike == named);
  Error wrapped = Error::Wrap("invalid request fee", named);
  EXPECT_TRUE(wrapped.Is(named));
  EXPECT_FALSE(wrapped.Is(lookalike));
  // Is() walks from wrapper to cause, so the cause does not contain its wrapper.
  EXPECT_FALSE(named.Is(wrapped));
}

TEST(ErrorTest, ResultCarriesErrorOrValue) {
  auto parse = [](bool ok) -> Result<int> {
    if (!ok) return Fail("bad");
    return 7;
  };
  EXPECT_EQ(parse(true).value(), 7);
  EXPECT_EQ(parse(false).error().text(), "bad");
}

}  // namespace
}  // namespace common
