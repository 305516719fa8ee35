#include "logger/logger.h"

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "logger/rotating_writer.h"
#include "logger/text.h"
#include "utils/fdio.h"
#include "utils/json_write.h"
#include "utils/scratch.h"
#include "utils/time.h"

namespace logger {

namespace {

using namespace std::chrono;

// How the lines of a backend look.
enum class Form {
  Json,   // {"time":...,"level":...,"msg":...,attrs}
  Text,   // time=... level=... msg=... k=v
  Plain,  // 2024/03/05 07:08:09 INFO msg k=v (before the logger is configured)
};

// Writes whole lines to a file descriptor; one write call per line under a lock, so lines of
// different threads never interleave.
class FdSink final : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    utils::WriteAll(fd_, line);  // a failed line is lost; logging never fails its caller
  }

 private:
  int fd_;
  std::mutex mu_;
};

SinkPtr StdoutSink() {
  static const SinkPtr s = std::make_shared<FdSink>(STDOUT_FILENO);
  return s;
}
SinkPtr StderrSink() {
  static const SinkPtr s = std::make_shared<FdSink>(STDERR_FILENO);
  return s;
}

}  // namespace

struct Backend {
  SinkPtr sink;
  Form form = Form::Text;
  ClockFunc clock;  // null: the current local time
  // The plain stderr form writes INFO and above whatever the level variable says.
  int floor = int(Level::Debug);

  utils::Time Now() const { return clock ? clock() : utils::Time::Now(); }
};

namespace {

std::shared_ptr<Backend> PlainBackend() {
  static const auto b = [] {
    auto p = std::make_shared<Backend>();
    p->sink = StderrSink();
    p->form = Form::Plain;
    p->floor = int(Level::Info);
    return p;
  }();
  return b;
}

const std::vector<Attr>& EmptyAttrs() {
  static const std::vector<Attr> empty;
  return empty;
}

// The JSON form of a dynamic value. Line texts keep <, > and & as they are, unlike the bus
// payloads.
bool ValueJson(const utils::Value& v, std::string& out, std::string& err) {
  json::Writer w(utils::JsonMarkup::Keep);
  w.Value(v);
  if (w.Failed()) {
    err = w.error().Text();
    return false;
  }
  out += w.str();
  return true;
}

void AppendJsonValue(std::string& out, const AttrValue& v) {
  switch (v.index()) {
    case 0:
      AppendJsonString(out, std::get<std::string>(v));
      break;
    case 1:
      fmt::format_to(std::back_inserter(out), "{}", std::get<int64_t>(v));
      break;
    case 2:
      if (!json::AppendDouble(out, std::get<double>(v))) {
        AppendJsonString(out, fmt::format("!ERROR:json: unsupported value: {}",
                                          GoFloatText(std::get<double>(v))));
      }
      break;
    default: {
      std::string text, err;
      if (ValueJson(std::get<utils::Value>(v), text, err)) {
        out += text;
      } else {
        AppendJsonString(out, "!ERROR:" + err);
      }
    }
  }
}

void AppendTextValue(std::string& out, const AttrValue& v) {
  switch (v.index()) {
    case 0:
      AppendTextString(out, std::get<std::string>(v));
      break;
    case 1:
      fmt::format_to(std::back_inserter(out), "{}", std::get<int64_t>(v));
      break;
    case 2:
      out += GoFloatText(std::get<double>(v));
      break;
    default: {
      const utils::Value& value = std::get<utils::Value>(v);
      if (value.kind() == utils::Kind::String) {  // a text is shown as itself
        AppendTextString(out, value.AsString());
        break;
      }
      std::string text, err;
      if (ValueJson(value, text, err)) {
        AppendTextString(out, text);
      } else {
        AppendTextString(out, "!ERROR:" + err);
      }
    }
  }
}

void BuildLine(std::string& line, Form form, const utils::Time& t, Level l, std::string_view msg,
               const std::vector<Attr>& attrs) {
  switch (form) {
    case Form::Json:
      line += "{\"time\":\"";
      utils::AppendRFC3339(line, t, utils::Fraction::Nano);
      line += "\",\"level\":\"";
      line += LevelName(l);
      line += "\",\"msg\":";
      AppendJsonString(line, msg);
      for (const Attr& a : attrs) {
        line += ',';
        AppendJsonString(line, a.key);
        line += ':';
        AppendJsonValue(line, a.value);
      }
      line += '}';
      break;
    case Form::Text:
      line += "time=";
      utils::AppendRFC3339(line, t, utils::Fraction::Millis);
      line += " level=";
      line += LevelName(l);
      line += " msg=";
      AppendTextString(line, msg);
      for (const Attr& a : attrs) {
        line += ' ';
        AppendTextString(line, a.key);
        line += '=';
        AppendTextValue(line, a.value);
      }
      break;
    case Form::Plain:
      utils::AppendDateTime(line, t, '/');
      line += ' ';
      line += LevelName(l);
      line += ' ';
      line += msg;
      for (const Attr& a : attrs) {
        line += ' ';
        AppendTextString(line, a.key);
        line += '=';
        AppendTextValue(line, a.value);
      }
      break;
  }
  line += '\n';
}

// The default logger lives in a slot that is never destroyed, so threads that still log while
// the process exits never see a destroyed logger.
struct DefaultSlot {
  std::atomic<std::shared_ptr<const Logger>> logger{std::make_shared<const Logger>()};
};
DefaultSlot& Slot() {
  static DefaultSlot* slot = new DefaultSlot();
  return *slot;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

Level getLevel(LogLevel l) {
  switch (l) {
    case 0:
    case 1:
    case 2:
      return Level::Error;
    case 3:
      return Level::Warn;
    case 5:
      return Level::Debug;
    default:
      return Level::Info;
  }
}

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "INFO";
}

void MemorySink::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  text_ += line;
}

std::vector<std::string> MemorySink::Lines() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text_.size()) {
    size_t end = text_.find('\n', start);
    if (end == std::string::npos) end = text_.size();
    lines.emplace_back(text_, start, end - start);
    start = end + 1;
  }
  return lines;
}

std::string MemorySink::Text() const {
  std::lock_guard lock(mu_);
  return text_;
}

void MemorySink::Clear() {
  std::lock_guard lock(mu_);
  text_.clear();
}

Logger::Logger()
    : backend_(PlainBackend()), level_(std::make_shared<std::atomic<int>>(int(Level::Info))) {}

Logger::Logger(std::shared_ptr<Backend> backend, logger::Syslog syslog,
               std::shared_ptr<std::atomic<int>> level)
    : backend_(std::move(backend)), syslog_(std::move(syslog)), level_(std::move(level)) {
  if (!backend_) backend_ = PlainBackend();
  if (!level_) level_ = std::make_shared<std::atomic<int>>(int(Level::Info));
}

void Logger::SetLevel(LogLevel l) const { level_->store(int(getLevel(l))); }

bool Logger::IsLevelEnabled(LogLevel l) const {
  Level lv = getLevel(l);
  return Enabled(lv) && int(lv) >= backend_->floor;
}

const std::vector<Attr>& Logger::attrs() const { return attrs_ ? *attrs_ : EmptyAttrs(); }

Logger Logger::WithField(std::string key, AttrValue value) const {
  std::vector<Attr> one;
  one.push_back(Attr{std::move(key), std::move(value)});
  return WithFields(std::move(one));
}

Logger Logger::WithFields(std::vector<Attr> more) const {
  Logger l = *this;
  if (more.empty()) return l;
  auto all = std::make_shared<std::vector<Attr>>();
  all->reserve(attrs().size() + more.size());
  *all = attrs();
  for (Attr& a : more) all->push_back(std::move(a));
  l.attrs_ = std::move(all);
  return l;
}

Logger Logger::NewData(utils::Value v) const { return WithField("data", std::move(v)); }

Logger Logger::WithContext(const utils::Context& ctx) const {
  return WithFields(getFields(ctx, syslog_));
}

namespace {

// The lines of this thread's open LineBatch, all for one sink.
struct PendingLines {
  int depth = 0;
  SinkPtr sink;
  std::string text;
};
thread_local PendingLines tPending;

constexpr size_t kBatchBytes = size_t{64} << 10;

void flushPending() {
  if (tPending.text.empty()) return;
  // The sink may log (a write error): whatever it writes joins a fresh buffer, never the one
  // being written.
  std::string text;
  text.swap(tPending.text);
  SinkPtr sink = tPending.sink;
  sink->Write(text);
  if (tPending.text.empty() && text.capacity() <= 4 * kBatchBytes) {
    text.clear();
    tPending.text.swap(text);
  }
}

void emit(const SinkPtr& sink, std::string_view line) {
  if (tPending.depth == 0) {
    sink->Write(line);
    return;
  }
  if (tPending.sink != sink) {
    flushPending();
    tPending.sink = sink;
  }
  tPending.text.append(line);
  if (tPending.text.size() >= kBatchBytes) flushPending();
}

// A thread's buffers of the line being written. A line written while another is being built on
// the same thread (a sink or a formatter that logs) gets buffers of its own.
struct LineScratch {
  fmt::memory_buffer msg;
  std::string line;
};

void TrimScratch(LineScratch& s, size_t keep) {
  utils::TrimScratch(s.line, keep);
  if (s.msg.capacity() > keep) s.msg = fmt::memory_buffer();  // frees: the new one is inline
}

// A rare huge line (a whole configuration) must not pin its size on every thread.
thread_local utils::Scratch<LineScratch> tLine(size_t{64} << 10);

}  // namespace

void Logger::Log(Level l, std::string_view msg) const {
  if (!Enabled(l) || int(l) < backend_->floor) return;
  auto use = tLine.Take();
  std::string& line = use->line;
  line.clear();
  BuildLine(line, backend_->form, backend_->Now(), l, msg, attrs());
  emit(backend_->sink, line);
}

void Logger::vlog(Level l, fmt::string_view f, fmt::format_args args) const {
  if (!Enabled(l) || int(l) < backend_->floor) return;
  auto use = tLine.Take();
  fmt::memory_buffer& msg = use->msg;
  msg.clear();
  fmt::vformat_to(fmt::appender(msg), f, args);
  std::string& line = use->line;
  line.clear();
  BuildLine(line, backend_->form, backend_->Now(), l, std::string_view(msg.data(), msg.size()),
            attrs());
  emit(backend_->sink, line);
}

LineBatch::LineBatch() { ++tPending.depth; }

LineBatch::~LineBatch() {
  if (--tPending.depth > 0) return;
  flushPending();
  tPending.sink.reset();
}

void Logger::Exit(int code) {
  flushPending();
  // Our own sinks write without buffering; the standard streams may hold text of others.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

void LibraryLine(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::shared_ptr<const Logger> d = DefaultRef();
  const Backend& b = *d->backend_;
  if (b.form != Form::Plain) {
    d->Log(Level::Info, text);
    return;
  }
  // Before the logger is configured library text keeps the plain "date time text" form.
  std::string line;
  utils::AppendDateTime(line, b.Now(), '/');
  line += ' ';
  line += text;
  line += '\n';
  emit(b.sink, line);
}

Logger NewLogger(const Config& cfg, SinkPtr sink) { return NewLogger(cfg, std::move(sink), {}); }

Logger NewLogger(const Config& cfg, SinkPtr sink, ClockFunc clock) {
  auto b = std::make_shared<Backend>();
  b->sink = sink ? std::move(sink) : StdoutSink();
  b->form = cfg.Format == "json" ? Form::Json : Form::Text;
  b->clock = std::move(clock);
  auto level = std::make_shared<std::atomic<int>>(int(getLevel(cfg.Level)));
  return Logger(std::move(b), cfg.Syslog, std::move(level));
}

SinkPtr OutputFor(const Config& cfg) {
  if (cfg.Output == "file" && !cfg.OutputFile.empty()) return NewRotatingWriter(cfg);
  if (cfg.Output == "stderr") return StderrSink();
  return StdoutSink();
}

void InitLogger(const Config& cfg) { SetDefault(NewLogger(cfg, OutputFor(cfg))); }

Logger Default() { return *DefaultRef(); }

std::shared_ptr<const Logger> DefaultRef() { return Slot().logger.load(); }

void SetDefault(Logger l) { Slot().logger.store(std::make_shared<const Logger>(std::move(l))); }

void SetLevel(LogLevel l) { DefaultRef()->SetLevel(l); }

bool IsLevelEnabled(LogLevel l) { return DefaultRef()->IsLevelEnabled(l); }

Logger WithContext(const utils::Context& ctx) { return DefaultRef()->WithContext(ctx); }

}  // namespace logger
