#include "core/error.hpp"

#include <gtest/gtest.h>

#include "core/result.hpp"

namespace core {
namespace {

class CodedError final : public ErrorValue {
 public:
  explicit CodedError(int code) : code(code) {}
  std::string Text() const override { return "code " + std::to_string(code); }
  int code;
};

TEST(Error, WrapReadsMessageColonCause) {
  Error inner = NewError("table missing");
  Error err = Wrap("module_use_case useCase GetColumns Rows failed", Wrap("query failed", inner));
  EXPECT_EQ(err.Text(), "module_use_case useCase GetColumns Rows failed: query failed: table missing");
  EXPECT_EQ(Innermost(err), inner);
  EXPECT_FALSE(Wrap("nothing", Error()));
}

TEST(Error, IsComparesIdentityThroughWrappers) {
  Error sentinel = NewError("file not found");
  Error same_text = NewError("file not found");
  Error err = Wrap("a", Wrap("b", sentinel));
  EXPECT_TRUE(Is(err, sentinel));
  EXPECT_FALSE(Is(err, same_text));
  EXPECT_FALSE(Is(Error(), sentinel));
}

TEST(Error, AsFindsTypedValueInChain) {
  Error err = Wrap("outer", Error(std::make_shared<CodedError>(942)));
  const CodedError* coded = As<CodedError>(err);
  ASSERT_NE(coded, nullptr);
  EXPECT_EQ(coded->code, 942);
  EXPECT_EQ(err.Text(), "outer: code 942");
  EXPECT_EQ(As<CodedError>(NewError("plain")), nullptr);
}

TEST(Result, HoldsValueOrError) {
  Result<int> good = 7;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  EXPECT_FALSE(good.error());
  Result<int> bad = NewError("no");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "no");
}

}  // namespace
}  // namespace core
