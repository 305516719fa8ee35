// The shared text helpers: escaping rules by markup, ASCII folding, float layouts, integer
// digits with their faults and texts, and the write loop.
#include "utils/text.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <expected>
#include <random>
#include <string>
#include <thread>

#include "utils/fdio.h"
#include "utils/number_text.h"

namespace {

TEST(JsonString, MarkupDecidesOnlyLessGreaterAndAmpersand) {
  const std::string in = "<a>&\"\\\n\xE2\x80\xA8\xff温";
  std::string escaped, kept;
  utils::AppendJsonString(escaped, in, utils::JsonMarkup::Escape);
  utils::AppendJsonString(kept, in, utils::JsonMarkup::Keep);
  EXPECT_EQ(escaped, R"("\u003ca\u003e\u0026\"\\\n\u2028\ufffd温")");
  EXPECT_EQ(kept, R"("<a>&\"\\\n\u2028\ufffd温")");
}

// A text that needs more room than the writer makes ahead gets more for the rest: runes and
// escapes at the edge of a round stay whole, and what the output held before stays in front.
TEST(JsonString, HeavilyEscapedTextsComeOutWholeAcrossRounds) {
  for (size_t pad : {4094u, 4095u, 4096u, 8190u}) {
    const std::string in = std::string(pad, 'a') + "温\"\xE2\x80\xA8\xC3" + std::string(5000, '<');
    std::string out = "x";
    utils::AppendJsonString(out, in, utils::JsonMarkup::Escape);
    std::string want = "x\"" + std::string(pad, 'a') + "温\\\"\\u2028\\ufffd";
    for (int k = 0; k < 5000; ++k) want += "\\u003c";
    want += '"';
    EXPECT_EQ(out, want) << pad;
  }
}

// Against a plain byte-by-byte reading of the rules, on random texts of every length around the
// writer's 16-byte steps: runs found a block at a time end exactly where the rules say.
TEST(JsonString, AgreesWithTheRulesByteByByte) {
  auto reference = [](std::string_view s, bool markup) {
    std::string out = "\"";
    for (size_t i = 0; i < s.size();) {
      size_t width;
      const char32_t r = utils::DecodeRune(s, i, width);
      const std::string_view rune = s.substr(i, width);
      i += width;
      if (r == utils::kBadRune) {
        out += "\\ufffd";
      } else if (r == 0x2028 || r == 0x2029) {
        out += r == 0x2028 ? "\\u2028" : "\\u2029";
      } else if (r == '"' || r == '\\') {
        out += '\\';
        out += char(r);
      } else if (r == '\n' || r == '\r' || r == '\t') {
        out += r == '\n' ? "\\n" : r == '\r' ? "\\r" : "\\t";
      } else if (r < 0x20 || (markup && (r == '<' || r == '>' || r == '&'))) {
        out += fmt::format("\\u{:04x}", uint32_t(r));
      } else {
        out += rune;
      }
    }
    return out + '"';
  };
  const std::string alphabet[] = {
      "a", "Z",  " ",    "~",        "\x7f", "\"",           "\\",   "<",       ">",
      "&", "\n", "\x01", "\xc3\xa9", "温",   "\xe2\x80\xa8", "\xff", "\xe2\x80"};
  std::mt19937 rng(7);
  for (int n = 0; n < 3000; ++n) {
    // Half of them start with bytes that take six each, so that the room made ahead runs out
    // inside a long run that follows.
    std::string in = n % 2 ? std::string(rng() % 40, '\x01') + std::string(rng() % 300, 'x') : "";
    const size_t parts = size_t(n % 70);
    for (size_t k = 0; k < parts; ++k) {
      // Mostly plain letters, as in log lines, so that long safe runs meet the block edges.
      in += rng() % 4 ? std::string(rng() % 20, 'x') : alphabet[rng() % std::size(alphabet)];
    }
    for (bool markup : {false, true}) {
      std::string out;
      utils::AppendJsonString(out, in,
                              markup ? utils::JsonMarkup::Escape : utils::JsonMarkup::Keep);
      ASSERT_EQ(out, reference(in, markup)) << n;
    }
  }
}

TEST(Fold, OnlyAsciiLettersMatchAcrossCase) {
  EXPECT_TRUE(utils::EqualFold("PassWord", "password"));
  EXPECT_TRUE(utils::EqualFold("", ""));
  EXPECT_FALSE(utils::EqualFold("password", "passwor"));
  EXPECT_FALSE(utils::EqualFold("@", "`"));  // one bit apart, but not letters
  EXPECT_FALSE(utils::EqualFold("[", "{"));
  EXPECT_FALSE(utils::EqualFold("\xC3\xA9", "\xC3\x89"));  // é and É: not ASCII
  EXPECT_EQ(utils::AsciiLower("Log.Level-É"), "log.level-É");
  EXPECT_EQ(utils::AsciiUpper("log.level-é"), "LOG.LEVEL-é");
}

TEST(FloatText, LayoutsSwitchToExponentAtTheirBounds) {
  struct Case {
    double in;
    const char* plain;
    const char* json;
    const char* record;
    const char* g;
  };
  const Case cases[] = {
      {0, "0", "0", "0", "0"},
      {-0.0, "-0", "-0", "-0", "-0"},
      {1e-7, "0.0000001", "1e-7", "1e-07", "1e-07"},
      {1e-6, "0.000001", "0.000001", "1e-06", "1e-06"},
      {1.5e-5, "0.000015", "0.000015", "1.5e-05", "1.5e-05"},
      {1e-4, "0.0001", "0.0001", "0.0001", "0.0001"},
      {999999.5, "999999.5", "999999.5", "999999.5", "999999.5"},
      {1e6, "1000000", "1000000", "1000000", "1e+06"},
      {-1.25e20, "-125000000000000000000", "-125000000000000000000", "-125000000000000000000",
       "-1.25e+20"},
      {1e21, "1000000000000000000000", "1e+21", "1e+21", "1e+21"},
      {1e100, nullptr, "1e+100", "1e+100", "1e+100"},
      {1e-300, nullptr, "1e-300", "1e-300", "1e-300"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004", "0.30000000000000004",
       "0.30000000000000004"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto text = [&](const utils::FloatLayout& layout) {
      std::string out;
      utils::AppendFloat(out, c.in, layout);
      return out;
    };
    if (c.plain) {
      EXPECT_EQ(text(utils::kFloatPlain), c.plain);
    }
    EXPECT_EQ(text(utils::kFloatJson), c.json);
    EXPECT_EQ(text(utils::kFloatRecord), c.record);
    EXPECT_EQ(text(utils::kFloatG), c.g);
  }
  std::string f;
  utils::AppendFloat(f, 0.1f, utils::kFloatPlain);  // shortest at its own width
  EXPECT_EQ(f, "0.1");
  for (double v : {NAN, INFINITY, -INFINITY}) {
    std::string out;
    utils::AppendFloat(out, v, utils::kFloatJson);
    EXPECT_EQ(out, std::isnan(v) ? "NaN" : v > 0 ? "+Inf" : "-Inf");
  }
}

// Short decimals take a quicker path than the general shortest-digits algorithm; both must give
// the same digits. The reference reads the digits off the standard library's shortest
// scientific text. The texts are short decimals of every size, their neighbouring doubles (one
// unit away: the quick path must refuse or agree), results of arithmetic, and random bits.
TEST(FloatText, ShortestDigitsAgreeWithTheStandardLibrary) {
  auto reference = [](double v) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, size_t(r.ptr - buf));
    size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e)) {
      if (c != '.' && c != '-') digits += c;
    }
    return fmt::format("{}{}e{}", std::signbit(v) ? "-" : "", digits,
                       std::stoi(std::string(sci.substr(e + 1))));
  };
  auto ours = [](double v) {
    utils::ShortestDigits d = utils::Shortest(v);
    return fmt::format("{}{}e{}", d.negative ? "-" : "",
                       std::string_view(d.digits, size_t(d.count)), d.exp10);
  };
  std::mt19937_64 rng(20261216);
  const double pow10[] = {1,   1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,
                          1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17};
  int failures = 0;
  auto check = [&](double v) {
    if (!std::isfinite(v) || failures > 10) return;
    const std::string want = reference(v);
    const std::string got = ours(v);
    if (got != want) {
      ++failures;
      ADD_FAILURE() << fmt::format("{:.17g}: {} instead of {}", v, got, want);
    }
  };
  for (double v : {0.0, -0.0, 1.0, 0.1, 0.3, 46.34, 1853.646, 826266173.0, 2.25e7, 2.25e15,
                   2251799813685247.0, 9007199254740993.0, 1e-300, 5e-324, 0.1 + 0.2}) {
    check(v);
    check(-v);
  }
  for (int i = 0; i < 300000; ++i) {
    const double decimal = double(int64_t(rng() % 2000000000) - 1000000000) / pow10[rng() % 11];
    check(decimal);
    check(std::nextafter(decimal, INFINITY));
    check(std::nextafter(decimal, -INFINITY));
    check(double(rng() % 100000000000000000ull) / pow10[rng() % 18]);
    check(double(rng() % 10000) * pow10[rng() % 18]);
    check(decimal * 1.37 / 3);
    uint64_t bits = rng();
    double any;
    std::memcpy(&any, &bits, sizeof any);
    check(any);
  }
}

TEST(IntegerText, DigitsSignsAndFaults) {
  using utils::NumberFault;
  struct Case {
    std::string_view digits;
    unsigned base;
    bool underscores;
    std::expected<uint64_t, NumberFault> want;
  };
  const Case cases[] = {
      {"18446744073709551615", 10, false, UINT64_MAX},
      {"18446744073709551616", 10, false, std::unexpected(NumberFault::Range)},
      {"99999999999999999999x", 10, false, std::unexpected(NumberFault::Syntax)},
      {"", 10, false, std::unexpected(NumberFault::Syntax)},
      {"fF", 16, false, 255},
      {"g", 16, false, std::unexpected(NumberFault::Syntax)},
      {"19", 8, false, std::unexpected(NumberFault::Syntax)},
      {"1_0", 10, true, 10},
      {"1_0", 10, false, std::unexpected(NumberFault::Syntax)},
      {"__", 10, true, std::unexpected(NumberFault::Syntax)},
      {"+1", 10, false, std::unexpected(NumberFault::Syntax)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.digits);
    EXPECT_EQ(utils::ParseDigits(c.digits, c.base, c.underscores), c.want);
  }
  EXPECT_EQ(utils::ParseInt64("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(utils::ParseInt64("+9223372036854775807"), INT64_MAX);
  EXPECT_EQ(utils::ParseInt64("9223372036854775808"), std::unexpected(NumberFault::Range));
  EXPECT_EQ(utils::ParseInt64("-"), std::unexpected(NumberFault::Syntax));
  EXPECT_EQ(utils::ParseInt64(" 1"), std::unexpected(NumberFault::Syntax));

  const std::string in = "a\"b\\\t\x01";
  EXPECT_EQ(
      utils::ParseError("ParseInt", in, NumberFault::Syntax, utils::QuoteInput::Escaped).Text(),
      R"(strconv.ParseInt: parsing "a\"b\\\t\x01": invalid syntax)");
  EXPECT_EQ(utils::ParseError("ParseInt", in, NumberFault::Range, utils::QuoteInput::AsIs).Text(),
            "strconv.ParseInt: parsing \"" + in + "\": value out of range");
}

TEST(WriteAll, WritesEverythingOrReportsTheFailure) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string data(100000, 'x');  // more than the pipe holds: written as it is read
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, size_t(n));
  });
  utils::WriteOutcome w = utils::WriteAll(fds[1], data);
  close(fds[1]);
  reader.join();
  close(fds[0]);
  EXPECT_EQ(w.err, 0);
  EXPECT_EQ(w.written, data.size());
  EXPECT_EQ(got, data);

  w = utils::WriteAll(-1, "line\n");
  EXPECT_EQ(w.err, EBADF);
  EXPECT_EQ(w.written, 0u);
}

TEST(Text, HeadNeverSplitsACharacter) {
  struct Case {
    std::string_view in;
    size_t max;
    std::string_view want;
  };
  const Case cases[] = {
      {"short", 10, "short"},
      {"exactly", 7, "exactly"},
      {"abcdef", 3, "abc"},
      {"a\u4e2d\u6587", 2, "a"},        // the 3-byte character would be cut: left out whole
      {"a\u4e2d\u6587", 4, "a\u4e2d"},  // ends on a boundary
      {"a\u4e2d\u6587", 6, "a\u4e2d"},  // one byte short of the second character
      {"\xf0\x9f\x98\x80z", 3, ""},     // a 4-byte character cut before its end
      {"ab", 0, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utils::Head(c.in, c.max), c.want) << c.in << " / " << c.max;
  }
}

}  // namespace
