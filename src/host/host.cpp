// Host construction, the wait for a stop signal and the orderly shutdown, and the App operations
// that the link to the driver manager serves.
#include "host/host.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>

#include "logger/logger.h"
#include "utils/duration.h"
#include "utils/exit.h"
#include "utils/json.h"
#include "utils/time_source.h"

namespace host {

namespace {

void WriteAbort(std::string_view text) {
  std::string line(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// The name of a signal as the shutdown line shows it.
std::string_view SignalName(int sig) {
  switch (sig) {
    case SIGTERM:
      return "terminated";
    case SIGINT:
      return "interrupt";
    case SIGKILL:
      return "killed";
    default:
      return "signal";
  }
}

uint64_t NextHostId() {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

// The seams left unset get the process's real behaviour.
AppOptions WithDefaults(AppOptions o) {
  if (!o.openMQ) o.openMQ = [](const mq::Config& c) { return mq::NewMQ(c); };
  if (!o.exit) o.exit = utils::ExitProcess;
  if (!o.abort) o.abort = WriteAbort;
  if (!o.time) o.time = &utils::RealTime();
  return o;
}

using namespace std::chrono_literals;

// The drain's bound when the settings give none (the settings' own default).
constexpr utils::Duration kDefaultCloseTimeout = 5s;
// A stop signal's drain may also take the time the driver's stop gives the process before its
// own timer would end it.
constexpr utils::Duration kStopGrace = 2s;
// Without the descriptors of the wait (none left at start), the wait looks for an Exit request
// this often between signals.
constexpr auto kPollWithoutDescriptors = 100ms;

// The steps of the drain, as its cut-off line names them.
constexpr const char* kStepStop = "驱动停止";
constexpr const char* kStepReading = "停止接收数据";
constexpr const char* kStepLink = "停止驱动管理连接";
constexpr const char* kStepBus = "关闭消息队列";

}  // namespace

void BlockStopSignals() {
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Host::Host(Config cfg, AppOptions opts)
    : cfg_(std::move(cfg)),
      opts_(WithDefaults(std::move(opts))),
      id_(NextHostId()),
      group_(std::make_shared<driver::GroupId>(cfg_.GroupID)),
      wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Host::~Host() {
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void Host::SetMQ(std::shared_ptr<mq::MQ> bus, std::function<void()> cleanFn) {
  mq = std::move(bus);
  clean = std::move(cleanFn);
}

void Host::SetLink(std::shared_ptr<driver::Link> l) { std::atomic_store(&link_, std::move(l)); }

std::string Host::GetProjectId() { return cfg_.Identity.Project; }

std::shared_ptr<Host> NewAppWith(Config cfg, AppOptions opts) {
  opts = WithDefaults(std::move(opts));
  const driver::Identity& id = cfg.Identity;
  // Nothing has been opened yet at these two checks.
  if (id.ServiceID.empty()) {
    opts.abort("服务id不能为空");
    opts.exit(2);
    return nullptr;
  }
  if (id.DriverID.empty() || id.DriverName.empty()) {
    opts.abort("驱动id或name不能为空");
    opts.exit(2);
    return nullptr;
  }
  // The logger's service identity always comes from the identity settings.
  cfg.Log.Syslog.ProjectId = id.Project;
  cfg.Log.Syslog.ServiceName = fmt::format("{}-{}-{}", id.Project, id.ServiceID, id.DriverID);
  auto a = std::make_shared<Host>(std::move(cfg), std::move(opts));
  const AppOptions& o = a->opts_;
  if (!o.keepLogger) logger::InitLogger(a->cfg_.Log);
  logger::Debugf("配置: {}", a->cfg_.SettingsText);

  auto opened = o.openMQ(a->cfg_.MQ);
  if (!opened) {
    o.abort(fmt::format("初始化消息队列错误,{}", opened.error()));
    o.exit(2);
    return nullptr;
  }
  auto [bus, closeBus] = std::move(*opened);
  a->SetMQ(std::move(bus), [closeBus = std::move(closeBus)] {
    if (closeBus) closeBus();
  });
  return a;
}

std::shared_ptr<Host> NewApp(Config cfg, AppOptions opts) {
  // Before any thread exists, so that every thread inherits the mask and the stop signals wait
  // for Start's wait instead of ending the process.
  BlockStopSignals();
  return NewAppWith(std::move(cfg), std::move(opts));
}

utils::Result<void> Host::ApplyStart(std::string_view config) {
  entity::Instance inst;
  if (auto r = json::DecodeInto(config, inst); !r) return std::unexpected(r.error());
  if (inst.Debug) logger::SetLevel(*inst.Debug ? 5 : 4);
  if (!inst.GroupId.empty()) group_->Set(inst.GroupId);

  auto cache = std::make_shared<TableCache>();
  if (inst.Tables) {
    for (const auto& t : *inst.Tables) {
      if (!t.Devices) continue;
      for (const auto& d : *t.Devices) {
        cache->cacheConfigNum[d.Id].insert(t.Id);
        cache->cacheConfig[d.Id] = t.Id;
      }
    }
  }
  tables_.store(std::shared_ptr<const TableCache>(std::move(cache)));
  return {};
}

void Host::Exit(int status) {
  {
    std::lock_guard l(endMu_);
    if (ended_) return;
    ended_ = true;
    endStatus_ = status;
  }
  if (wakeFd_ >= 0) {
    const uint64_t one = 1;
    // Only a full counter refuses, and a full counter wakes the wait as well.
    (void)!::write(wakeFd_, &one, sizeof one);
  }
}

Host::Ending Host::awaitEnding() {
  const sigset_t set = StopSignals();
  // An Exit request, or a stop signal (which then settles the ending: a later Exit changes
  // nothing).
  auto requested = [this](int sig) -> std::optional<Ending> {
    std::lock_guard l(endMu_);
    if (ended_) return Ending{0, endStatus_};
    if (sig == 0) return std::nullopt;
    ended_ = true;
    return Ending{sig, 0};
  };
  const int sigFd = signalfd(-1, &set, SFD_CLOEXEC);
  if (sigFd < 0 || wakeFd_ < 0) {
    logger::Errorf("等待停止信号: {}; 改为每 {}ms 查看一次退出请求", std::strerror(errno),
                   kPollWithoutDescriptors.count());
    if (sigFd >= 0) ::close(sigFd);
    const timespec every{0, long(std::chrono::nanoseconds(kPollWithoutDescriptors).count())};
    for (;;) {
      const int sig = sigtimedwait(&set, nullptr, &every);
      if (auto e = requested(sig > 0 ? sig : 0)) return *e;
    }
  }
  pollfd fds[2] = {{sigFd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  for (;;) {
    if (auto e = requested(0)) {
      ::close(sigFd);
      return *e;
    }
    if (::poll(fds, 2, -1) < 0) {
      // EINTR is a signal outside the set; anything else (no memory) passes with time.
      if (errno != EINTR) std::this_thread::sleep_for(kPollWithoutDescriptors);
      continue;
    }
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo si{};
      if (::read(sigFd, &si, sizeof si) == ssize_t(sizeof si)) {
        if (auto e = requested(int(si.ssi_signo))) {
          ::close(sigFd);
          return *e;
        }
      }
    }
    if (fds[1].revents & POLLIN) {
      uint64_t n = 0;
      (void)!::read(wakeFd_, &n, sizeof n);
    }
  }
}

void Host::cutOff(int status, utils::Duration bound) {
  std::lock_guard l(drainMu_);
  if (drainOver_) return;
  drainOver_ = true;
  std::string left;
  if (opts_.unsettled) {
    const size_t n = opts_.unsettled();
    if (n == 0) {
      left = "没有未确认的消息";
    } else if (cfg_.MQ.Spool.Dir.empty()) {
      left = fmt::format("{} 条消息未确认", n);
    } else {
      left = fmt::format("{} 条消息未确认, 未存入spool", n);
    }
  } else {
    left = "未确认的消息数未知";
  }
  logger::Errorf("关闭超时: {}在 {} 内未完成 (mq.closeTimeout), 强制退出: {}", step_.load(),
                 utils::FormatDuration(bound), left);
  opts_.exit(status);
}

int Host::Serve(std::shared_ptr<driver::Driver> d) {
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  if (!opts_.newLink) {
    logger::Errorf("驱动管理连接未建立");
    return 1;
  }
  auto c = opts_.newLink(group_);
  SetLink(c);
  c->Start(this, d, [this](const std::string& config) { return ApplyStart(config); });

  // Whatever ends the wait, a later ending changes nothing: the signals stay blocked (a second
  // one stays pending) and a later Exit finds the ending settled.
  const Ending end = awaitEnding();

  // The drain: the driver stops reading, the link stops, the bus closes (the spool keeps what it
  // has not confirmed) and the spool closes. A step that hangs (a broker that takes nothing, a
  // disk that does not answer) is cut off at the bound, with the line that says what is left.
  const utils::Duration closeTimeout =
      cfg_.MQ.CloseTimeout > utils::Duration::zero() ? cfg_.MQ.CloseTimeout : kDefaultCloseTimeout;
  const utils::Duration bound = closeTimeout + (end.signal ? kStopGrace : utils::Duration::zero());
  auto deadline =
      opts_.time->After(bound, [this, status = end.status, bound] { cutOff(status, bound); });
  if (end.signal) {
    step_.store(kStepStop);
    if (auto r = d->Stop(utils::Context(), *this); !r) logger::Warnf("驱动停止: {}", r.error());
  }
  step_.store(kStepReading);
  d->StopReading();
  step_.store(kStepLink);
  c->Stop();
  step_.store(kStepBus);
  if (clean) clean();
  if (end.signal) logger::Debugf("关闭服务: 信号={}", SignalName(end.signal));
  {
    std::lock_guard l(drainMu_);
    drainOver_ = true;
  }
  deadline.reset();
  return end.status;
}

void Host::Start(std::shared_ptr<driver::Driver> d) {
  int status = Serve(std::move(d));
  opts_.exit(status);
  utils::ExitProcess(status);
}

utils::Result<std::string> Host::resolveTable(const std::string& device) {
  auto tables = Tables();
  if (!tables) return utils::Fail("传入表id为空且未在配置中找到");
  auto one = tables->cacheConfig.find(device);
  if (one == tables->cacheConfig.end()) return utils::Fail("传入表id为空且未在配置中找到");
  if (auto all = tables->cacheConfigNum.find(device);
      all != tables->cacheConfigNum.end() && all->second.size() >= 2) {
    return utils::Fail("传入表id为空且在配置中找到多个表id");
  }
  return one->second;
}

namespace {
utils::Error NoLink() { return utils::Error("驱动管理连接未建立"); }
}  // namespace

utils::Result<void> Host::WriteEvent(const utils::Context& ctx, const entity::Event& e) {
  auto c = link();
  if (!c) return utils::Fail(NoLink());
  return c->WriteEvent(ctx, e);
}

utils::Result<void> Host::RunLog(const utils::Context& ctx, const entity::Log& l) {
  auto c = link();
  if (!c) return utils::Fail(NoLink());
  return c->RunLog(ctx, l);
}

utils::Result<void> Host::UpdateTableData(const utils::Context& ctx, const std::string& table,
                                          const std::string& id, const utils::Value::Map& fields) {
  auto c = link();
  if (!c) return utils::Fail(NoLink());
  entity::TableData data;
  data.TableID = table;
  data.ID = id;
  data.Data = fields;
  // The caller learns only success or failure: the reply is decoded into a map of our own.
  utils::Value::Map result;
  return c->UpdateTableData(
      ctx, data, [&result](std::string_view json) { return json::DecodeInto(json, result); });
}

utils::Result<void> Host::FindDevice(const utils::Context& ctx, const std::string& table,
                                     const std::string& id, const driver::Decoder& into) {
  auto c = link();
  if (!c) return utils::Fail(NoLink());
  return c->FindDevice(ctx, table, id, into);
}

}  // namespace host
