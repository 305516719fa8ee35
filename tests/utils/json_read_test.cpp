// JSON reading into records and values: key matching, null, wrong types, integer rules.
#include <gtest/gtest.h>

#include <thread>

#include "utils/json.h"

namespace {

// One member for each kind of value a field can hold. ID and Id2 have keys that differ only in
// case, and the optional members can tell an absent value from zero.
struct Point {
  std::string ID;
  std::string Id2;
  int32_t Count = 0;
  std::optional<int64_t> Big;
  std::optional<uint32_t> Small;
  double Value = 0;
  float Ratio = 0;
  bool On = false;
  std::optional<std::string> Note;
  utils::Bytes Data;
  utils::Time At;
};
// The overload is chosen by the pointer's type alone; the unnamed argument is never read. The
// table is static because a reference to it is returned, and C++ builds it once even when several
// threads decode their first Point together. Order matters: "ID" stands before "id", so a spelling
// that matches neither exactly goes to ID.
const json::Fields<Point>& JsonFields(const Point*) {
  static const json::Fields<Point> f{
      "Point",
      {json::Field<&Point::ID>("ID"), json::Field<&Point::Id2>("id"),
       json::Field<&Point::Count>("count"), json::Field<&Point::Big>("big"),
       json::Field<&Point::Small>("small"), json::Field<&Point::Value>("value"),
       json::Field<&Point::Ratio>("ratio"), json::Field<&Point::On>("on"),
       json::Field<&Point::Note>("note"), json::Field<&Point::Data>("data"),
       json::Field<&Point::At>("at")}};
  return f;
}

// Nests Point in three ways, directly, in an optional and in a list, beside a map of dynamic
// values and a list of strings.
struct Group {
  std::string Name;
  Point Main;
  std::optional<Point> Extra;
  std::vector<Point> Points;
  std::map<std::string, utils::Value> Attrs;
  std::vector<std::string> Tags;
};
// The name given first here and in Point's table starts the field path in error texts, and also
// names the type when a record is expected and something else comes.
const json::Fields<Group>& JsonFields(const Group*) {
  static const json::Fields<Group> f{
      "Group",
      {json::Field<&Group::Name>("name"), json::Field<&Group::Main>("main"),
       json::Field<&Group::Extra>("extra"), json::Field<&Group::Points>("points"),
       json::Field<&Group::Attrs>("attrs"), json::Field<&Group::Tags>("tags")}};
  return f;
}

TEST(JsonRead, KeysMatchWithoutCaseExactMatchFirst) {
  // "ID" and "id" are both declared: each member goes to its exact key; other spellings fold
  // onto the first declared key that matches.
  auto p = json::Decode<Point>(R"({"ID":"exact","id":"lower","COUNT":3,"Value":2.5,"oN":true})");
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  EXPECT_EQ(p->ID, "exact");
  EXPECT_EQ(p->Id2, "lower");
  EXPECT_EQ(p->Count, 3);
  EXPECT_EQ(p->Value, 2.5);
  EXPECT_TRUE(p->On);

  // "Id" equals neither declared key but folds onto both, so the first one declared, "ID", takes
  // it and Id2 stays empty.
  auto q = json::Decode<Point>(R"({"Id":"folded"})");
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->ID, "folded");
  EXPECT_EQ(q->Id2, "");

  // A later member for the same field wins; unknown members are ignored whatever they hold.
  auto r = json::Decode<Point>(R"({"count":1,"unknown":{"x":[1,"a",null]},"Count":2})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Count, 2);
}

// The record is filled before decoding, so a member left alone can be told from one that was
// reset. Strings and integers keep their values under null, while the optional and the byte list
// are emptied.
TEST(JsonRead, NullLeavesFieldsAlone) {
  Point p;
  p.ID = "keep";
  p.Count = 5;
  p.Big = 9;
  p.Data = {1};
  ASSERT_TRUE(json::DecodeInto(
      R"({"ID":null,"count":null,"big":null,"data":null,"at":null,"note":null})", p));
  EXPECT_EQ(p.ID, "keep");
  EXPECT_EQ(p.Count, 5);
  EXPECT_FALSE(p.Big.has_value());  // an optional becomes absent
  EXPECT_TRUE(p.Data.empty());
  EXPECT_FALSE(p.Note.has_value());
  // A whole document of null is no error either: it yields a record.
  EXPECT_TRUE(json::Decode<Point>("null").has_value());
}

// Takes the integer fields to their limits: -2^63 for the int64 and 2^32 - 1 = 4294967295 for the
// uint32. One step beyond each range is covered by the failing cases of the next test.
TEST(JsonRead, ValuesOfEachKind) {
  auto p = json::Decode<Point>(
      R"({"big":-9223372036854775808,"small":4294967295,"value":1e3,"ratio":0.1,)"
      R"("note":"n","data":"AQID","at":"2024-03-05T07:08:09.5+08:00","value":-0})");
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  EXPECT_EQ(*p->Big, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(*p->Small, 4294967295u);
  // Compared with 0.1f, not 0.1: the float nearest to 0.1 differs from the double nearest to it.
  EXPECT_EQ(p->Ratio, 0.1f);
  EXPECT_EQ(*p->Note, "n");
  EXPECT_EQ(p->Data, (utils::Bytes{1, 2, 3}));
  // The offset is kept, here 8 * 3600 = 28800 seconds, so formatting gives back the local time and
  // "+08:00" instead of converting to UTC.
  EXPECT_EQ(p->At.offsetSeconds, 8 * 3600);
  EXPECT_EQ(utils::FormatRFC3339Nano(p->At), "2024-03-05T07:08:09.5+08:00");
  // A document need not be an object: a bare number decodes too, with or without an exponent.
  auto v = json::Decode<double>("1e3");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, 1000);
  EXPECT_EQ(*json::Decode<double>("7"), 7);
}

// One member of the wrong type fails the whole decode; no partly filled record comes back. The
// complete text is compared, since it tells the user which field and type were at fault.
TEST(JsonRead, WrongTypesFailTheDocument) {
  struct Case {
    std::string doc;
    std::string text;
  };
  // Integer fields go by how the number is written, not just its value: 1.0 and 1e3 are refused
  // although both are whole. The message shows the number as parsed, hence "1" and "1000". The
  // range cases are one past the limit, such as 2147483648 = 2^31 for int32, and 1e39 is beyond a
  // float's maximum of about 3.4e38. In "AQ*D" the bad character is at index 2, counting from
  // zero.
  const Case cases[] = {
      {R"({"ID":1})", "json: cannot unmarshal number 1 into field Point.ID of type string"},
      {R"({"count":"3"})", "json: cannot unmarshal string into field Point.count of type int32"},
      {R"({"count":1.5})",
       "json: cannot unmarshal number 1.5 into field Point.count of type int32"},
      {R"({"count":1.0})", "json: cannot unmarshal number 1 into field Point.count of type int32"},
      {R"({"big":1e3})", "json: cannot unmarshal number 1000 into field Point.big of type int64"},
      {R"({"count":2147483648})",
       "json: cannot unmarshal number 2147483648 into field Point.count of type int32"},
      {R"({"big":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field Point.big of type int64"},
      {R"({"small":-1})", "json: cannot unmarshal number -1 into field Point.small of type uint32"},
      {R"({"small":4294967296})",
       "json: cannot unmarshal number 4294967296 into field Point.small of type uint32"},
      {R"({"value":"1"})", "json: cannot unmarshal string into field Point.value of type float64"},
      {R"({"ratio":1e39})",
       "json: cannot unmarshal number 1e+39 into field Point.ratio of type float32"},
      {R"({"on":1})", "json: cannot unmarshal number 1 into field Point.on of type bool"},
      {R"({"on":"true"})", "json: cannot unmarshal string into field Point.on of type bool"},
      {R"({"note":[]})", "json: cannot unmarshal array into field Point.note of type string"},
      {R"({"data":"AQ*D"})",
       "json: cannot unmarshal string into field Point.data of type bytes "
       "(illegal base64 data at input byte 2)"},
      {R"({"at":"yesterday"})",
       "json: cannot unmarshal string into field Point.at of type time (parsing time "
       "\"yesterday\": not RFC 3339 (want 2006-01-02T15:04:05Z07:00))"},
      {R"({"at":0})", "json: cannot unmarshal number 0 into field Point.at of type time"},
      {R"([1])", "json: cannot unmarshal array into value of type Point"},
      {R"("x")", "json: cannot unmarshal string into value of type Point"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    auto p = json::Decode<Point>(c.doc);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().Text(), c.text);
  }
}

TEST(JsonRead, NestedRecordsListsAndMaps) {
  auto g = json::Decode<Group>(
      R"({"name":"g","main":{"id":"m","count":1},"extra":{"ID":"e"},)"
      R"("points":[{"ID":"p1"},{"ID":"p2","count":2}],)"
      R"("attrs":{"n":1,"s":"x","b":true,"z":null,"l":[1,"a"],"o":{"k":2.5}},"tags":["a","b"]})");
  ASSERT_TRUE(g.has_value()) << g.error().Text();
  // Exact matching comes first inside nested records as well: "id" fills Id2, not ID.
  EXPECT_EQ(g->Main.Id2, "m");
  ASSERT_TRUE(g->Extra.has_value());
  EXPECT_EQ(g->Extra->ID, "e");
  ASSERT_EQ(g->Points.size(), 2u);
  EXPECT_EQ(g->Points[1].Count, 2);
  EXPECT_EQ(g->Tags, (std::vector<std::string>{"a", "b"}));
  using utils::Value;
  EXPECT_EQ(g->Attrs.at("n"), Value::Float64(1));  // every number is a float64
  EXPECT_EQ(g->Attrs.at("s"), Value::String("x"));
  EXPECT_EQ(g->Attrs.at("b"), Value::Bool(true));
  EXPECT_EQ(g->Attrs.at("z"), Value());
  EXPECT_EQ(g->Attrs.at("l"), Value::FromList({Value::Float64(1), Value::String("a")}));
  EXPECT_EQ(g->Attrs.at("o"), Value::FromMap({{"k", Value::Float64(2.5)}}));

  // Errors deep inside name the path from the outer record.
  struct Case {
    std::string doc;
    std::string text;
  };
  // The path starts at Group and adds the declared key of each level. Lists add no index, so a
  // fault in the second point reads "Group.points.ID", and an optional adds no step of its own.
  const Case cases[] = {
      {R"({"main":{"count":"x"}})",
       "json: cannot unmarshal string into field Group.main.count of type int32"},
      {R"({"extra":{"on":0}})",
       "json: cannot unmarshal number 0 into field Group.extra.on of type bool"},
      {R"({"points":[{"ID":"ok"},{"ID":false}]})",
       "json: cannot unmarshal bool into field Group.points.ID of type string"},
      {R"({"points":{}})", "json: cannot unmarshal object into field Group.points of type array"},
      {R"({"tags":"a"})", "json: cannot unmarshal string into field Group.tags of type array"},
      {R"({"attrs":[]})", "json: cannot unmarshal array into field Group.attrs of type object"},
      {R"({"main":1})", "json: cannot unmarshal number 1 into field Group.main of type Point"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    auto r = json::Decode<Group>(c.doc);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.text);
  }
}

// Without a record to guide it, a document becomes a tree of values. Encoding writes object keys
// in sorted order, so the input with "b" before "a" comes back with "a" first.
TEST(JsonRead, DynamicValueDocument) {
  using utils::Value;
  auto v = json::Decode<Value>(R"([18446744073709551615,-3,null,{"a":{}}])");
  ASSERT_TRUE(v.has_value());
  // 18446744073709551615 is 2^64 - 1, which a float64 rounds to 2^64. The literal on the expected
  // side rounds the same way, so the two compare equal.
  EXPECT_EQ(*v, Value::FromList({Value::Float64(18446744073709551615.0), Value::Float64(-3),
                                 Value(), Value::FromMap({{"a", Value::FromMap({})}})}));
  // Writing it back gives the same text for what a float64 can hold.
  EXPECT_EQ(*json::Encode(*json::Decode<Value>(R"({"b":[1.5,"x"],"a":true})")),
            R"({"a":true,"b":[1.5,"x"]})");
}

TEST(JsonRead, InvalidAndEmptyInput) {
  // Nothing but white space counts as a document that ended too early, with a text of its own, not
  // as invalid JSON.
  for (std::string_view doc : {"", "   ", "\n\t"}) {
    auto r = json::Decode<Point>(doc);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "unexpected end of JSON input");
  }
  // Each is broken differently: an unclosed object, a missing value, single quotes, a trailing
  // comma, a cut-off literal, and text after a complete document. Only the prefix of the error is
  // compared, so the detail behind it is free to vary.
  for (std::string_view doc : {"{", R"({"ID":})", "{'a':1}", "[1,]", "nul", R"({"a":1} x)"}) {
    SCOPED_TRACE(doc);
    auto r = json::Decode<Point>(doc);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Text().starts_with("json: invalid JSON: ")) << r.error().Text();
  }
}

TEST(JsonRead, ParserIsPerThread) {
  // Each thread decodes with its own parser; results do not bleed across threads.
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  // Each thread has its own range of counts, so a result from another thread would be noticed: t =
  // 2, i = 123 gives count 2123 and an ID of 123 % 50 = 23 characters. The changing length also
  // catches text left over from an earlier document.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &bad] {
      for (int i = 0; i < 200; ++i) {
        std::string doc = R"({"count":)" + std::to_string(t * 1000 + i) + R"(,"ID":")" +
                          std::string(size_t(i % 50), 'x') + R"("})";
        auto p = json::Decode<Point>(doc);
        if (!p || p->Count != t * 1000 + i || p->ID.size() != size_t(i % 50)) ++bad;
      }
    });
  }
  // Joined before `bad` is read, and before it goes out of scope, since the threads hold a
  // reference to it.
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

// The result is the index of the key, or -1. "SerialNo" gives 1 although key 0 matches it by
// folding, because an exact match anywhere beats a fold; "SERIALNO" folds onto both and gets the
// first. Lengths must agree, so neither "nam" nor "names" matches "name".
TEST(JsonMatchField, ExactThenAsciiFold) {
  const std::string_view keys[] = {"serialNo", "SerialNo", "name"};
  EXPECT_EQ(json::MatchField(keys, "SerialNo"), 1);
  EXPECT_EQ(json::MatchField(keys, "serialNo"), 0);
  EXPECT_EQ(json::MatchField(keys, "SERIALNO"), 0);
  EXPECT_EQ(json::MatchField(keys, "NAME"), 2);
  EXPECT_EQ(json::MatchField(keys, "nam"), -1);
  EXPECT_EQ(json::MatchField(keys, "names"), -1);
}

TEST(JsonBase64, RejectsMalformedText) {
  // Covers missing padding ("AB", "ABC"), too much of it ("A===", "ABCD="), data after it ("AB=C",
  // "AB==CD==") and a control character.
  for (std::string_view s : {"A", "AB", "ABC", "A===", "AB=C", "ABCD=", "AB==CD==", "AB\x01="}) {
    SCOPED_TRACE(s);
    EXPECT_FALSE(json::DecodeBase64(s).has_value());
  }
  // Line breaks are the exception: CR and LF are skipped, so "Zm9v" (foo) and "YmFy" (bar) join
  // up.
  auto lines = json::DecodeBase64("Zm9v\r\nYmFy");
  ASSERT_TRUE(lines.has_value());
  EXPECT_EQ(std::string(lines->begin(), lines->end()), "foobar");
}

}  // namespace

namespace {

// A record with a field that holds a JSON document as text, decoded while the outer one is
// being read.
struct Envelope {
  std::string Kind;
  Point Inner;
  // Declared and sent after the nested document, so it shows whether the outer reading goes on
  // correctly once the inner decode is over.
  int32_t After = 0;
};
const json::Fields<Envelope>& JsonFields(const Envelope*) {
  static const json::Fields<Envelope> f{
      "Envelope",
      {json::Field<&Envelope::Kind>("kind"),
       json::FieldDef<Envelope>{"inner",
                                [](json::Element e, Envelope& o) -> utils::Result<void> {
                                  std::string text;
                                  // The text is read into a string of its own before the second
                                  // decode starts. A member that is not a string returns here,
                                  // with Inner untouched.
                                  if (auto r = json::Read(e, text); !r) return r;
                                  // Returning the inner result makes a fault in the nested text
                                  // fail the outer document. Its path is joined to the outer one:
                                  // "Envelope.inner.count", not "Point.count".
                                  return json::DecodeInto(text, o.Inner);
                                },
                                nullptr},
       json::Field<&Envelope::After>("after")}};
  return f;
}

TEST(JsonRead, DocumentDecodedInsideAnotherKeepsTheOuterIntact) {
  auto env = json::Decode<Envelope>(
      R"({"kind":"k","inner":"{\"ID\":\"nested\",\"count\":[1,2,3,4,5,6,7,8,9]}","after":7})");
  ASSERT_FALSE(env.has_value());  // count is not an int: the nested error comes through
  EXPECT_EQ(env.error().Text(),
            "json: cannot unmarshal array into field Envelope.inner.count of type int32");

  // The same envelope with a valid nested document. Its unknown member "x" must be skipped with
  // everything inside it before "count" is read, and the outer "after" must still arrive.
  env = json::Decode<Envelope>(
      R"({"kind":"k","inner":"{\"ID\":\"nested\",\"x\":{\"y\":[1,2,3]},\"count\":4}","after":7})");
  ASSERT_TRUE(env.has_value()) << env.error().Text();
  EXPECT_EQ(env->Inner.ID, "nested");
  EXPECT_EQ(env->Inner.Count, 4);
  EXPECT_EQ(env->After, 7);
}

TEST(JsonRead, IntegersBeyondSixtyFourBits) {
  // Valid JSON: a dynamic value reads them as float64, an integer field refuses them.
  auto v =
      json::Decode<utils::Value>(R"({"a":18446744073709551616,"b":"123456789012345678901",)"
                                 R"("c":-9223372036854775809,"d":[1e2,99999999999999999999]})");
  ASSERT_TRUE(v.has_value()) << v.error().Text();
  // 2^64 = 18446744073709551616 is written with the shortest digits that read back as the same
  // float64, filled up with zeros. "b" keeps all its digits because it is a string, and
  // 99999999999999999999 rounds to 10^20.
  EXPECT_EQ(*json::Encode(*v), R"({"a":18446744073709552000,"b":"123456789012345678901",)"
                               R"("c":-9223372036854776000,"d":[100,100000000000000000000]})");
  // The message shows the rounded float64, unlike 9223372036854775808 in the test of wrong types,
  // which still fits an unsigned 64-bit integer and is printed exactly.
  auto p = json::Decode<Point>(R"({"big":18446744073709551616})");
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(
      p.error().Text(),
      "json: cannot unmarshal number 18446744073709552000 into field Point.big of type int64");
  // Numbers that are invalid in any width still fail as invalid JSON.
  EXPECT_TRUE(json::Decode<utils::Value>("[01]").error().Text().starts_with("json: invalid JSON"));
}

}  // namespace
