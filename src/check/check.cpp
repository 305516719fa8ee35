// The configuration check's order of checks, its lines, and its dials (see check.h).
#include "check/check.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "bus/kafka.h"
#include "bus/probe.h"
#include "link/probe.h"
#include "mqtt/loop.h"
#include "utils/text.h"

namespace check {

namespace fs = std::filesystem;

// Judges loaded settings through a fixed run of checks that append their findings to one list,
// then masks passwords in that list and prints it, one line per finding. Check drives the run: the
// offline checks come first, then the start file when one is named, then the dials when they are
// asked for. The checks share one Findings object, passed by reference, and a failed check does
// not stop the later ones. Gateways read from the start file supply both passwords to mask and
// brokers to dial. Masking works on finished texts, so it has to follow everything that adds a
// finding.
std::string FormatFinding(const Finding& f) {
  const char* level = f.level == Level::Ok ? "ok" : f.level == Level::Warn ? "warn" : "error";
  std::string cause = f.cause;
  // A cause may carry text from a library or a file, and a line break in it would split one
  // finding over two lines. Each CR and LF becomes its own space, so "a\r\nb" turns into "a", two
  // spaces, "b".
  std::replace_if(
      cause.begin(), cause.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  return fmt::format("{:<5} {}: {}", level, f.key, cause);
}

// The result serves as the exit status: warnings alone give 0, one error anywhere gives 1, and an
// empty list gives 0.
int Print(const std::vector<Finding>& findings, std::FILE* out) {
  bool error = false;
  for (const Finding& f : findings) {
    std::string line = FormatFinding(f) + "\n";
    std::fwrite(line.data(), 1, line.size(), out);
    error = error || f.level == Level::Error;
  }
  std::fflush(out);
  return error ? 1 : 0;
}

namespace {

// The size of a log file before it rotates when log.rotationSize does not say (the writer's).
constexpr uint64_t kDefaultLogFile = uint64_t{100} << 20;
// Below this the log directory cannot take much more than the start-up lines.
constexpr uint64_t kLeastLogSpace = uint64_t{1} << 20;

// Collects findings in the order they are added, which is also the order they are printed in. Add
// takes a finding built elsewhere, such as the ones from CheckDirectory or CheckListen. List hands
// out the list itself, so Check can mask it in place and then move it out.
class Findings {
 public:
  void Ok(std::string_view key, std::string cause) { add(Level::Ok, key, std::move(cause)); }
  void Warn(std::string_view key, std::string cause) { add(Level::Warn, key, std::move(cause)); }
  void Error(std::string_view key, std::string cause) { add(Level::Error, key, std::move(cause)); }
  void Add(Finding f) { list_.push_back(std::move(f)); }
  std::vector<Finding>& List() { return list_; }

 private:
  void add(Level l, std::string_view key, std::string cause) {
    list_.push_back({l, std::string(key), std::move(cause)});
  }
  std::vector<Finding> list_;
};

// --- settings that a start refuses later than the loader ------------------------------------

void CheckIdentity(const settings::Config& cfg, Findings& out) {
  // The texts the host ends a start with (status 2).
  if (cfg.ServiceID.empty()) {
    // Each missing value gets its own error instead of stopping at the first, so one run shows
    // everything that has to be filled in.
    out.Error("serviceId", "empty: a start ends with \"服务id不能为空\" (give --serviceId)");
  }
  if (cfg.Driver.ID.empty()) {
    out.Error("driver.id", "empty: a start ends with \"驱动id或name不能为空\"");
  }
  if (cfg.Driver.Name.empty()) {
    out.Error("driver.name", "empty: a start ends with \"驱动id或name不能为空\"");
  }
  // The summary line appears only when all three values are present; otherwise the errors above
  // stand alone.
  if (!cfg.ServiceID.empty() && !cfg.Driver.ID.empty() && !cfg.Driver.Name.empty()) {
    out.Ok("identity", fmt::format("service {} of driver {} ({}) in project {}", cfg.ServiceID,
                                   cfg.Driver.ID, cfg.Driver.Name, cfg.Project));
  }
}

// Unknown stands for a type that matches none of the three. CheckBus reports it as an error,
// CheckTls then counts no bus TLS block as used, and Check skips the bus dial.
enum class Bus { MQTT, Rabbit, Kafka, Unknown };

Bus BusOf(const mq::Config& c) {
  if (utils::EqualFold(c.Type, "mqtt")) return Bus::MQTT;
  if (utils::EqualFold(c.Type, "rabbit")) return Bus::Rabbit;
  if (utils::EqualFold(c.Type, "kafka")) return Bus::Kafka;
  return Bus::Unknown;
}

void CheckBus(const mq::Config& c, Findings& out) {
  switch (BusOf(c)) {
    case Bus::MQTT: {
      // A wrong version does not end the case: the password and broker lines still follow, under
      // their own keys.
      const uint64_t v = c.MQTT.ProtocolVersion;
      if (v != 0 && v != 3 && v != 4 && v != 5) {
        out.Error("mq.mqtt.protocolVersion",
                  fmt::format("{} is not 0, 3, 4 or 5: the bus cannot be opened", v));
      }
      if (c.MQTT.Password.empty()) out.Warn("mq.mqtt.password", "empty: the broker gets none");
      out.Ok("mq.type", fmt::format("mqtt, broker {}:{}", c.MQTT.Host, c.MQTT.Port));
      return;
    }
    case Bus::Rabbit:
      if (c.Rabbit.Password.empty()) out.Warn("mq.rabbit.password", "empty: the broker gets none");
      out.Ok("mq.type", fmt::format("rabbit, broker {}:{}", c.Rabbit.Host, c.Rabbit.Port));
      return;
    case Bus::Kafka:
      // The broker list is tested first so that an empty one is named under its own key. Only then
      // is the client configuration built, purely to see whether it can be; the result is dropped
      // and a failure is reported under mq.kafka.version.
      if (c.Kafka.Brokers.empty()) {
        out.Error("mq.kafka.brokers", "empty: the bus cannot be opened (\"kafka地址为空\")");
      } else if (auto props = mq::kafka::getConfig(c.Kafka); !props) {
        out.Error("mq.kafka.version", props.error().Text());
      } else {
        out.Ok("mq.type", fmt::format("kafka, brokers {}", fmt::join(c.Kafka.Brokers, ",")));
      }
      return;
    case Bus::Unknown:
      out.Error("mq.type", fmt::format("\"{}\" is not mqtt, rabbit or kafka: a start ends with "
                                       "\"未知mq类型\"",
                                       c.Type));
      return;
  }
}

// --- directories ----------------------------------------------------------------------------

void CheckLog(const logger::Config& l, Findings& out) {
  if (l.Output == "stdout" || l.Output == "stderr") {
    out.Ok("log.output", l.Output);
    return;
  }
  if (l.Output != "file") {
    out.Warn("log.output", fmt::format("\"{}\" is not stdout, stderr or file: the log goes to "
                                       "the standard output",
                                       l.Output));
    return;
  }
  if (l.OutputFile.empty()) {
    out.Warn("log.outputFile", "empty with log.output file: the log goes to the standard output");
    return;
  }
  // rotationSize counts MiB, so the shift by 20 turns it into bytes: 5 gives 5242880. Zero or a
  // negative value falls back to the default of 100 MiB.
  const uint64_t file = l.RotationSize > 0 ? uint64_t(l.RotationSize) << 20 : kDefaultLogFile;
  const fs::path dir = fs::path(l.OutputFile).parent_path();
  // A bare file name such as "app.log" has an empty parent path, which stands for the working
  // directory, hence ".". Less free space than one whole file is a warning, less than 1 MiB an
  // error.
  out.Add(CheckDirectory(
      "log.outputFile", dir.empty() ? "." : dir.string(),
      {file, std::min(file, kLeastLogSpace),
       fmt::format("one file of log.rotationSize {} before it rotates; backups are compressed",
                   Bytes(file))}));
}

// Bytes of the spool's segment files already in `dir`: they count against mq.spool.maxBytes.
uint64_t SpoolHeld(const fs::path& dir) {
  uint64_t held = 0;
  std::error_code ec;
  // With the error code overload, a directory that does not exist gives an empty range instead of
  // an exception, so a spool not made yet counts as 0 bytes held.
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().extension() != ".seg") continue;
    std::error_code sizeEc;
    const auto size = e.file_size(sizeEc);
    // A file whose size cannot be read, for instance because it was removed in the meantime, is
    // left out of the sum. On failure file_size returns the largest value of its type, which would
    // ruin the total.
    if (!sizeEc) held += size;
  }
  return held;
}

void CheckSpool(const mq::SpoolConfig& s, Findings& out) {
  if (s.Dir.empty()) {
    out.Ok("mq.spool.dir", "empty: no spool (what the bus cannot take is refused)");
    return;
  }
  std::error_code ec;
  const fs::path dir = fs::absolute(s.Dir, ec).lexically_normal();
  // A negative limit becomes 0 before the cast; cast directly, it would turn into a huge unsigned
  // number.
  const uint64_t max = uint64_t(std::max<int64_t>(s.MaxBytes, 0));
  const uint64_t held = SpoolHeld(dir);
  // The spool's own segment size: a disk without room for one cannot take a single batch.
  const uint64_t segment =
      std::min(std::clamp<uint64_t>(max / 16, 64 << 10, 64 << 20), std::max<uint64_t>(max / 4, 1));
  // Space the spool already fills need not be free again. When more is held than the limit allows,
  // the need is 0; a plain unsigned subtraction would wrap around.
  const uint64_t need = max > held ? max - held : 0;
  out.Add(CheckDirectory(
      "mq.spool.dir", s.Dir,
      {need, std::min(need, segment),
       fmt::format("mq.spool.maxBytes {} less the {} held", Bytes(max), Bytes(held))}));
  // One process per directory: a start meets the lock of a process that has it open.
  const std::string lock = (dir / "lock").string();
  // Opened without O_CREAT, so the check leaves no lock file behind in a spool that has never been
  // used.
  const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;  // no lock file: nobody has opened the spool yet
  // LOCK_NB makes the call return at once instead of waiting for the holder. Only EWOULDBLOCK
  // means that another holder has the lock; other failures add no finding. A lock that is obtained
  // is given back straight away.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      out.Error("mq.spool.dir",
                fmt::format("{} is in use by another process: a start ends with \"spool 目录 {} "
                            "正被另一个进程使用\" (one directory per instance)",
                            dir.string(), s.Dir));
    }
  } else {
    ::flock(fd, LOCK_UN);
  }
  ::close(fd);
}

// --- TLS --------------------------------------------------------------------------------------

void CheckTls(const settings::Config& cfg, const std::vector<settings::Problem>& refused,
              const Options& opts, Findings& out) {
  const Bus bus = BusOf(cfg.MQ);
  // Ties a settings block to its name in the findings and to whether this configuration connects
  // with it. The TLS settings are held by reference, so a Block must not outlive cfg.
  struct Block {
    std::string_view name;
    const utils::TlsConfig& tls;
    bool used;
  };
  const std::array<Block, 5> blocks = {{
      {"mq.mqtt.tls", cfg.MQ.MQTT.TLS, bus == Bus::MQTT},
      {"mq.rabbit.tls", cfg.MQ.Rabbit.TLS, bus == Bus::Rabbit},
      {"mq.kafka.tls", cfg.MQ.Kafka.TLS, bus == Bus::Kafka},
      {"gateway.tls", cfg.Gateway.TLS, true},
      {"driverGrpc.tls", cfg.DriverGrpc.TLS, true},
  }};
  // A default-constructed time point is the epoch and means "not set". The time is taken once, so
  // all certificates are judged against the same moment.
  const auto now = opts.now == std::chrono::system_clock::time_point{}
                       ? std::chrono::system_clock::now()
                       : opts.now;
  for (const Block& b : blocks) {
    if (!b.tls.Enable) continue;
    // A block for another bus kind is mentioned but its files are not read: a missing certificate
    // there would not hinder a start.
    if (!b.used) {
      out.Ok(b.name, fmt::format("on, not used with mq.type {}", cfg.MQ.Type));
      continue;
    }
    // The loader has said what is wrong with the block's keys; the files are read only when it
    // had nothing to say.
    const bool said = std::any_of(refused.begin(), refused.end(), [&](const settings::Problem& p) {
      // The dot after the block name keeps the match to the block's own keys:
      // "mq.mqtt.tls.certFile" belongs to "mq.mqtt.tls", while a key like "mq.mqtt.tlsOther" would
      // not.
      return p.Key == b.name || p.Key.starts_with(fmt::format("{}.", b.name));
    });
    if (said) continue;
    for (Finding& f : CheckTlsFiles(b.name, b.tls, now, opts.expiryWarning)) out.Add(std::move(f));
  }
}

// --- listeners --------------------------------------------------------------------------------

bool Refused(const std::vector<settings::Problem>& refused, std::string_view key) {
  return std::any_of(refused.begin(), refused.end(),
                     [&](const settings::Problem& p) { return p.Key == key; });
}

// A port the loader refused has been said; the one it fell back to is not worth a line.
void CheckListeners(const settings::Config& cfg, const std::vector<settings::Problem>& refused,
                    Findings& out) {
  if (!cfg.Metrics.Enable) {
    out.Ok("metrics.enable", "false: nothing is counted, no listener");
  } else if (!Refused(refused, "metrics.port")) {
    out.Add(CheckListen("metrics.port", cfg.Metrics.Host, cfg.Metrics.Port));
  }
  if (!cfg.Pprof.Enable || Refused(refused, "pprof.port")) return;
  if (cfg.Pprof.Port.empty()) {
    out.Warn("pprof.port", "empty: the profiling pages will not listen");
    return;
  }
  // stoll throws on text that is not a number, so this line relies on the two returns above for
  // refused and empty ports.
  const int64_t port = std::stoll(cfg.Pprof.Port);  // the loader let only a port through
  auto wildcard = [](const std::string& h) { return h == "0.0.0.0" || h == "::"; };
  auto host = [](const std::string& h) { return h.empty() ? std::string("127.0.0.1") : h; };
  if (cfg.Metrics.Enable && port == cfg.Metrics.Port &&
      (host(cfg.Pprof.Host) == host(cfg.Metrics.Host) || wildcard(cfg.Pprof.Host) ||
       wildcard(cfg.Metrics.Host))) {
    out.Error("pprof.port",
              fmt::format("{} is metrics.port too: only one of them can listen", port));
    return;
  }
  out.Add(CheckListen("pprof.port", cfg.Pprof.Host, port));
}

// --- dials ------------------------------------------------------------------------------------

void DialDriverManager(const settings::Config& cfg, Dialer& dialer, std::chrono::milliseconds limit,
                       Findings& out) {
  // Only SERVING is ok. SERVICE_UNKNOWN is an error although the server answered, because the link
  // would not last; any other status is a warning, and a failed call is an error with its own
  // text.
  const auto& g = cfg.DriverGrpc;
  const std::string where = fmt::format("{}:{}{}", g.Host, g.Port, g.TLS.Enable ? " (TLS)" : "");
  auto r = dialer.DriverManager(g, cfg.Identity(), limit);
  if (!r) {
    out.Error("driverGrpc", fmt::format("{}: {}", where, r.error().Text()));
  } else if (*r == "SERVING") {
    out.Ok("driverGrpc", fmt::format("{} answered the health call: SERVING", where));
  } else if (*r == "SERVICE_UNKNOWN") {
    out.Error("driverGrpc", fmt::format("{} does not know service {} (SERVICE_UNKNOWN): the link "
                                        "would be dropped at every health check",
                                        where, cfg.ServiceID));
  } else {
    out.Warn("driverGrpc", fmt::format("{} answered the health call: {}", where, *r));
  }
}

void DialBus(const settings::Config& cfg, Dialer& dialer, std::chrono::milliseconds limit,
             Findings& out) {
  // The key is built from the configured type, so the result appears beside the settings of that
  // bus, for example as "mq.kafka".
  const std::string key = fmt::format("mq.{}", utils::AsciiLower(cfg.MQ.Type));
  auto r = dialer.Bus(cfg.MQ, limit);
  if (r) {
    out.Ok(key, *r);
  } else {
    out.Error(key, r.error().Text());
  }
}

// The gateway brokers of the start configuration; nothing when it cannot be read (said so).
std::optional<std::vector<Gateway>> ReadStart(const settings::Config& cfg, const std::string& file,
                                              const Options& opts, Findings& out) {
  if (!opts.readStart) {
    out.Error("start", fmt::format("{}: this build cannot read start configurations", file));
    return std::nullopt;
  }
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  // An empty file sets the fail bit on the string stream, not on the file stream, so it passes the
  // next test and the reader decides what to make of empty text.
  if (in) text << in.rdbuf();
  if (!in || in.bad()) {
    out.Error("start", fmt::format("{}: cannot read the file: {}", file, std::strerror(errno)));
    return std::nullopt;
  }
  auto gateways = opts.readStart(text.str(), cfg.Gateway.TLS);
  if (!gateways) {
    out.Error("start", fmt::format("{}: {}", file, gateways.error().Text()));
    return std::nullopt;
  }
  const size_t n = gateways->size();
  // An empty list is still returned as a value, unlike the failures above, which return nothing.
  // Check dials in neither case.
  if (n == 0) {
    out.Warn("start", fmt::format("{}: no gateway broker", file));
  } else {
    out.Ok("start", fmt::format("{}: {} gateway broker{}", file, n, n == 1 ? "" : "s"));
  }
  return std::move(*gateways);
}

void DialGateways(std::vector<Gateway> gateways, Dialer& dialer, std::chrono::milliseconds limit,
                  Findings& out) {
  // The limit can only shorten a broker's own timeout: with a limit of 5 s, 10 s becomes 5 s and 2
  // s stays. The list is taken by value because it is changed here.
  for (Gateway& g : gateways) g.options.connectTimeout = std::min(g.options.connectTimeout, limit);
  auto results = dialer.Gateways(gateways, limit);
  for (size_t i = 0; i < gateways.size(); ++i) {
    const std::string key = fmt::format("gateway {}", gateways[i].name);
    const char* tls = gateways[i].options.tls.Enable ? " (TLS)" : "";
    // Results are matched to gateways by position. Should a dialer return fewer than it was given,
    // the rest are reported as errors instead of being read past the end.
    if (i >= results.size()) {
      out.Error(key, "not dialled");
    } else if (results[i]) {
      out.Ok(key, fmt::format("the broker accepted the connection{}", tls));
    } else {
      out.Error(key, fmt::format("{}{}", results[i].error().Text(), tls));
    }
  }
}

// The cast matters: isalnum is undefined for negative values, and a plain char can be negative for
// the bytes of UTF-8 text such as the Chinese messages above.
bool WordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// Whether the occurrence of `secret` at `at` stands on its own: a secret that begins or ends with
// a letter or digit is only the secret where no further letter or digit runs on from that end.
// Without this a short password ("x") would mask every path and key that holds its letters
// ("maxBytes"), and the findings would no longer say what they check.
bool StandsAlone(const std::string& text, size_t at, const std::string& secret) {
  // The secret must not be empty, since front and back are read below; MaskSecrets drops empty
  // ones first. For "pw1", the text "pw12" does not count because a digit runs on, while "pw1:"
  // does.
  const size_t end = at + secret.size();
  if (WordChar(secret.front()) && at > 0 && WordChar(text[at - 1])) return false;
  if (WordChar(secret.back()) && end < text.size() && WordChar(text[end])) return false;
  return true;
}

// Replaces every secret in every line, longest first (so that a secret holding another is
// masked whole).
void MaskSecrets(std::vector<Finding>& findings, std::vector<std::string> secrets) {
  std::erase_if(secrets, [](const std::string& s) { return s.empty(); });
  // With "abc" and "abc-1" both in the list, masking the shorter first would turn "abc-1" into
  // "******-1" and show its tail.
  std::sort(secrets.begin(), secrets.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  auto mask = [&](std::string& text) {
    for (const std::string& s : secrets) {
      for (size_t at = text.find(s); at != std::string::npos;) {
        if (!StandsAlone(text, at, s)) {
          // Moves on by one character, not by the length of the secret, because occurrences can
          // overlap. For "a-a" in "xa-a-a", the one at 1 is rejected for the x before it, and the
          // one at 3 is still found and masked.
          at = text.find(s, at + 1);
          continue;
        }
        text.replace(at, s.size(), "******");
        // Six is the length of the mask. The search resumes behind it, so the inserted stars are
        // not searched again for this secret.
        at = text.find(s, at + 6);
      }
    }
  };
  for (Finding& f : findings) {
    // Keys are masked too, since the key of a gateway finding holds a name taken from the start
    // configuration.
    mask(f.key);
    mask(f.cause);
  }
}

// --- the real dials ---------------------------------------------------------------------------

class RealDials final : public Dialer {
 public:
  utils::Result<std::string> DriverManager(const drivergrpc::Config& cfg,
                                           const driver::Identity& id,
                                           std::chrono::milliseconds limit) override {
    return drivergrpc::Probe(cfg, id, limit);
  }
  utils::Result<std::string> Bus(const mq::Config& cfg, std::chrono::milliseconds limit) override {
    return mq::ProbeBus(cfg, loop(), limit);
  }
  std::vector<utils::Result<void>> Gateways(const std::vector<Gateway>& gateways,
                                            std::chrono::milliseconds limit) override {
    std::vector<mqtt::Options> brokers;
    for (const Gateway& g : gateways) {
      brokers.push_back(g.options);
      // Repeats the cut made in DialGateways, so the limit also holds for a caller that uses this
      // dialer directly.
      brokers.back().connectTimeout = std::min(brokers.back().connectTimeout, limit);
    }
    return mqtt::ConnectEach(loop(), std::move(brokers));
  }

 private:
  // Makes the event loop at the first bus or gateway dial and reuses it for later ones. A run that
  // only calls the driver manager makes none. The loop lives as long as the dialer.
  mqtt::Loop& loop() {
    if (!loop_) loop_ = std::make_unique<mqtt::Loop>();
    return *loop_;
  }
  std::unique_ptr<mqtt::Loop> loop_;
};

}  // namespace

std::unique_ptr<Dialer> RealDialer() { return std::make_unique<RealDials>(); }

std::vector<Finding> Check(const settings::LoadOutcome& loaded, const Options& opts) {
  Findings out;
  if (!loaded.Settings) {
    // The file could not be read: nothing else can be judged.
    for (const settings::Problem& p : loaded.Problems) out.Error(p.Key, p.Cause);
    // Without this line a failed load that names no problem would give an empty list, and Print
    // would return 0 for it.
    if (loaded.Problems.empty()) out.Error("settings", "not loaded");
    // List returns a reference, so without the move the whole vector would be copied.
    return std::move(out.List());
  }
  const settings::Config& cfg = *loaded.Settings;
  if (loaded.Problems.empty()) {
    out.Ok("settings", fmt::format("{}: every value within its range", loaded.File));
  } else {
    // Refused values do not end the check: each becomes an error, and the checks below go on with
    // the settings as loaded.
    out.Ok("settings", fmt::format("{} read", loaded.File));
    for (const settings::Problem& p : loaded.Problems) out.Error(p.Key, p.Cause);
  }
  CheckIdentity(cfg, out);
  CheckBus(cfg.MQ, out);
  CheckLog(cfg.Log, out);
  CheckSpool(cfg.MQ.Spool, out);
  CheckTls(cfg, loaded.Problems, opts, out);
  CheckListeners(cfg, loaded.Problems, out);

  std::vector<std::string> secrets = {cfg.MQ.MQTT.Password, cfg.MQ.Rabbit.Password};
  std::optional<std::vector<Gateway>> gateways;
  if (!loaded.Request.StartFile.empty()) {
    // Read whether or not dials were asked for, so a faulty start file is found without touching
    // the network.
    gateways = ReadStart(cfg, loaded.Request.StartFile, opts, out);
    if (gateways) {
      // The passwords are copied here because the gateways are moved away into DialGateways before
      // the masking runs.
      for (const Gateway& g : *gateways) secrets.push_back(g.options.password);
    }
  }
  if (loaded.Request.Connect) {
    // Owns the default dialer until the last dial is done. A dialer passed in the options stays
    // the caller's and is not deleted here.
    std::unique_ptr<Dialer> own;
    Dialer* dialer = opts.dialer;
    if (dialer == nullptr) {
      own = RealDialer();
      dialer = own.get();
    }
    DialDriverManager(cfg, *dialer, opts.dialLimit, out);
    // An unknown type already has its error from CheckBus, and there is no client to dial it with.
    if (BusOf(cfg.MQ) != Bus::Unknown) DialBus(cfg, *dialer, opts.dialLimit, out);
    if (gateways && !gateways->empty()) {
      DialGateways(std::move(*gateways), *dialer, opts.dialLimit, out);
    }
  }
  // Runs after the dials and the start reader, so error texts that they returned pass through the
  // mask as well.
  MaskSecrets(out.List(), std::move(secrets));
  return std::move(out.List());
}

}  // namespace check
