// Dynamic value equality and kind names; hex text.
#include <gtest/gtest.h>

#include "utils/error.h"
#include "utils/hex.h"
#include "utils/value.h"

namespace {

using utils::Kind;
using utils::Value;

TEST(Value, EqualityIsByKindAndDeepContent) {
  EXPECT_EQ(Value(), Value());
  EXPECT_EQ(Value::Int32(5), Value::Int32(5));
  EXPECT_NE(Value::Int32(5), Value::Int64(5));  // same number, different kind
  EXPECT_NE(Value::Float32(1), Value::Float64(1));
  EXPECT_NE(Value::Uint(1), Value::Int(1));
  EXPECT_NE(Value::String("a"), Value::FromBytes({'a'}));
  EXPECT_EQ(Value::FromBytes({1, 2}), Value::FromBytes({1, 2}));

  // Lists and maps compare element by element, not by their shared storage.
  Value l1 = Value::FromList({Value::Int(1), Value::FromMap({{"k", Value::String("v")}})});
  // Built separately from l1, so the two can be equal only if the comparison goes down through the
  // list and the map to the string. In l3 only that innermost string differs.
  Value l2 = Value::FromList({Value::Int(1), Value::FromMap({{"k", Value::String("v")}})});
  Value l3 = Value::FromList({Value::Int(1), Value::FromMap({{"k", Value::String("w")}})});
  EXPECT_EQ(l1, l2);
  EXPECT_NE(l1, l3);
  // Both are empty, so the kind alone tells them apart.
  EXPECT_NE(Value::FromList({}), Value::FromMap({}));

  // References compare by what they refer to.
  auto a = std::make_shared<const Value>(Value::Bool(true));
  // A second object with the same content as a: comparing the pointers would call the two
  // references different.
  auto b = std::make_shared<const Value>(Value::Bool(true));
  EXPECT_EQ(Value::Ref(a), Value::Ref(b));
  EXPECT_NE(Value::Ref(a), Value::Ref(std::make_shared<const Value>(Value::Bool(false))));
  // A null reference equals another null one and differs from a set one, so the comparison has to
  // deal with null before it looks at the targets.
  EXPECT_EQ(Value::Ref(nullptr), Value::Ref(nullptr));
  EXPECT_NE(Value::Ref(a), Value::Ref(nullptr));
  EXPECT_NE(Value::Ref(a), Value::Bool(true));  // a reference is not its target
}

TEST(Value, KindNames) {
  const std::pair<Kind, std::string_view> names[] = {
      {Kind::Null, "null"},       {Kind::Int, "int"},       {Kind::Int8, "int8"},
      {Kind::Int16, "int16"},     {Kind::Int32, "int32"},   {Kind::Int64, "int64"},
      {Kind::Uint, "uint"},       {Kind::Uint8, "uint8"},   {Kind::Uint16, "uint16"},
      {Kind::Uint32, "uint32"},   {Kind::Uint64, "uint64"}, {Kind::Float32, "float32"},
      {Kind::Float64, "float64"}, {Kind::Bool, "bool"},     {Kind::String, "string"},
      {Kind::Bytes, "bytes"},     {Kind::List, "list"},     {Kind::Map, "map"},
      {Kind::Ref, "ref"},
  };
  for (auto [k, name] : names) EXPECT_EQ(utils::KindName(k), name);
}

TEST(Hex, LowerCaseTwoDigitsPerByte) {
  EXPECT_EQ(utils::HexEncode(std::string_view("abc")), "616263");
  EXPECT_EQ(utils::HexEncode(std::string_view("")), "");
  // The bytes below 0x10 need a leading zero to keep two digits each; without it 00 0f would
  // shrink to 0f.
  const uint8_t raw[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(utils::HexEncode(std::span<const uint8_t>(raw)), "000fa0ff");
  std::string out = "id=";
  utils::AppendHex(out, raw);
  EXPECT_EQ(out, "id=000fa0ff");
}

TEST(Error, WrapKeepsTheChain) {
  utils::Error root("connection refused");
  utils::Error mid = utils::Wrap("dial: ", root);
  utils::Error top = utils::Wrap("grpc.Dial error: ", mid);
  EXPECT_EQ(top.Text(), "grpc.Dial error: dial: connection refused");
  EXPECT_EQ(top.Root().Text(), "connection refused");
  // Cause goes one step inwards, while Root follows the chain to its innermost error.
  EXPECT_EQ(top.Cause()->Text(), "dial: connection refused");
  EXPECT_TRUE(top.Is("connection refused"));
  EXPECT_TRUE(top.Is("dial: connection refused"));
  // Is compares with the whole text of an error in the chain, so a part of one, as here, does not
  // match.
  EXPECT_FALSE(top.Is("refused"));
  // An error that wraps nothing has a null cause, which marks the end of the chain.
  EXPECT_EQ(root.Cause(), nullptr);
  EXPECT_EQ(fmt::format("{}", top), top.Text());
}

}  // namespace
