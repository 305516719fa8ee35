// Exact bytes of the JSON writer: escapes, numbers, bytes, times, dynamic values and records.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "utils/json.h"

namespace {

// The input is bytes, not always valid UTF-8. The row with a NUL passes a length of 5, since a
// bare literal would stop at that first byte.
struct StringCase {
  std::string in;
  std::string want;
};

TEST(JsonWriteString, EscapesAndReplacements) {
  const StringCase cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"back\\slash/", R"("back\\slash/")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {std::string("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"温度 é", "\"温度 é\""},
      {"emoji \xF0\x9F\x98\x80", "\"emoji \xF0\x9F\x98\x80\""},
      {"\xE2\x80\xA8 \xE2\x80\xA9", R"("\u2028 \u2029")"},
      // Invalid UTF-8: every byte that does not start a valid sequence becomes U+FFFD.
      {"a\xffz", R"("a\ufffdz")"},
      {"\xE2\x82", R"("\ufffd\ufffd")"},                      // truncated sequence at the end
      {"\xE2\x82z", R"("\ufffd\ufffdz")"},                    // truncated sequence inside
      {"\xC0\xAF", R"("\ufffd\ufffd")"},                      // overlong '/'
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},            // UTF-16 surrogate
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // past U+10FFFF
      {"\x80", R"("\ufffd")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    json::AppendString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

struct DoubleCase {
  double in;
  std::string want;
};

// Nonzero magnitudes from 1e-6 up to, but not including, 1e21 get plain digits; the others get an
// exponent with a sign and no zero padding. For 12345678901234567890.0 seventeen digits identify
// the double, so 12345678901234567 is followed by three zeros.
TEST(JsonWriteNumber, Float64ShortestWithSwitchToExponent) {
  const DoubleCase cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {100, "100"},
      {123456.789, "123456.789"},
      {1e20, "100000000000000000000"},
      {12345678901234567890.0, "12345678901234567000"},  // shortest digits, then zeros
      {999999999999999868928.0, "999999999999999900000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.5e300, "1.5e+300"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {1e-6, "0.000001"},
      {1.5e-6, "0.0000015"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {-2.5e-9, "-2.5e-9"},
      {1e-10, "1e-10"},
      {1e-100, "1e-100"},
      {5e-324, "5e-324"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    ASSERT_TRUE(json::AppendDouble(out, c.in));
    EXPECT_EQ(out, c.want);
  }
}

// The shortest digits are sought among 32-bit floats. Widening first would keep the value but
// change the text, as a double needs more digits to be told from its neighbours.
TEST(JsonWriteNumber, Float32UsesItsOwnWidth) {
  struct Case {
    float in;
    std::string want;
  };
  const Case cases[] = {
      {0.1f, "0.1"},  // not 0.10000000149011612
      {3.4028235e38f, "3.4028235e+38"},
      {1e21f, "1e+21"},
      {1e20f, "100000000000000000000"},
      {1e-7f, "1e-7"},
      {16777216.0f, "16777216"},
      {-2.5f, "-2.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    json::Writer w;
    w.Float(c.in);
    EXPECT_FALSE(w.Failed());
    EXPECT_EQ(w.str(), c.want);
  }
}

TEST(JsonWriteNumber, NonFiniteFailsTheEncoding) {
  struct Case {
    double in;
    std::string text;
  };
  const Case cases[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string raw;
    EXPECT_FALSE(json::AppendDouble(raw, c.in));
    json::Writer w;
    // The calls are not checked one by one: a failure inside the array has to survive EndArray and
    // still be there when Failed is asked.
    w.BeginArray();
    w.Double(c.in);
    w.EndArray();
    ASSERT_TRUE(w.Failed());
    EXPECT_EQ(w.error().Text(), c.text);
    // Through a dynamic value and at 32-bit width as well.
    auto enc = json::Encode(utils::Value::FromList({utils::Value::Float32(float(c.in))}));
    ASSERT_FALSE(enc.has_value());
    EXPECT_EQ(enc.error().Text(), c.text);
  }
  // The first failure is the one reported, and Clear makes the writer usable again.
  json::Writer w;
  w.Double(std::nan(""));
  w.Double(std::numeric_limits<double>::infinity());
  EXPECT_EQ(w.error().Text(), "json: unsupported value: NaN");
  // Clear has to drop the text along with the error, or the result would not be a bare 1.
  w.Clear();
  w.Int(1);
  EXPECT_FALSE(w.Failed());
  EXPECT_EQ(w.str(), "1");
}

// The calls give only keys, values and container edges. The writer must put a comma between
// siblings, also after a nested container has closed, but none after a key or inside an empty
// container.
TEST(JsonWriter, ContainersCommasAndReuse) {
  json::Writer w;
  w.BeginObject();
  w.Key("a");
  w.BeginArray();
  w.Int(-1);
  w.Uint(18446744073709551615ULL);
  w.BeginObject();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.Null();
  w.EndArray();
  w.Key("b");
  w.Bool(true);
  w.Key("c");
  // Ready-made JSON goes in unquoted and counts as the value of its key, so the next key still
  // gets its comma.
  w.Raw(R"({"x":1})");
  w.Key("d<");
  w.String("v");
  w.EndObject();
  EXPECT_EQ(w.Take(),
            R"({"a":[-1,18446744073709551615,{},[],null],"b":true,"c":{"x":1},"d\u003c":"v"})");
  // After Take the writer starts a fresh document.
  w.BeginArray();
  w.Bool(false);
  w.EndArray();
  EXPECT_EQ(w.str(), "[false]");
  w.Clear();
  w.String("x");
  EXPECT_EQ(w.str(), R"("x")");
}

// Three bytes make four characters and a shorter last group is padded, so one byte gives two
// characters and ==. The bytes fb ff bf split into the six-bit values 62, 63, 62, 63, which pins +
// and / in the alphabet.
TEST(JsonWriter, BytesAsPaddedStandardBase64) {
  struct Case {
    std::vector<uint8_t> in;
    std::string want;
  };
  const Case cases[] = {
      {{}, R"("")"},
      {{'f'}, R"("Zg==")"},
      {{'f', 'o'}, R"("Zm8=")"},
      {{'f', 'o', 'o'}, R"("Zm9v")"},
      {{0xfb, 0xff, 0xbf}, R"("+/+/")"},
      {{0, 0, 0, 0xff}, R"("AAAA/w==")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    json::Writer w;
    w.Bytes(c.in);
    EXPECT_EQ(w.str(), c.want);
    // Reading the text back gives the same bytes.
    EXPECT_EQ(*json::Encode(c.in), c.want);  // a bytes member is not a list of numbers
    // Drops the enclosing quotes: "Zg==" has six characters, so four are taken from position 1.
    // The empty case has size 2 and must decode to no bytes.
    auto back = json::DecodeBase64(c.want.substr(1, c.want.size() - 2));
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    EXPECT_EQ(*back, c.in);
  }
}

TEST(JsonWriter, TimesInRfc3339WithTrimmedFraction) {
  using namespace std::chrono;
  auto base = sys_days(2024y / March / 5) + 7h + 8min + 9s;
  struct Case {
    nanoseconds frac;
    int32_t offset;
    std::string want;
  };
  const Case cases[] = {
      {0ns, 0, R"("2024-03-05T07:08:09Z")"},
      {500ms, 0, R"("2024-03-05T07:08:09.5Z")"},
      {123456789ns, 0, R"("2024-03-05T07:08:09.123456789Z")"},
      {1000ns, 8 * 3600, R"("2024-03-05T15:08:09.000001+08:00")"},
      {120ms, -(5 * 3600 + 30 * 60), R"("2024-03-05T01:38:09.12-05:30")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // The instant is in UTC and the offset, in seconds, changes only how it is shown: 07:08:09
    // with 8 * 3600 reads 15:08:09+08:00, with -19800 it reads 01:38:09-05:30.
    utils::Time t{base + c.frac, c.offset};
    json::Writer w;
    w.Time(t);
    EXPECT_EQ(w.str(), c.want);
  }
}

// Keys come out in byte order whatever the order of insertion, so the capital B precedes a. A
// reference is written as the value it points to, a null one as null. The Float32 member keeps its
// width and reads 0.1.
TEST(JsonWriter, DynamicValues) {
  using utils::Value;
  auto target = std::make_shared<const Value>(Value::String("ref'd"));
  Value::Map m;
  m["z"] = Value::Int8(-8);
  m["a"] = Value::Uint16(16);
  m["B"] = Value::Float32(0.1f);
  m["m"] = Value::FromList({Value::Float64(2.5), Value::Bool(false), Value()});
  m["r"] = Value::Ref(target);
  m["n"] = Value::Ref(nullptr);
  m["b"] = Value::FromBytes({1, 2, 3});
  m["s"] = Value::String("<x>");
  m["i"] = Value::Int64(std::numeric_limits<int64_t>::min());
  auto out = json::Encode(Value::FromMap(std::move(m)));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, R"({"B":0.1,"a":16,"b":"AQID","i":-9223372036854775808,"m":[2.5,false,null],)"
                  R"("n":null,"r":"ref'd","s":"\u003cx\u003e","z":-8})");
  EXPECT_EQ(*json::Encode(Value()), "null");
}

// Records written through field tables: declared order, absent optionals as null, a custom
// field written by a lambda, nested and optional records, lists of records, maps sorted.
struct Inner {
  std::string Name;
  std::optional<double> Level;
};
// The unnamed pointer is not read; its type selects the table for a record. The table is a
// function-local static, built on the first call, so the returned reference stays valid
// afterwards.
const json::Fields<Inner>& JsonFields(const Inner*) {
  static const json::Fields<Inner> f{
      "Inner", {json::Field<&Inner::Name>("name"), json::Field<&Inner::Level>("level")}};
  return f;
}

struct Outer {
  int64_t Id = 0;
  Inner Main;
  std::optional<Inner> Extra;
  std::vector<Inner> All;
  // Tells an absent list from an empty one: nullopt is written as null, an engaged empty vector as
  // [].
  std::optional<std::vector<Inner>> Maybe;
  std::map<std::string, utils::Value> Attrs;
  std::string Secret;
  int32_t Mode = 0;
};
const json::Fields<Outer>& JsonFields(const Outer*) {
  static const json::Fields<Outer> f{
      "Outer",
      {json::Field<&Outer::Id>("id"), json::Field<&Outer::Main>("main"),
       json::Field<&Outer::Extra>("extra"), json::Field<&Outer::All>("all"),
       json::Field<&Outer::Maybe>("maybe"), json::Field<&Outer::Attrs>("attrs"),
       // Written masked, never read.
       json::FieldDef<Outer>{
           "secret", nullptr,
           [](json::Writer& w, const Outer& o) { w.String(o.Secret.empty() ? "" : "******"); }},
       // Read from text or number, written as a number.
       json::FieldDef<Outer>{"mode",
                             [](json::Element e, Outer& o) -> utils::Result<void> {
                               std::string_view s;
                               // The error code is zero on success, so this branch runs when the
                               // element is a string. Then "fast" gives 2 and other text 1, with
                               // no error for an unknown word; a non-string goes on to the integer
                               // read below.
                               if (!e.get_string().get(s)) {
                                 o.Mode = s == "fast" ? 2 : 1;
                                 return {};
                               }
                               return json::Read(e, o.Mode);
                             },
                             [](json::Writer& w, const Outer& o) { w.Int(o.Mode); }}}};
  return f;
}

TEST(JsonWriter, RecordsFollowTheirTables) {
  Outer o;
  o.Id = 7;
  o.Main = {"m", 1.5};
  o.All = {{"a", std::nullopt}, {"b", 0.25}};
  o.Attrs = {{"y", utils::Value::Int(1)}, {"x", utils::Value::String("s")}};
  // Two characters in, six asterisks out: the mask does not give away the length.
  o.Secret = "pw";
  o.Mode = 3;
  auto out = json::Encode(o);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, R"({"id":7,"main":{"name":"m","level":1.5},"extra":null,)"
                  R"("all":[{"name":"a","level":null},{"name":"b","level":0.25}],"maybe":null,)"
                  R"("attrs":{"x":"s","y":1},"secret":"******","mode":3})");

  o.Extra = Inner{"e", std::nullopt};
  o.Maybe = std::vector<Inner>{};
  o.All.clear();
  auto out2 = json::Encode(o);
  ASSERT_TRUE(out2.has_value());
  // Compares just the three changed members as one run of text; they are neighbours in the table,
  // so their order is checked too.
  EXPECT_NE(out2->find(R"("extra":{"name":"e","level":null},"all":[],"maybe":[],)"),
            std::string::npos)
      << *out2;

  // The bad number sits one record deep, yet the whole encoding fails. The error names the value,
  // not the field.
  o.Main.Level = std::numeric_limits<double>::infinity();
  auto bad = json::Encode(o);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "json: unsupported value: +Inf");
}

}  // namespace
