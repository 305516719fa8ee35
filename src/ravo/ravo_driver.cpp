#include "ravo/ravo_driver.h"

#include <cstdio>
#include <iostream>
#include <map>
#include <new>

#include "mqtt/loop.h"
#include "ravo/driver_metrics.h"
#include "utils/exit.h"
#include "utils/text.h"

namespace service {

std::atomic<bool> reload{false};

namespace {

// Tags and commands that the devices of one configuration may hold once resolved: about 1 KB
// each.
constexpr size_t kMaxTagCopies = 500000;
// Bytes of the configuration shown in its log line.
constexpr size_t kLoggedConfig = size_t{64} << 10;

// Decodes the escapes of a JSON string body well enough to recognise a key; anything it does not
// understand makes the key differ from "password".
std::string unescapeKey(std::string_view body) {
  std::string out;
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '\\' || i + 1 >= body.size()) {
      out += body[i];
      continue;
    }
    char c = body[++i];
    if (c == 'u' && i + 4 < body.size()) {
      unsigned v = 0;
      auto hex = body.substr(i + 1, 4);
      bool ok = true;
      for (char h : hex) {
        v <<= 4;
        if (h >= '0' && h <= '9')
          v |= unsigned(h - '0');
        else if ((h | 0x20) >= 'a' && (h | 0x20) <= 'f')
          v |= unsigned((h | 0x20) - 'a' + 10);
        else
          ok = false;
      }
      out += (ok && v < 0x80) ? char(v) : '?';
      i += 4;
    } else {
      out += c;
    }
  }
  return out;
}

// End of the string starting at the quote `open` (index of the closing quote), or npos.
size_t stringEnd(std::string_view t, size_t open) {
  for (size_t i = open + 1; i < t.size(); ++i) {
    if (t[i] == '\\') {
      ++i;
    } else if (t[i] == '"') {
      return i;
    }
  }
  return std::string_view::npos;
}

// One past the end of the object or list that opens at `open`, or the text's end when it is cut.
size_t compositeEnd(std::string_view t, size_t open) {
  int depth = 0;
  for (size_t k = open; k < t.size(); ++k) {
    if (t[k] == '"') {
      k = stringEnd(t, k);
      if (k == std::string_view::npos) return t.size();
    } else if (t[k] == '{' || t[k] == '[') {
      ++depth;
    } else if ((t[k] == '}' || t[k] == ']') && --depth == 0) {
      return k + 1;
    }
  }
  return t.size();
}

}  // namespace

std::string MaskPasswords(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  size_t i = 0;
  while (i < t.size()) {
    if (t[i] != '"') {
      out += t[i++];
      continue;
    }
    size_t end = stringEnd(t, i);
    if (end == std::string_view::npos) {
      out.append(t.substr(i));
      break;
    }
    out.append(t.substr(i, end + 1 - i));
    const bool isPassword = utils::EqualFold(unescapeKey(t.substr(i + 1, end - i - 1)), "password");
    i = end + 1;
    if (!isPassword) continue;
    // A key is followed by a colon; only then is the next value the secret.
    size_t j = i;
    while (j < t.size() && (t[j] == ' ' || t[j] == '\t' || t[j] == '\n' || t[j] == '\r')) ++j;
    if (j >= t.size() || t[j] != ':') continue;
    ++j;
    while (j < t.size() && (t[j] == ' ' || t[j] == '\t' || t[j] == '\n' || t[j] == '\r')) ++j;
    out.append(t.substr(i, j - i));
    i = j;
    if (j < t.size() && t[j] == '"') {
      size_t vend = stringEnd(t, j);
      if (vend == std::string_view::npos) vend = t.size() - 1;
      out += "\"******\"";
      i = vend + 1;
    } else if (j < t.size() && (t[j] == '{' || t[j] == '[')) {
      // An object or a list holds the secret somewhere inside: the whole value goes, up to its
      // closing bracket (strings inside may hold brackets), or to the end of a cut text.
      out += "******";
      i = compositeEnd(t, j);
    } else {
      // A number or other bare value is a secret as well.
      size_t k = j;
      while (k < t.size() && t[k] != ',' && t[k] != '}' && t[k] != ']' && t[k] != ' ' &&
             t[k] != '\n' && t[k] != '\r' && t[k] != '\t')
        ++k;
      std::string_view bare = t.substr(j, k - j);
      if (!bare.empty() && bare != "null") {
        out += "******";
        i = k;
      }
    }
  }
  return out;
}

RavoDriver::RavoDriver() : RavoDriver(Options{}) {}

RavoDriver::RavoDriver(Options opts)
    : opts_(std::move(opts)), commands_(std::make_shared<Commands>()) {
  if (!opts_.exit) opts_.exit = utils::ExitProcess;
  if (!opts_.time) opts_.time = &utils::RealTime();
  if (!opts_.out) opts_.out = &std::cout;
  if (!opts_.reloadFlag) opts_.reloadFlag = &reload;
  loop_ = opts_.loop;
  if (!loop_) {
    ownLoop_ = std::make_unique<mqtt::Loop>(mqtt::Loop::Options{.time = opts_.time});
    loop_ = ownLoop_.get();
  }
  if (opts_.metrics) commandMetrics_ = CommandMetrics::Make(*opts_.metrics);
}

RavoDriver::~RavoDriver() {
  {
    std::lock_guard lock(timersMu_);
    exitTimers_.clear();
  }
  // The connections go on the loop thread, before a loop of our own stops.
  closeConns();
  if (ownLoop_) ownLoop_->Stop();
}

void RavoDriver::exitAfter(std::chrono::milliseconds delay) {
  // On the time source's timer thread, not on the loop: a busy loop must not hold up the exit.
  auto t = opts_.time->After(delay, [exit = opts_.exit] { exit(0); });
  std::lock_guard lock(timersMu_);
  exitTimers_.push_back(std::move(t));
}

void RavoDriver::writeReload() {
  std::lock_guard lock(outMu_);
  *opts_.out << "reload..\n";
  opts_.out->flush();
}

utils::Result<void> RavoDriver::Start(const utils::Context& ctx, driver::App& app,
                                      const std::string& config) {
  const logger::Logger log = logger::WithContext(ctx);
  log.Infof("启动驱动");
  // Whatever this start gives, the process has now seen a configuration: a later start request
  // needs a fresh process.
  struct SetReload {
    std::atomic<bool>* flag;
    ~SetReload() { flag->store(true); }
  } setReload{opts_.reloadFlag};
  if (opts_.reloadFlag->load()) exitAfter(opts_.restartExitDelay);

  dg_.store(&app);
  if (log.Enabled(logger::Level::Info)) {
    // Masked first, then cut: a huge document is shown by its head and its size.
    const std::string masked = MaskPasswords(config);
    const std::string_view shown = utils::Head(masked, kLoggedConfig);
    if (shown.size() == masked.size()) {
      log.Infof("驱动配置:{}", masked);
    } else {
      log.Infof("驱动配置:{}...(共{}字节)", shown, masked.size());
    }
  }

  auto read = ReadStartConfig(ctx, config);
  if (!read) return std::unexpected(read.error());
  auto [devices, groups] = std::move(*read);
  devices_.store(devices);
  devicesMap_.store(groups);
  for (const auto& [key, list] : *groups) {
    // The group list lives inside the map snapshot; the aliasing pointer keeps the map alive.
    std::shared_ptr<const model::DeviceList> group(groups, &list);
    if (opts_.connectGroup) {
      opts_.connectGroup(ctx, std::move(group));
    } else {
      singleMq(ctx, std::move(group));
    }
  }
  configured_.Set(true);
  return {};
}

utils::Result<StartConfig> ReadStartConfig(const utils::Context& ctx, std::string_view config) {
  model::RavoConf conf;
  if (auto r = json::DecodeInto(config, conf); !r) return utils::Fail(r.error());
  if (conf.Tables.empty()) return utils::Fail("设备配置数组长度为空");

  // The devices of a table share its tags and commands, but a device that brings tags of its own
  // gets its own merge of the table's with them: a short document naming many such devices of a
  // table with many tags multiplies into more than the process can hold. Such a configuration is
  // refused whole.
  size_t copies = 0;
  for (const model::Table& t : conf.Tables) {
    copies += t.DeviceConfig.Tags.size() + t.DeviceConfig.Commands.size();
    for (const model::Device& d : t.Devices) {
      copies += d.DeviceConfig.Tags.size() + d.DeviceConfig.Commands.size();
      if (!d.DeviceConfig.Tags.empty()) copies += t.DeviceConfig.Tags.size();
    }
  }
  if (copies > kMaxTagCopies) {
    return utils::Fail(
        fmt::format("设备配置过大: 展开后 {} 个数据点和指令, 上限 {}", copies, kMaxTagCopies));
  }

  StartConfig out;
  try {
    out.devices = std::make_shared<const model::DeviceList>(model::models2Devices(ctx, conf));
    out.groups = std::make_shared<const model::DevicesMap>(model::initDevicesMap(*out.devices));
  } catch (const std::bad_alloc&) {
    return utils::Fail("设备配置过大: 内存不足");
  }
  return out;
}

driver::Check RavoDriver::Configured() const {
  const auto c = configured_.Get();
  return {c.on, c.sinceMs};
}

void RavoDriver::addSession(std::weak_ptr<const GatewayMetrics> m) {
  std::lock_guard lk(sessionsMu_);
  // Swept once the list has doubled since the last sweep: ten thousand sessions made at one
  // start cost linear time, not quadratic.
  if (sessions_.size() >= 2 * sessionsSwept_ + 16) {
    std::erase_if(sessions_, [](const auto& w) { return w.expired(); });
    sessionsSwept_ = sessions_.size();
  }
  sessions_.push_back(std::move(m));
}

std::vector<driver::GatewayStatus> RavoDriver::Gateways() const {
  std::vector<driver::GatewayStatus> rows;
  const auto groups = devicesMap_.load();
  if (!groups) return rows;
  // The sessions by their labels (a session's series are those of its group's broker and serial
  // number).
  std::map<std::pair<std::string_view, std::string_view>, std::shared_ptr<const GatewayMetrics>>
      live;
  {
    std::lock_guard lk(sessionsMu_);
    for (const auto& w : sessions_) {
      if (auto m = w.lock())
        live.emplace(std::pair<std::string_view, std::string_view>(m->broker, m->sn), m);
    }
  }
  rows.reserve(groups->size());
  for (const auto& [key, list] : *groups) {
    if (list.empty()) continue;
    const model::Settings& s = list.front().DeviceConfig.Settings;
    driver::GatewayStatus& row = rows.emplace_back();
    row.broker = fmt::format("{}:{}", s.Ip, s.Port);
    row.sn = s.GatewaySn;
    auto it = live.find({row.broker, row.sn});
    if (it == live.end()) continue;
    const GatewayMetrics& m = *it->second;
    row.connected = m.connected->Value() != 0;
    row.stale = m.stale->Value() != 0;
    row.reports = m.reports->Value();
    if (row.reports > 0) row.lastReportAge = m.idle->Value();
    row.points = m.points->Value();
    for (size_t i = 0; i < kDropReasons.size(); ++i)
      row.dropped.emplace_back(kDropReasons[i], m.dropped[i]->Value());
  }
  return rows;
}

utils::Result<void> RavoDriver::Stop(const utils::Context&, driver::App&) {
  writeReload();
  exitAfter(opts_.stopExitDelay);
  return {};
}

utils::Result<std::string> RavoDriver::Schema(const utils::Context&, driver::App&) {
  return std::string();
}

utils::Result<utils::Value> RavoDriver::WriteTag(const utils::Context&, driver::App&,
                                                 const entity::Command&) {
  return utils::Value();
}

utils::Result<utils::Value> RavoDriver::Debug(const utils::Context&, driver::App&,
                                              const std::string&) {
  return utils::Value();
}

utils::Result<utils::Value> RavoDriver::HttpProxy(const utils::Context&, driver::App&,
                                                  const std::string&, const driver::Headers&,
                                                  const std::string&) {
  return utils::Value();
}

}  // namespace service
