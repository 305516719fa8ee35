/*
 * Checks the logger from level filtering to the exact bytes of its JSON and text lines. Most tests
 * build a logger over an in-memory sink with a fixed clock, log through it and compare whole
 * lines, so a change in field order, quoting or time format shows up as a failure. Context values
 * become attributes when a logger is bound to the context, and loggers derived from one another
 * share their level. Tests of the package-level functions replace the process-wide default logger,
 * so their fixture puts it back afterwards; where real output matters, they redirect the stdout
 * and stderr descriptors to a file.
 */
#include "logger/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <regex>
#include <sstream>

#include "logger/text.h"

namespace logger {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// 2024-03-05 07:08:09.120 at +08:00.
utils::Time FixedTime() {
  // The instant is kept in UTC with the offset beside it: 23:08:09.120 on March 4 plus 8 * 3600
  // seconds gives 07:08:09.120 on March 5, so a formatter that forgets the offset gets the day
  // wrong as well as the hour.
  utils::Time t;
  t.utc = sys_days(2024y / March / 4) + 23h + 8min + 9s + 120ms;
  t.offsetSeconds = 8 * 3600;
  return t;
}

// Level 4 lets INFO and above through. The two Syslog values come out as service and projectId on
// lines of a logger bound to a context.
Config Cfg(std::string format, LogLevel level = 4) {
  Config c;
  c.Format = std::move(format);
  c.Level = level;
  c.Syslog = Syslog{"p1-s1-d1", "p1"};
  return c;
}

// A logger together with the memory sink it writes to. The sink must stay declared before the
// logger, because members are initialised in declaration order and the logger's initialiser uses
// it.
struct Captured {
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  Logger log;
  explicit Captured(const Config& cfg) : log(NewLogger(cfg, sink, FixedTime)) {}
};

// Runs fn with the descriptor fd sent to a temporary file and returns what was written to it.
template <class F>
std::string CaptureFd(int fd, F fn) {
  // Text already buffered by stdio belongs to the old target, so it is flushed before the
  // descriptor is switched.
  std::fflush(nullptr);
  char path[] = "/tmp/logger_capture_XXXXXX";
  int tmp = ::mkstemp(path);
  // The duplicate keeps the original target open while fd points at the temporary file, and is
  // what fd is restored from.
  int saved = ::dup(fd);
  ::dup2(tmp, fd);
  fn();
  // Flushed again while fd still points at the file; otherwise text that fn left in a stdio buffer
  // would go to the restored descriptor and be missing from the result.
  std::fflush(nullptr);
  ::dup2(saved, fd);
  ::close(saved);
  ::close(tmp);
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  ::unlink(path);
  return ss.str();
}

// Leaves the default logger as the process starts with it.
class DefaultLoggerTest : public ::testing::Test {
 protected:
  // The default logger is process-wide, so a sink or level set by one test would otherwise carry
  // over into the next.
  void TearDown() override { SetDefault(Logger()); }
};

// Counts the writes it receives.
struct CountingSink final : Sink {
  // Counts calls and not lines, which is how the batch test tells one joined write from several.
  // The counter has no lock, so use it from a single thread.
  void Write(std::string_view text) override {
    ++writes;
    all.append(text);
  }
  int writes = 0;
  std::string all;
};

TEST(Lines, ABatchWritesItsLinesAtOnceWhenItEnds) {
  auto sink = std::make_shared<CountingSink>();
  Logger log = NewLogger(Cfg("json"), sink, FixedTime);
  {
    LineBatch batch;
    log.Infof("one");
    {
      LineBatch inner;  // joins the outer batch
      log.Infof("two");
    }
    // The inner batch has already ended here, yet nothing was written: only the end of the
    // outermost batch writes the lines out.
    EXPECT_EQ(sink->writes, 0);
    log.Infof("three");
  }
  ASSERT_EQ(sink->writes, 1);
  EXPECT_EQ(std::count(sink->all.begin(), sink->all.end(), '\n'), 3);
  EXPECT_LT(sink->all.find("one"), sink->all.find("two"));
  EXPECT_LT(sink->all.find("two"), sink->all.find("three"));

  // Without a batch each line is its own write; a long batch is written as it grows.
  log.Infof("four");
  EXPECT_EQ(sink->writes, 2);
  {
    LineBatch batch;
    // About 200 KB in a single batch. The count stood at 2, so reaching 4 while the batch is still
    // open proves at least two writes before its end.
    for (int i = 0; i < 200; ++i) log.Infof("{}", std::string(1000, 'x'));
    EXPECT_GE(sink->writes, 4);
  }
  // 3 lines from the first batch, 1 written alone and 200 from the long batch make 204, so
  // splitting a batch loses and repeats nothing.
  EXPECT_EQ(std::count(sink->all.begin(), sink->all.end(), '\n'), 204);
}

// Levels 0 to 2 mean ERROR, 3 WARN, 4 INFO and 5 DEBUG; a number above 5 falls back to INFO and
// does not become more verbose, even at the largest 32-bit value.
TEST(Level, MappingAndThreshold) {
  struct Case {
    LogLevel level;
    Level mapped;
    const char* written;  // which of debug, info, warn, error lines come out
  };
  const Case cases[] = {
      {0, Level::Error, "E"},           {1, Level::Error, "E"},  {2, Level::Error, "E"},
      {3, Level::Warn, "WE"},           {4, Level::Info, "IWE"}, {5, Level::Debug, "DIWE"},
      {6, Level::Info, "IWE"},          {7, Level::Info, "IWE"}, {100, Level::Info, "IWE"},
      {0xFFFFFFFF, Level::Info, "IWE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    EXPECT_EQ(getLevel(c.level), c.mapped);
    Captured cap(Cfg("text", c.level));
    cap.log.Debugf("D");
    cap.log.Infof("I");
    cap.log.Warnf("W");
    cap.log.Errorf("E");
    std::string got;
    // These lines carry no attributes, so msg is the last field and what follows "msg=" (4
    // characters) is the message alone. At level 3 the letters add up to "WE".
    for (const std::string& line : cap.sink->Lines()) got += line.substr(line.find("msg=") + 4);
    EXPECT_EQ(got, c.written);
  }
  EXPECT_EQ(LevelName(Level::Debug), "DEBUG");
  EXPECT_EQ(LevelName(Level::Warn), "WARN");
}

// Derived loggers refer to the same level as their parent, so a change made through either one
// takes effect in both.
TEST(Level, SharedByDerivedLoggers) {
  Captured cap(Cfg("text", 4));
  Logger derived = cap.log.WithField("k", std::string("v")).WithContext(utils::Context());
  EXPECT_FALSE(cap.log.IsLevelEnabled(5));
  derived.SetLevel(5);
  EXPECT_TRUE(cap.log.IsLevelEnabled(5));
  cap.log.Debugf("now visible");
  EXPECT_EQ(cap.sink->Lines().size(), 1u);
  // At level 1 the warning is dropped and the error kept, which moves the count from 1 to 2.
  cap.log.SetLevel(1);
  derived.Warnf("hidden");
  derived.Errorf("shown");
  EXPECT_EQ(cap.sink->Lines().size(), 2u);
}

// An argument that counts how often it is formatted. The counter sits behind a pointer, so copies
// of the argument add to the same number and a const formatter can still raise it.
struct Costly {
  int* formatted;
};

}  // namespace
}  // namespace logger

// A specialisation of an fmt template cannot be written inside namespace logger, so both
// namespaces are closed before it and reopened after it. The unnamed namespace does not get in the
// way, since its names stay reachable within the same source file.
template <>
struct fmt::formatter<logger::Costly> : fmt::formatter<int> {
  auto format(const logger::Costly& c, fmt::format_context& ctx) const {
    ++*c.formatted;
    return fmt::formatter<int>::format(42, ctx);
  }
};

namespace logger {
namespace {

// Debug calls below the threshold must return before touching their arguments, in the plain,
// context and ln forms alike. The final Infof proves that the counter works, as zero would
// otherwise mean little.
TEST(Level, NothingIsFormattedBelowTheThreshold) {
  Captured cap(Cfg("json", 4));
  int formatted = 0;
  cap.log.Debugf("{}", Costly{&formatted});
  cap.log.DebugContext(utils::Context(), "{}", Costly{&formatted});
  cap.log.Debugln(Costly{&formatted});
  EXPECT_EQ(formatted, 0);
  EXPECT_TRUE(cap.sink->Lines().empty());
  cap.log.Infof("{}", Costly{&formatted});
  EXPECT_EQ(formatted, 1);
}

// The failure line of a stream close with the service identity of the host: attributes are the
// identity and the error text, in that order.
TEST(Lines, ErrorDetailExample) {
  auto ctx = NewErrorContext(utils::Context(), utils::Error("rpc error: code = Canceled"));
  Captured json(Cfg("json"));
  json.log.WithContext(ctx).Errorf("执行指令: stream关闭错误");
  ASSERT_EQ(json.sink->Lines().size(), 1u);
  // JSON drops trailing zeros of the fraction, so 120 ms prints as .12 here, while the text form
  // keeps three digits and prints .120.
  EXPECT_EQ(
      json.sink->Lines()[0],
      R"({"time":"2024-03-05T07:08:09.12+08:00","level":"ERROR","msg":"执行指令: stream关闭错误",)"
      R"("logType":"__syslog__","service":"p1-s1-d1","projectId":"p1",)"
      R"("detail":"rpc error: code = Canceled"})");

  // ErrorContext has to give the same attributes as WithContext followed by Errorf. In text form
  // msg and detail are quoted because they contain spaces; the other values stay bare.
  Captured text(Cfg("text"));
  text.log.ErrorContext(ctx, "执行指令: stream关闭错误");
  EXPECT_EQ(text.sink->Text(),
            "time=2024-03-05T07:08:09.120+08:00 level=ERROR msg=\"执行指令: stream关闭错误\" "
            "logType=__syslog__ service=p1-s1-d1 projectId=p1 "
            "detail=\"rpc error: code = Canceled\"\n");
}

TEST(Lines, TableDeviceModuleExample) {
  // The arguments are table, table data and module, but module is printed first and projectId,
  // from the logger's configuration, lands between it and table: the order of the output does not
  // follow the order of the arguments.
  auto ctx = NewErrorContext(NewTDMContext(utils::Context(), "t1", "d1", "执行指令"),
                             utils::Error("设备未找到"));
  Captured json(Cfg("json"));
  json.log.WithContext(ctx).Errorf("执行指令失败");
  EXPECT_EQ(json.sink->Text(),
            R"({"time":"2024-03-05T07:08:09.12+08:00","level":"ERROR","msg":"执行指令失败",)"
            R"("logType":"__syslog__","service":"p1-s1-d1","module":"执行指令","projectId":"p1",)"
            R"("table":"t1","tableData":"d1","detail":"设备未找到"})"
            "\n");

  Captured text(Cfg("text"));
  text.log.WithContext(ctx).Errorf("执行指令失败");
  EXPECT_EQ(text.sink->Text(),
            "time=2024-03-05T07:08:09.120+08:00 level=ERROR msg=执行指令失败 logType=__syslog__ "
            "service=p1-s1-d1 module=执行指令 projectId=p1 table=t1 tableData=d1 "
            "detail=设备未找到\n");
}

TEST(Lines, EmptyContextCarriesOnlyTheServiceIdentity) {
  Captured cap(Cfg("json"));
  std::vector<std::string> keys;
  // Binding returns a new logger and leaves cap.log as it was, which is why the plain line below
  // has no attributes.
  Logger bound = cap.log.WithContext(utils::Context());
  for (const Attr& a : bound.attrs()) keys.push_back(a.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"logType", "service", "projectId"}));

  // Plain forms carry no attributes at all.
  cap.log.Infof("plain");
  EXPECT_EQ(cap.sink->Text(),
            "{\"time\":\"2024-03-05T07:08:09.12+08:00\",\"level\":\"INFO\",\"msg\":\"plain\"}\n");
}

// The context sets service and project too, and its "svc" and "p9" replace the configured
// "p1-s1-d1" and "p1" instead of appearing beside them. trace_id is a text set by the caller,
// while traceId and spanId come from the span.
TEST(Lines, EveryFieldInItsFixedOrder) {
  utils::Context ctx;
  // Set in an order unlike the printed one.
  ctx = NewDetailContext(ctx, "det");
  ctx = NewFlowContext(ctx, "fl");
  ctx = NewTableDataContext(ctx, "td");
  ctx = NewFocusContext(ctx, 3);
  ctx = NewSuggestContext(ctx, "sg");
  ctx = NewGroupContext(ctx, "g1");
  ctx = NewTableContext(ctx, "t1");
  ctx = NewProjectContext(ctx, "p9");
  ctx = NewModuleContext(ctx, "mod");
  ctx = NewServiceContext(ctx, "svc");
  SpanContext span;
  // Setting only the last byte of the trace id and the first of the span id pins the byte order:
  // the hex texts must end in "ab" and begin with "01", with leading zeros kept.
  span.traceId[15] = 0xab;
  span.spanId[0] = 0x01;
  ctx = NewSpanContext(ctx, span);
  ctx = NewStackContext(ctx, utils::Error("stk"));
  ctx = NewTagContext(ctx, "tg");
  ctx = NewUserIDContext(ctx, "u1");
  ctx = NewTraceIDContext(ctx, "tr");

  Captured cap(Cfg("json"));
  cap.log.WithContext(ctx).Infof("m");
  EXPECT_EQ(cap.sink->Text(),
            R"({"time":"2024-03-05T07:08:09.12+08:00","level":"INFO","msg":"m","trace_id":"tr",)"
            R"("user_id":"u1","tag":"tg","stack":"stk",)"
            R"("traceId":"000000000000000000000000000000ab","spanId":"0100000000000000",)"
            R"("logType":"__syslog__","service":"svc","module":"mod","projectId":"p9",)"
            R"("table":"t1","group":"g1","suggest":"sg","focus":3,"tableData":"td","flow":"fl",)"
            R"("detail":"det"})"
            "\n");
}

// A field is left out when its value is empty, a focus of zero or less, or an id of all zeros; the
// two span ids are judged separately. Setting an empty value over an earlier one hides the earlier
// one instead of letting it show through.
TEST(Lines, ConditionalFields) {
  struct Case {
    const char* name;
    utils::Context ctx;
    std::vector<std::string> keys;
  };
  SpanContext spanOnly;
  spanOnly.spanId[7] = 9;
  SpanContext traceOnly;
  traceOnly.traceId[0] = 1;
  const std::vector<Case> cases = {
      {"focus 0", NewFocusContext(utils::Context(), 0), {}},
      {"focus -1", NewFocusContext(utils::Context(), -1), {}},
      {"focus 1", NewFocusContext(utils::Context(), 1), {"focus"}},
      {"empty table", NewTDMContext(utils::Context(), "", "d1", "m"), {"module", "tableData"}},
      {"zero trace id", NewSpanContext(utils::Context(), spanOnly), {"spanId"}},
      {"zero span id", NewSpanContext(utils::Context(), traceOnly), {"traceId"}},
      {"zero span context", NewSpanContext(utils::Context(), SpanContext{}), {}},
      {"empty texts", NewGroupContext(NewDetailContext(utils::Context(), ""), ""), {}},
      {"later empty value hides", NewGroupContext(NewGroupContext(utils::Context(), "g"), ""), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> keys;
    // With an empty Syslog no identity fields are added, so the keys come from the context alone.
    for (const Attr& a : getFields(c.ctx, Syslog{})) keys.push_back(a.key);
    EXPECT_EQ(keys, c.keys);
  }
}

TEST(Lines, LogErrorCarriesSuggestAndFocus) {
  // The suggestion, the focus and the wrapped error are unpacked into separate context values, and
  // detail receives only the text of the wrapped error.
  LogError err{"检查网关地址", 2, utils::Error("连接超时")};
  auto ctx = NewErrorContext(utils::Context(), err);
  EXPECT_EQ(FromSuggestContext(ctx), "检查网关地址");
  EXPECT_EQ(FromFocusContext(ctx), 2);
  EXPECT_EQ(FromDetailContext(ctx), "连接超时");
  Captured cap(Cfg("text"));
  cap.log.WithContext(ctx).Errorf("失败");
  EXPECT_EQ(cap.sink->Text(),
            "time=2024-03-05T07:08:09.120+08:00 level=ERROR msg=失败 logType=__syslog__ "
            "service=p1-s1-d1 projectId=p1 suggest=检查网关地址 focus=2 detail=连接超时\n");
}

// Binding appends attributes and does not look for ones already there. A second WithContext with
// the same context therefore repeats the whole group, after the field that was added first.
TEST(Lines, RebindingRepeatsAttributes) {
  auto ctx = NewModuleContext(utils::Context(), "m");
  Captured cap(Cfg("text"));
  cap.log.WithField("a", int64_t(1)).WithContext(ctx).WithContext(ctx).Infof("x");
  EXPECT_EQ(cap.sink->Text(),
            "time=2024-03-05T07:08:09.120+08:00 level=INFO msg=x a=1 logType=__syslog__ "
            "service=p1-s1-d1 module=m projectId=p1 logType=__syslog__ service=p1-s1-d1 "
            "module=m projectId=p1\n");
}

// Text readers give "" and the focus reader 0 when nothing was set, so a caller cannot tell absent
// from empty; the stack and span readers return an empty optional instead.
TEST(Lines, ContextReadersOnAnEmptyContext) {
  utils::Context ctx;
  EXPECT_EQ(FromTableContext(ctx), "");
  EXPECT_EQ(FromFocusContext(ctx), 0);
  EXPECT_FALSE(FromStackContext(ctx).has_value());
  EXPECT_FALSE(FromSpanContext(ctx).has_value());
  // Deriving leaves the parent untouched.
  auto child = NewTableContext(ctx, "t1");
  EXPECT_EQ(FromTableContext(child), "t1");
  EXPECT_EQ(FromTableContext(ctx), "");
}

TEST(Lines, LnFormsJoinWithSingleSpaces) {
  Captured cap(Cfg("text"));
  cap.log.Infoln("a", "b");
  cap.log.Infoln("a", 1);
  // An empty argument still gets its separator, so "", "x" and true join to " x true" with a
  // leading space.
  cap.log.Println("", "x", true);
  cap.log.Warnln("only");
  // A call without arguments still writes a line, with an empty message that is quoted.
  cap.log.Errorln();
  EXPECT_EQ(cap.sink->Lines(), (std::vector<std::string>{
                                   "time=2024-03-05T07:08:09.120+08:00 level=INFO msg=\"a b\"",
                                   "time=2024-03-05T07:08:09.120+08:00 level=INFO msg=\"a 1\"",
                                   "time=2024-03-05T07:08:09.120+08:00 level=INFO msg=\" x true\"",
                                   "time=2024-03-05T07:08:09.120+08:00 level=WARN msg=only",
                                   "time=2024-03-05T07:08:09.120+08:00 level=ERROR msg=\"\"",
                               }));
}

TEST(Lines, AttributeValueForms) {
  utils::Value::Map m;
  // "b" is put in before "a", yet the output shows "a" first: the keys come out sorted.
  m["b"] = utils::Value::String("<x>&");
  m["a"] = utils::Value::Float64(1.5);
  Captured json(Cfg("json"));
  // JSON has no NaN, so that value turns into an error text in its place and the rest of the line
  // stays valid JSON.
  Logger l = json.log.WithField("n", int64_t(-7))
                 .WithField("f", 0.25)
                 .WithField("big", 1e21)
                 .WithField("nan", std::nan(""))
                 .NewData(utils::Value::FromMap(m));
  l.Infof("v");
  EXPECT_EQ(json.sink->Text(),
            R"({"time":"2024-03-05T07:08:09.12+08:00","level":"INFO","msg":"v","n":-7,"f":0.25,)"
            R"("big":1e+21,"nan":"!ERROR:json: unsupported value: NaN",)"
            R"("data":{"a":1.5,"b":"<x>&"}})"
            "\n");

  // In text form the map is written as JSON first and then quoted like any other string, since it
  // contains quotes; hence the escaped quotes inside data.
  Captured text(Cfg("text"));
  text.log.WithField("n", int64_t(-7))
      .WithField("f", 1e6)
      .NewData(utils::Value::FromMap(m))
      .WithField("s", utils::Value::String("plain"))
      .Infof("v");
  EXPECT_EQ(text.sink->Text(),
            "time=2024-03-05T07:08:09.120+08:00 level=INFO msg=v n=-7 f=1e+06 "
            "data=\"{\\\"a\\\":1.5,\\\"b\\\":\\\"<x>&\\\"}\" s=plain\n");
}

TEST(Forms, JsonStringEscapes) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"<a&b>", R"("<a&b>")"},
      {"中文", "\"中文\""},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\x01\x08\x1f", R"("\n\r\t\u0001\u0008\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xe4\xb8", R"("\ufffd\ufffd")"},            // cut-off sequence: each byte replaced
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong form
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\u2028|\u2029", R"("\u2028|\u2029")"},
      {"😀", "\"😀\""},
      {"", R"("")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    std::string out;
    // The function appends to what is already there, so each case starts from a fresh string.
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

TEST(Forms, TextQuoting) {
  struct Case {
    std::string in, out;
  };
  // Quotes appear when a value is empty or holds a space, "=", a quote, a control or unprintable
  // character, or invalid UTF-8. A backslash alone does not trigger them. U+FFFD does, though it
  // is printed as itself, whereas a bad byte keeps its value as \xff.
  const Case cases[] = {
      {"", R"("")"},
      {"abc", "abc"},
      {"a\\b", "a\\b"},
      {"<a&b>", "<a&b>"},
      {"中文", "中文"},
      {"a b", R"("a b")"},
      {"a=b", R"("a=b")"},
      {"a\"b", R"("a\"b")"},
      {"a\nb\t", R"("a\nb\t")"},
      {"\a\b\f\v\r", R"("\a\b\f\v\r")"},
      {"\x01", R"("\x01")"},
      {"\x7f", R"("\x7f")"},
      {"a\xff", R"("a\xff")"},
      {"no\u00a0break", R"("no\u00a0break")"},
      {"zero\u200bwidth", R"("zero\u200bwidth")"},
      {"ideographic\u3000space", R"("ideographic\u3000space")"},
      {"private\U000F0000", R"("private\U000f0000")"},
      {"\ufffd", "\"\ufffd\""},
      {"😀", "😀"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    std::string out;
    AppendTextString(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

TEST(Forms, FloatText) {
  struct Case {
    double in;
    const char* out;
  };
  // The form depends on magnitude: 123456 stays plain but 1234567 becomes 1.234567e+06, and 0.0001
  // stays plain but 0.00001 becomes 1e-05. The exponent has a sign and at least two digits.
  const Case cases[] = {
      {0, "0"},
      {1.5, "1.5"},
      {-2.5, "-2.5"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1e21, "1e+21"},
      {0.1, "0.1"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(GoFloatText(c.in), c.out);
  }
}

// Before InitLogger the default logger writes plain lines to stderr, INFO and above.
TEST_F(DefaultLoggerTest, PlainLinesBeforeInit) {
  SetDefault(Logger());
  std::string err = CaptureFd(STDERR_FILENO, [] {
    Default().WithField("k", std::string("v")).Infof("hello {}", 1);
    // Raising the level does not make this initial logger write debug lines: the Debugf below is
    // absent from the expected output.
    SetLevel(5);
    Debugf("not shown");
    Warnf("careful");
    // Library text is written without a level name, and its own newline is not doubled.
    LibraryLine("library text\n");
  });
  // The real clock is used here, so the times are matched as digits only. regex_match must cover
  // the whole text, so one extra line, such as the debug one, fails the test.
  std::regex want(
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d INFO hello 1 k=v
\d{4}/\d\d/\d\d \d\d:\d\d:\d\d WARN careful
\d{4}/\d\d/\d\d \d\d:\d\d:\d\d library text
)");
  EXPECT_TRUE(std::regex_match(err, want)) << err;
}

TEST_F(DefaultLoggerTest, LibraryTextBecomesInfoLines) {
  auto sink = std::make_shared<MemorySink>();
  SetDefault(NewLogger(Cfg("json"), sink, FixedTime));
  // The trailing newline is removed before the text becomes a message; left in, it would show up
  // as \n inside msg.
  LibraryLine("grpc: channel ready\n");
  LibraryLine("second");
  // Library text counts as INFO, so level 1 hides it like any other INFO line.
  SetLevel(1);
  LibraryLine("hidden at ERROR");
  EXPECT_EQ(
      sink->Lines(),
      (std::vector<std::string>{
          R"({"time":"2024-03-05T07:08:09.12+08:00","level":"INFO","msg":"grpc: channel ready"})",
          R"({"time":"2024-03-05T07:08:09.12+08:00","level":"INFO","msg":"second"})",
      }));
}

TEST_F(DefaultLoggerTest, PackageFormsUseTheDefaultLogger) {
  auto sink = std::make_shared<MemorySink>();
  // The default logger starts at level 3, so the first Infof is dropped. SetLevel(4) then acts on
  // this same logger, and the later INFO line appears.
  SetDefault(NewLogger(Cfg("text", 3), sink, FixedTime));
  Infof("dropped");
  Warnf("w {}", 2);
  EXPECT_FALSE(IsLevelEnabled(4));
  SetLevel(4);
  EXPECT_TRUE(IsLevelEnabled(4));
  WithContext(NewGroupContext(utils::Context(), "g1")).Infof("i");
  EXPECT_EQ(sink->Lines(), (std::vector<std::string>{
                               "time=2024-03-05T07:08:09.120+08:00 level=WARN msg=\"w 2\"",
                               "time=2024-03-05T07:08:09.120+08:00 level=INFO msg=i "
                               "logType=__syslog__ service=p1-s1-d1 projectId=p1 group=g1",
                           }));
}

TEST_F(DefaultLoggerTest, OutputChoice) {
  struct Case {
    const char* output;
    bool withFile;
    const char* format;
    const char* where;  // "stdout", "stderr" or "file"
    bool json;
  };
  // Names are matched case-sensitively. An unknown output, or "file" without a file name, falls
  // back to stdout, and a format other than exactly "json" gives text: "Stderr" goes to stdout and
  // "JSON" prints text lines.
  const Case cases[] = {
      {"stdout", false, "json", "stdout", true}, {"stderr", false, "json", "stderr", true},
      {"Stderr", false, "json", "stdout", true}, {"file", false, "json", "stdout", true},
      {"file", true, "json", "file", true},      {"File", true, "text", "stdout", false},
      {"", false, "JSON", "stdout", false},      {"elsewhere", false, "", "stdout", false},
  };
  auto dir = std::filesystem::temp_directory_path() / ("logger_out_" + std::to_string(::getpid()));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.output) + "/" + c.format);
    std::filesystem::remove_all(dir);
    Config cfg = Cfg(c.format);
    cfg.Output = c.output;
    // Neither the directory nor its "sub" child exists at this point, so the file case also
    // requires that missing parent directories are created.
    if (c.withFile) cfg.OutputFile = (dir / "sub" / "driver.log").string();
    std::string err;
    // The two captures are nested so that both descriptors are redirected during the same call; a
    // line sent to the wrong one is then seen as well.
    std::string out = CaptureFd(STDOUT_FILENO, [&] {
      err = CaptureFd(STDERR_FILENO, [&] {
        InitLogger(cfg);
        Infof("routed");
        SetDefault(Logger());  // lets the file writer go before the file is read
      });
    });
    std::string file;
    if (c.withFile) {
      std::ifstream in(cfg.OutputFile);
      std::stringstream ss;
      ss << in.rdbuf();
      file = ss.str();
    }
    std::string where = std::string(c.where);
    // got refers to one of the three strings and is not a copy. The address comparison in the loop
    // below relies on that to skip the chosen output.
    const std::string& got = where == "stdout" ? out : where == "stderr" ? err : file;
    EXPECT_NE(got.find("routed"), std::string::npos) << "out=" << out << " err=" << err;
    // rfind with position 0 can match only at the start, so this is a prefix test that tells JSON
    // from text.
    EXPECT_EQ(got.rfind(c.json ? "{\"time\":\"" : "time=", 0), 0u) << got;
    EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 1);
    for (const std::string* other : {&out, &err, &file}) {
      if (other != &got) {
        EXPECT_EQ(other->find("routed"), std::string::npos);
      }
    }
  }
  std::filesystem::remove_all(dir);
}

TEST(Fatal, WritesTheLineAndExitsWithStatusOne) {
  // In this style the child process runs the test binary again from its start instead of
  // continuing from a fork, which suits a process that may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Config cfg = Cfg("text");
        cfg.Output = "stderr";
        InitLogger(cfg);
        Fatalf("connect failed: {}", 7);
      },
      ::testing::ExitedWithCode(1), "level=ERROR msg=\"connect failed: 7\"\n");
  // Level 1 still shows the line because fatal messages are written at ERROR. The statement runs
  // in the child, so the default logger set there does not reach this process. The closing brace
  // is escaped because the expected text is a regular expression.
  EXPECT_EXIT(
      {
        Config cfg = Cfg("json", 1);
        cfg.Output = "stderr";
        InitLogger(cfg);
        Default().Fatalln("lost", 3);
      },
      ::testing::ExitedWithCode(1), R"("level":"ERROR","msg":"lost 3"\})");
}

// Four threads, each with its own derived logger, write 500 lines each to one shared sink. Exactly
// 2000 lines that start with { and end with } show that no two were mixed and none was lost.
TEST(Lines, ConcurrentLinesStayWhole) {
  Captured cap(Cfg("json", 5));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      Logger l = cap.log.WithContext(NewTableContext(utils::Context(), "t" + std::to_string(t)));
      for (int i = 0; i < 500; ++i) l.Debugf("line {} of {}", i, t);
    });
  }
  for (auto& th : threads) th.join();
  auto lines = cap.sink->Lines();
  ASSERT_EQ(lines.size(), 2000u);
  for (const std::string& line : lines) {
    ASSERT_EQ(line.front(), '{');
    ASSERT_EQ(line.back(), '}');
  }
}

}  // namespace
}  // namespace logger
