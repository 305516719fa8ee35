/*
 * Checks how entity records are written as JSON, read back from it and printed as log text. The
 * JSON tests decode literal documents and compare encoded output character by character, so key
 * order, nulls and escaping are all pinned. The format tests do the same for entity::AppendRecord
 * and entity::AppendValue, including the path that reuses tag texts rendered earlier. The last
 * test ties both forms together: it walks the field table JsonFields returns for a record type and
 * looks for the written keys among the names scanned from that type's rendered text.
 */
#include "entity/entity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json.h"

namespace {

using entity::Instance;
using entity::Tag;
using entity::WarnTag;
using utils::Value;

template <class T>
std::string Enc(const T& v) {
  // A failed encode is reported here and gives an empty string, so the caller's comparison fails
  // as well instead of reading a missing result.
  auto s = json::Encode(v);
  EXPECT_TRUE(s.has_value()) << s.error().Text();
  return s ? *s : "";
}

TEST(EntityJsonTest, TagRoundTrip) {
  auto t = json::Decode<Tag>(R"({"id":"t1"})");
  ASSERT_TRUE(t.has_value()) << t.error().Text();
  EXPECT_EQ(t->ID, "t1");
  EXPECT_EQ(t->Name, "");
  // These operands test presence, not value: a Fixed of 0 would count as set.
  EXPECT_FALSE(t->TagValue || t->Fixed || t->Mod || t->Range);
  EXPECT_EQ(Enc(*t),
            R"({"id":"t1","name":"","tagValue":null,"fixed":null,"mod":null,"range":null})");

  // Keys match without regard to case; nested records keep their declared order.
  auto full = json::Decode<Tag>(
      R"({"ID":"t2","Name":"温度","TAGVALUE":{"minraw":4,"maxRaw":20,"minValue":0,"maxValue":100},
          "fixed":2,"mod":0.5,"range":{"method":"valid","conditions":[{"mode":"rate",
          "condition":"range","minValue":-10,"maxValue":10,"defaultCondition":true}],
          "active":"boundary","unknown":1}})");
  ASSERT_TRUE(full.has_value()) << full.error().Text();
  // The input gave minraw first and an unknown key last. The output follows declared order, drops
  // the unknown key, and fills in what was absent: null for the optional numbers, "" for
  // invalidType and invalidAction.
  EXPECT_EQ(Enc(*full),
            R"({"id":"t2","name":"温度","tagValue":{"minValue":0,"maxValue":100,"minRaw":4,)"
            R"("maxRaw":20},"fixed":2,"mod":0.5,"range":{"method":"valid","minValue":null,)"
            R"("maxValue":null,"conditions":[{"mode":"rate","condition":"range","minValue":-10,)"
            R"("maxValue":10,"value":null,"defaultCondition":true,"invalidType":""}],)"
            R"("active":"boundary","fixedValue":null,"invalidAction":""}})");
}

// One bad member fails the whole decode rather than being skipped or converted. 4294967296 is
// 2^32, one past the largest unsigned 32-bit number, so it must be refused and not wrap to 0.
TEST(EntityJsonTest, WrongTypesFailTheDocument) {
  struct Case {
    const char* json;
  } cases[] = {
      {R"({"id":"t1","fixed":1.5})"}, {R"({"id":"t1","fixed":4294967296})"}, {R"({"id":5})"},
      {R"({"id":"t1","mod":"2"})"},   {R"({"id":"t1","range":[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_FALSE(json::Decode<Tag>(c.json).has_value());
  }
}

TEST(EntityJsonTest, WarnTagWritesTagKeysInline) {
  WarnTag w;
  w.ID = "t1";
  // A float with no fraction is written without a decimal point, so 5.0 appears as 5.
  w.Value = Value::Float64(5);
  EXPECT_EQ(Enc(w), R"({"id":"t1","name":"","tagValue":null,"fixed":null,"mod":null,"range":null,)"
                    R"("value":5})");
  auto back = json::Decode<WarnTag>(R"({"id":"t9","fixed":1,"value":"x"})");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->ID, "t9");
  EXPECT_EQ(back->Fixed, 1);
  EXPECT_TRUE(back->Value == Value::String("x"));
}

TEST(EntityJsonTest, AbsentListsAndMapsAreNull) {
  entity::Point p;
  p.ID = "d1";
  EXPECT_EQ(Enc(p), R"({"table":"","id":"d1","cid":"","fields":null,"time":0,"fieldTypes":null})");
  // An engaged but empty list is written as [], while the unset one above gave null.
  p.Fields.emplace();
  p.FieldTypes = std::map<std::string, std::string>{{"b", "x"}, {"a", "<y>"}};
  EXPECT_EQ(Enc(p), R"({"table":"","id":"d1","cid":"","fields":[],"time":0,)"
                    R"("fieldTypes":{"a":"\u003cy\u003e","b":"x"}})");

  entity::Warn w;
  // The last three digits are milliseconds: 1700000000 seconds is 22:13:20 UTC, and the remaining
  // 123 becomes .123.
  w.Time = utils::Time::FromUnixMillis(1700000000123);
  EXPECT_EQ(Enc(w),
            R"({"id":"","tableId":"","tableDataId":"","level":"","ruleid":"","fields":null,)"
            R"("type":null,"processed":"","time":"2023-11-14T22:13:20.123Z","alert":false,)"
            R"("status":"","handle":false,"desc":""})");
}

TEST(EntityJsonTest, CommandBytesAreBase64) {
  entity::Command c{"tb", "d1", "s1", R"({"a":1})"};
  std::string s = Enc(c);
  // The seven bytes of {"a":1} make two full groups of three and one byte over, hence twelve
  // characters ending in two padding signs.
  EXPECT_EQ(s, R"({"table":"tb","id":"d1","serialNo":"s1","command":"eyJhIjoxfQ=="})");
  auto back = json::Decode<entity::Command>(s);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Command, R"({"a":1})");
  // The space and the exclamation mark lie outside the base64 alphabet, so the decode must fail
  // rather than return partial bytes.
  EXPECT_FALSE(json::Decode<entity::Command>(R"({"command":"not base64!"})").has_value());
}

TEST(EntityJsonTest, Instance) {
  struct Case {
    const char* name;
    const char* json;
    bool ok;
    // Three states are told apart: true, false and unset. A missing key and an explicit null both
    // read as unset. In the rows where ok is false this column is not compared.
    std::optional<bool> debug;
  } cases[] = {
      {"debug missing", R"({"id":"i1","groupId":"g"})", true, std::nullopt},
      {"debug null", R"({"id":"i1","debug":null})", true, std::nullopt},
      {"debug false", R"({"id":"i1","debug":false})", true, false},
      {"debug true", R"({"debug":true})", true, true},
      {"groupId a number", R"({"id":"i1","debug":true,"groupId":7})", false, std::nullopt},
      {"debug a text", R"({"debug":"true"})", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = json::Decode<Instance>(c.json);
    // An assertion, because the next step reads through the result and must not run when the
    // decode outcome was unexpected.
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(got->Debug, c.debug);
    }
  }

  // Repeated device ids are kept as separate entries, not merged, and a null device list stays
  // unset while its table remains.
  auto dup = json::Decode<Instance>(
      R"({"tables":[{"id":"tb","devices":[{"id":"d1"},{"id":"d1"}]},{"id":"tc","devices":null}]})");
  ASSERT_TRUE(dup.has_value());
  ASSERT_TRUE(dup->Tables.has_value());
  ASSERT_EQ(dup->Tables->size(), 2u);
  ASSERT_EQ((*dup->Tables)[0].Devices->size(), 2u);
  EXPECT_EQ((*dup->Tables)[0].Devices->at(1).Id, "d1");
  EXPECT_FALSE((*dup->Tables)[1].Devices.has_value());
}

TEST(EntityJsonTest, GrpcResult) {
  entity::GrpcResult r{400, "a&b", Value()};
  EXPECT_EQ(Enc(r), R"({"code":400,"error":"a\u0026b","result":null})");
}

TEST(EntityFormatTest, PointShowsFieldNames) {
  entity::Point p;
  p.ID = "d1";
  Tag t;
  t.ID = "t1";
  t.Fixed = 2;
  // MinRaw and MaxRaw are left unset on purpose, to show <nil> beside bounds that are set, one of
  // them 0.
  t.TagValue = entity::TagValue{.MinValue = 0, .MaxValue = 100};
  p.Fields = std::vector<entity::Field>{{t, Value::Float64(12.5)}, {Tag{.ID = "t2"}, Value()}};
  p.UnixTime = 1700000000000;
  // Empty strings print nothing after their colon. Unset FieldTypes prints as map[], although the
  // JSON form of the same state is null.
  EXPECT_EQ(fmt::format("{}", p),
            "{Table: ID:d1 CID: Fields:[{Tag:{ID:t1 Name: TagValue:{MinValue:0 MaxValue:100 "
            "MinRaw:<nil> MaxRaw:<nil>} Fixed:2 Mod:<nil> Range:<nil>} Value:12.5} {Tag:{ID:t2 "
            "Name: TagValue:<nil> Fixed:<nil> Mod:<nil> Range:<nil>} Value:<nil>}] "
            "UnixTime:1700000000000 FieldTypes:map[]}");

  // Tag texts rendered beforehand give the same text; missing ones are rendered on the spot.
  std::vector<std::string> texts(2);
  entity::AppendRecord(texts[0], (*p.Fields)[0].Tag);
  entity::AppendRecord(texts[1], (*p.Fields)[1].Tag);
  // The views borrow from texts, so they are taken only after both strings are filled; appending
  // later could move the characters and leave them dangling.
  const std::vector<std::string_view> both{texts[0], texts[1]}, first{texts[0]};
  // Two, one and no texts are supplied for the two fields, and each run must match the plain
  // rendering.
  for (const auto& given : {both, first, std::vector<std::string_view>{}}) {
    std::string out;
    entity::AppendRecord(out, p, given);
    EXPECT_EQ(out, fmt::format("{}", p)) << given.size();
  }
}

// Very large and very small floats switch to exponents of at least two digits. A Float32 prints
// its own shortest form, 0.1, not the longer digits of the widened double. Strings are unquoted,
// bytes are decimal numbers and map keys are sorted.
TEST(EntityFormatTest, ValuesInPlainForm) {
  struct Case {
    Value v;
    const char* want;
  } cases[] = {
      {Value::Float64(1e21), "1e+21"},
      {Value::Float64(1e-5), "1e-05"},
      {Value::Float64(123456.5), "123456.5"},
      {Value::Float32(0.1f), "0.1"},
      {Value::Int8(-3), "-3"},
      {Value::Bool(true), "true"},
      {Value::String("ab c"), "ab c"},
      {Value::FromList({Value::Int(1), Value::String("x")}), "[1 x]"},
      {Value::FromMap({{"b", Value::Int(2)}, {"a", Value()}}), "map[a:<nil> b:2]"},
      {Value::FromBytes({1, 255}), "[1 255]"},
      {Value::Ref(nullptr), "<nil>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string s;
    entity::AppendValue(s, c.v);
    EXPECT_EQ(s, c.want);
  }
}

// The names of a {Name:value ...} text at every depth, in the order they stand.
std::vector<std::string> NamesIn(std::string_view text) {
  std::vector<std::string> names;
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '{' || c == ' ') {
      // A brace or space may start a name, and a later one replaces it, so words of a value with
      // no colon are dropped. "{ID:t1 Name:}" gives ID and Name; t1 never reaches a colon.
      start = i + 1;
    } else if (c == ':' && start != std::string_view::npos) {
      names.emplace_back(text.substr(start, i - start));
      // Cleared so that a second colon inside a value, as in 12:30, does not produce a name.
      start = std::string_view::npos;
    } else if (!std::isalnum(static_cast<unsigned char>(c))) {
      start = std::string_view::npos;
    }
  }
  return names;
}

bool SameName(std::string_view key, std::string_view name) {
  if (key == "time") return name == "UnixTime";  // the one key the text form names otherwise
  // Lengths are compared first because std::equal reads as many characters from name as key has.
  return key.size() == name.size() &&
         std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
           // std::tolower is undefined for negative char values, which bytes of non-ASCII text can
           // be.
           return std::tolower(static_cast<unsigned char>(a)) ==
                  std::tolower(static_cast<unsigned char>(b));
         });
}

// A record's text form names every field of its JSON form, in the same order (the keys of an
// embedded record inside its nested record); a record without a text form has no field in one.
template <class T>
void ExpectTextNamesJsonFields() {
  // The null pointer only carries the type T, to select the right overload.
  const auto& table = JsonFields(static_cast<const T*>(nullptr));
  SCOPED_TRACE(table.name);
  size_t shown = 0;
  for (const auto& f : table.fields) shown += f.text != nullptr;
  // Decided at compile time, so types without an AppendRecord overload still build; for them the
  // table must hold no text writers.
  if constexpr (!requires(std::string & out, const T& v) { entity::AppendRecord(out, v); }) {
    EXPECT_EQ(shown, 0u) << "text writers in a record log lines never show";
    return;
  } else {
    std::string text;
    entity::AppendRecord(text, T{});
    const std::vector<std::string> names = NamesIn(text);
    // at only moves forward through names, which is what enforces the order. top counts the names
    // expected at the outermost level.
    size_t at = 0, top = 0;
    std::string_view last;
    for (const auto& f : table.fields) {
      if (!f.write) continue;
      SCOPED_TRACE(f.key);
      ASSERT_NE(f.text, nullptr) << "missing from the text form";
      // Neighbouring rows with the same name count once, so an embedded record adds one top-level
      // name however many keys it contributes.
      if (f.name != last) ++top;
      last = f.name;
      while (at < names.size() && !SameName(f.key, names[at])) ++at;
      ASSERT_LT(at, names.size()) << "not named, or out of order, in " << text;
      // Steps past the match so that one name cannot satisfy two keys.
      ++at;
    }
    // Nothing but the table's fields at the top level.
    size_t depth = 0, topNames = 0;
    // Only colons at depth 1 count: {Tag:{ID:} Value:} has two, since the one after ID sits at
    // depth 2.
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '{' || text[i] == '[') ++depth;
      if (text[i] == '}' || text[i] == ']') --depth;
      if (text[i] == ':' && depth == 1) ++topNames;
    }
    EXPECT_EQ(topNames, top) << text;
  }
}

// A failed assertion returns only from the call for its own type, so the remaining types are still
// checked.
template <class... T>
void ExpectTextNamesJsonFieldsOf() {
  (ExpectTextNamesJsonFields<T>(), ...);
}

TEST(EntityFormatTest, TextFormsNameEveryJsonField) {
  using namespace entity;
  // A record type is covered only when listed here, so a new one has to be added by hand.
  ExpectTextNamesJsonFieldsOf<TagValue, RangeCondition, Range, Tag, Field, Point, WritePoint,
                              Command, BatchCommand, Event, Log, TableData, Table, WarnTag, Warn,
                              WarnSend, WarnRecoveryData, WarnRecovery, WarnRecoveryDataSend,
                              WarnRecoverySend, Device, InstanceTable, Instance, GrpcResult>();
}

}  // namespace
