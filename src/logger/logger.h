// Structured logger: JSON or key=value text lines, a shared adjustable level, and the log fields
// carried in a Context.
//
//   logger::Infof("pprof启动: 地址={}", addr);                      // default logger, INFO
//   auto ctx = logger::NewErrorContext(logger::NewModuleContext(base, "健康检查"), err);
//   logger::WithContext(ctx).Errorf("健康检查: 健康检查第 {} 次错误", n);   // detail = err text
//   if (logger::IsLevelEnabled(5)) logger::Debugf("...{}", costly());   // off the hot path
//
// Formats use {fmt} syntax; the f-forms test the level before formatting.
#pragma once

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "utils/context.h"
#include "utils/error.h"
#include "utils/time.h"
#include "utils/value.h"

namespace logger {

// Level number of the settings: 0-2 error, 3 warning, 4 information, 5 debug, others information.
using LogLevel = uint32_t;

// The four output levels, ordered debug < info < warn < error.
enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };
Level getLevel(LogLevel l);
std::string_view LevelName(Level l);  // "DEBUG", "INFO", "WARN", "ERROR"

struct Syslog {
  std::string ServiceName;
  std::string ProjectId;
};

// The settings block `log`.
struct Config {
  LogLevel Level = 4;  // information, as the settings default it
  std::string Format;
  std::string Output;
  std::string OutputFile;
  int64_t MaxAge = 0;
  int64_t RotationTime = 0;
  int64_t RotationSize = 0;
  uint64_t RotationCount = 0;
  logger::Syslog Syslog;
};

// Where finished lines go. Each call carries one or more whole lines, each ending with "\n"
// (several when a LineBatch collected them).
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view line) = 0;
};
using SinkPtr = std::shared_ptr<Sink>;

// While a LineBatch lives on a thread, the lines that thread writes are collected and reach
// their sink together when the batch ends (or once they pass 64 KiB): one write for many lines.
// The event loop holds one around each round of work, so the lines of a burst of reports cost
// one system call. Nested batches join the outer one; a process that exits through the logger
// writes what is collected first.
class LineBatch {
 public:
  LineBatch();
  ~LineBatch();
  LineBatch(const LineBatch&) = delete;
  LineBatch& operator=(const LineBatch&) = delete;
};

// A sink that keeps every line in memory; for tests that check the exact lines.
class MemorySink final : public Sink {
 public:
  void Write(std::string_view line) override;
  std::vector<std::string> Lines() const;  // each line without its "\n"
  std::string Text() const;                // everything written, line breaks included
  void Clear();

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// The source of the time printed on each line; null means the current local time.
using ClockFunc = std::function<utils::Time()>;

// A value attached to a line: text, integer, float, or any dynamic value (written in its JSON
// form in JSON lines).
using AttrValue = std::variant<std::string, int64_t, double, utils::Value>;
struct Attr {
  std::string key;
  AttrValue value;
};

struct Backend;  // output, line form and lock; shared by every derived Logger

class Logger {
 public:
  Logger();  // a logger like the default one before InitLogger
  Logger(std::shared_ptr<Backend> backend, logger::Syslog syslog,
         std::shared_ptr<std::atomic<int>> level);

  void SetLevel(LogLevel l) const;
  bool IsLevelEnabled(LogLevel l) const;
  bool Enabled(Level l) const { return level_->load(std::memory_order_relaxed) <= int(l); }

  template <class... A>
  void Debugf(fmt::format_string<A...> f, A&&... a) const {
    Logf(Level::Debug, f, std::forward<A>(a)...);
  }
  template <class... A>
  void Infof(fmt::format_string<A...> f, A&&... a) const {
    Logf(Level::Info, f, std::forward<A>(a)...);
  }
  template <class... A>
  void Printf(fmt::format_string<A...> f, A&&... a) const {
    Logf(Level::Info, f, std::forward<A>(a)...);
  }
  template <class... A>
  void Warnf(fmt::format_string<A...> f, A&&... a) const {
    Logf(Level::Warn, f, std::forward<A>(a)...);
  }
  template <class... A>
  void Errorf(fmt::format_string<A...> f, A&&... a) const {
    Logf(Level::Error, f, std::forward<A>(a)...);
  }
  template <class... A>
  [[noreturn]] void Fatalf(fmt::format_string<A...> f, A&&... a) const {
    Log(Level::Error, fmt::format(f, std::forward<A>(a)...));
    Exit(1);
  }

  // ln-forms: values in their default form, separated by single spaces.
  template <class... A>
  void Debugln(const A&... a) const {
    Logln(Level::Debug, a...);
  }
  template <class... A>
  void Infoln(const A&... a) const {
    Logln(Level::Info, a...);
  }
  template <class... A>
  void Println(const A&... a) const {
    Logln(Level::Info, a...);
  }
  template <class... A>
  void Warnln(const A&... a) const {
    Logln(Level::Warn, a...);
  }
  template <class... A>
  void Errorln(const A&... a) const {
    Logln(Level::Error, a...);
  }
  template <class... A>
  [[noreturn]] void Fatalln(const A&... a) const {
    Log(Level::Error, Join(a...));
    Exit(1);
  }

  // Context forms: a logger bound to the context's log fields writes the line.
  template <class... A>
  void DebugContext(const utils::Context& ctx, fmt::format_string<A...> f, A&&... a) const {
    if (Enabled(Level::Debug))
      WithContext(ctx).Log(Level::Debug, fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A>
  void InfoContext(const utils::Context& ctx, fmt::format_string<A...> f, A&&... a) const {
    if (Enabled(Level::Info))
      WithContext(ctx).Log(Level::Info, fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A>
  void WarnContext(const utils::Context& ctx, fmt::format_string<A...> f, A&&... a) const {
    if (Enabled(Level::Warn))
      WithContext(ctx).Log(Level::Warn, fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A>
  void ErrorContext(const utils::Context& ctx, fmt::format_string<A...> f, A&&... a) const {
    if (Enabled(Level::Error))
      WithContext(ctx).Log(Level::Error, fmt::format(f, std::forward<A>(a)...));
  }

  // Derived loggers: same output and level, more attributes.
  Logger WithField(std::string key, AttrValue value) const;
  Logger WithFields(std::vector<Attr> attrs) const;
  Logger NewData(utils::Value v) const;
  Logger WithContext(const utils::Context& ctx) const;

  // Writes one line at the level when the level is enabled.
  void Log(Level l, std::string_view msg) const;
  const logger::Syslog& syslog() const { return syslog_; }
  const std::vector<Attr>& attrs() const;

 private:
  template <class... A>
  void Logf(Level l, fmt::format_string<A...> f, A&&... a) const {
    if (Enabled(l)) vlog(l, f, fmt::make_format_args(a...));
  }
  // Formats into a per-thread buffer and writes the line: no allocation once the buffers have
  // grown to the longest line.
  void vlog(Level l, fmt::string_view f, fmt::format_args args) const;
  template <class... A>
  void Logln(Level l, const A&... a) const {
    if (Enabled(l)) Log(l, Join(a...));
  }
  // A space between every two values, even when one of them prints as nothing.
  template <class... A>
  static std::string Join(const A&... a) {
    std::string s;
    bool first = true;
    ((s += first ? "" : " ", first = false, fmt::format_to(std::back_inserter(s), "{}", a)), ...);
    return s;
  }
  [[noreturn]] static void Exit(int code);
  friend void LibraryLine(std::string_view text);

  std::shared_ptr<Backend> backend_;
  logger::Syslog syslog_;
  std::shared_ptr<std::atomic<int>> level_;
  std::shared_ptr<const std::vector<Attr>> attrs_;
};

// Builds a logger over a sink (tests use a memory sink). `json` selects the line form.
Logger NewLogger(const Config& cfg, SinkPtr sink);
// As above with the time of each line taken from `clock` (tests pin it to get exact lines).
Logger NewLogger(const Config& cfg, SinkPtr sink, ClockFunc clock);
// Builds the configured output (stdout, stderr or the rotating file) and installs the result as
// the default logger.
void InitLogger(const Config& cfg);
// The process-wide default logger (replaced atomically).
Logger Default();
// The default logger without copying it; the package-level forms use this.
std::shared_ptr<const Logger> DefaultRef();
void SetDefault(Logger l);
// Text that a library writes through its own logging hook: one INFO line of the default logger
// (before InitLogger a plain stderr line without a level). One trailing line break is dropped.
void LibraryLine(std::string_view text);

// Package-level forms on the default logger.
void SetLevel(LogLevel l);
bool IsLevelEnabled(LogLevel l);
template <class... A>
void Debugf(fmt::format_string<A...> f, A&&... a) {
  DefaultRef()->Debugf(f, std::forward<A>(a)...);
}
template <class... A>
void Infof(fmt::format_string<A...> f, A&&... a) {
  DefaultRef()->Infof(f, std::forward<A>(a)...);
}
template <class... A>
void Warnf(fmt::format_string<A...> f, A&&... a) {
  DefaultRef()->Warnf(f, std::forward<A>(a)...);
}
template <class... A>
void Errorf(fmt::format_string<A...> f, A&&... a) {
  DefaultRef()->Errorf(f, std::forward<A>(a)...);
}
template <class... A>
[[noreturn]] void Fatalf(fmt::format_string<A...> f, A&&... a) {
  DefaultRef()->Fatalf(f, std::forward<A>(a)...);
}
Logger WithContext(const utils::Context& ctx);

// ---------------------------------------------------------------------------------------------
// Log fields in a context.

using Focus = int64_t;

// An error that also tells the user what to do and what it concerns.
struct LogError {
  std::string Suggest;
  logger::Focus Focus = 0;
  utils::Error ERR;
};

// A distributed-tracing span context (W3C Trace Context ids).
struct SpanContext {
  std::array<uint8_t, 16> traceId{};
  std::array<uint8_t, 8> spanId{};
};

utils::Context NewTDMContext(const utils::Context& ctx, std::string table, std::string tableData,
                             std::string module);
utils::Context NewErrorContext(const utils::Context& ctx, const utils::Error& err);
utils::Context NewErrorContext(const utils::Context& ctx, const LogError& err);
utils::Context NewDetailContext(const utils::Context& ctx, std::string detail);
utils::Context NewSuggestContext(const utils::Context& ctx, std::string suggest);
utils::Context NewFocusContext(const utils::Context& ctx, Focus focus);
utils::Context NewTableContext(const utils::Context& ctx, std::string table);
utils::Context NewTableDataContext(const utils::Context& ctx, std::string tableData);
utils::Context NewModuleContext(const utils::Context& ctx, std::string module);
utils::Context NewGroupContext(const utils::Context& ctx, std::string group);
// Setters for fields nothing in the driver writes; tests and other drivers use them.
utils::Context NewTraceIDContext(const utils::Context& ctx, std::string v);
utils::Context NewUserIDContext(const utils::Context& ctx, std::string v);
utils::Context NewTagContext(const utils::Context& ctx, std::string v);
utils::Context NewStackContext(const utils::Context& ctx, utils::Error v);
utils::Context NewServiceContext(const utils::Context& ctx, std::string v);
utils::Context NewProjectContext(const utils::Context& ctx, std::string v);
utils::Context NewFlowContext(const utils::Context& ctx, std::string v);
utils::Context NewSpanContext(const utils::Context& ctx, SpanContext v);
std::optional<SpanContext> FromSpanContext(const utils::Context& ctx);

std::string FromTraceIDContext(const utils::Context& ctx);
std::string FromUserIDContext(const utils::Context& ctx);
std::string FromTagContext(const utils::Context& ctx);
std::optional<utils::Error> FromStackContext(const utils::Context& ctx);
std::string FromServiceContext(const utils::Context& ctx);
std::string FromModuleContext(const utils::Context& ctx);
std::string FromProjectContext(const utils::Context& ctx);
std::string FromTableContext(const utils::Context& ctx);
std::string FromGroupContext(const utils::Context& ctx);
std::string FromSuggestContext(const utils::Context& ctx);
Focus FromFocusContext(const utils::Context& ctx);
std::string FromTableDataContext(const utils::Context& ctx);
std::string FromFlowContext(const utils::Context& ctx);
std::string FromDetailContext(const utils::Context& ctx);

// The attributes of a context in their fixed order (service and project fall back to the
// given syslog block).
std::vector<Attr> getFields(const utils::Context& ctx, const Syslog& syslog);

}  // namespace logger
