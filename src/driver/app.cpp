// Host construction, the wait for a stop signal and the orderly shutdown, and the App operations
// that the link to the driver manager serves.
#include "driver/app.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "conn/mq/config.h"
#include "driver/config.h"
#include "logger/logger.h"
#include "utils/json.h"

namespace driver {

namespace {

[[noreturn]] void ProcessExit(int status) {
  std::fflush(nullptr);
  // Other threads (bus, link, profiling) are still running: skip the static destructors that
  // they may still be using. The logger's sinks do not buffer.
  ::_exit(status);
}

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

}  // namespace

void BlockStopSignals() {
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

app::app(AppOptions opts) : opts_(std::move(opts)) {
  if (!opts_.openMQ) opts_.openMQ = [](const mq::Config& c) { return mq::NewMQ(c); };
  if (!opts_.newClient) opts_.newClient = [] { return std::make_shared<Client>(); };
  if (!opts_.exit) opts_.exit = ProcessExit;
  if (!opts_.abort) opts_.abort = WriteAbort;
  if (!opts_.tables) {
    opts_.tables = [this]() -> std::shared_ptr<const Client::TableCache> {
      auto c = client();
      return c ? c->Tables() : nullptr;
    };
  }
}

app::~app() = default;

void app::SetMQ(std::shared_ptr<mq::MQ> bus, std::function<void()> cleanFn) {
  mq = std::move(bus);
  clean = std::move(cleanFn);
}

void app::SetClient(std::shared_ptr<Client> c) { std::atomic_store(&cli, std::move(c)); }

std::string app::GetProjectId() { return Cfg.Project; }

std::shared_ptr<app> NewAppWith(AppOptions opts) {
  auto a = std::make_shared<app>(std::move(opts));
  const AppOptions& o = a->opts_;
  // Nothing has been opened yet at these two checks.
  if (Cfg.ServiceID.empty()) {
    o.abort("服务id不能为空");
    o.exit(2);
    return nullptr;
  }
  if (Cfg.Driver.ID.empty() || Cfg.Driver.Name.empty()) {
    o.abort("驱动id或name不能为空");
    o.exit(2);
    return nullptr;
  }
  // The logger's service identity always comes from the identity settings.
  Cfg.Log.Syslog.ProjectId = Cfg.Project;
  Cfg.Log.Syslog.ServiceName = fmt::format("{}-{}-{}", Cfg.Project, Cfg.ServiceID, Cfg.Driver.ID);
  if (!o.keepLogger) logger::InitLogger(Cfg.Log);
  logger::Debugf("配置: {}", Cfg);

  auto opened = o.openMQ(Cfg.MQ);
  if (!opened) {
    o.abort(fmt::format("初始化消息队列错误,{}", opened.error()));
    o.exit(2);
    return nullptr;
  }
  auto [bus, closeBus] = std::move(*opened);
  a->SetMQ(std::move(bus), [closeBus = std::move(closeBus)] {
    if (closeBus) closeBus();
  });

  if (Cfg.Pprof.Enable) a->SetPprof(StartPprof(Cfg.Pprof.Host, Cfg.Pprof.Port));
  return a;
}

std::shared_ptr<App> NewApp() {
  // Before any thread exists, so that every thread inherits the mask and the stop signals wait
  // for Start's sigwait instead of ending the process.
  BlockStopSignals();
  return NewAppWith({});
}

int app::Serve(std::shared_ptr<Driver> d) {
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto c = opts_.newClient();
  SetClient(c);
  c->Start(this, d);

  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  // The signals stay blocked from here on: a second one stays pending and changes nothing.

  if (auto r = d->Stop(utils::Context(), *this); !r) logger::Warnf("驱动停止: {}", r.error());
  c->Stop();
  if (clean) clean();
  logger::Debugf("关闭服务: 信号={}", SignalName(sig));
  return 0;
}

void app::Start(std::shared_ptr<Driver> d) {
  int status = Serve(std::move(d));
  opts_.exit(status);
  ProcessExit(status);
}

utils::Result<std::string> app::resolveTable(const std::string& device) {
  auto tables = opts_.tables();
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

utils::Result<void> app::WriteEvent(const utils::Context& ctx, const entity::Event& e) {
  auto c = client();
  if (!c) return utils::Fail(NoLink());
  return c->WriteEvent(ctx, e);
}

utils::Result<void> app::RunLog(const utils::Context& ctx, const entity::Log& l) {
  auto c = client();
  if (!c) return utils::Fail(NoLink());
  return c->RunLog(ctx, l);
}

utils::Result<void> app::UpdateTableData(const utils::Context& ctx, const std::string& table,
                                         const std::string& id, const utils::Value::Map& fields) {
  auto c = client();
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

utils::Result<void> app::FindDevice(const utils::Context& ctx, const std::string& table,
                                    const std::string& id, const Decoder& into) {
  auto c = client();
  if (!c) return utils::Fail(NoLink());
  return c->FindDevice(ctx, table, id, into);
}

}  // namespace driver
