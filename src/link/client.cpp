// The link client: dialling the driver manager, the link loop that builds link after link, and
// the client's own start and stop (see client.h).
//
// Tasks: one link task builds link after link; each link has one keeper thread that opens its
// seven request streams, reopens those that end and serves their completion queue (no thread
// waits on a single stream); the requests run on two bounded handler pools (commands, and the
// rest).
#include "link/client.h"

#include <grpc/support/log.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <grpcpp/support/channel_arguments.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <future>
#include <sstream>

#include "link/client_impl.h"
#include "link/probe.h"
#include "utils/duration.h"

namespace drivergrpc {

namespace {

// The driverGrpc block in its "{Name:value ...}" form.
std::string FormatGrpcConfig(const Config& c) {
  return fmt::format(
      "{{Host:{} Port:{} Health:{{RequestTime:{} Retry:{}}} WaitTime:{} Timeout:{} Limit:{} "
      "MaxCommands:{}}}",
      c.Host, c.Port, utils::FormatDuration(c.Health.RequestTime), c.Health.Retry,
      utils::FormatDuration(c.WaitTime), utils::FormatDuration(c.Timeout), c.Limit, c.MaxCommands);
}

utils::Result<std::string> readPem(std::string_view what, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buf;
  if (in) buf << in.rdbuf();
  if (!in || in.bad()) return utils::Fail(fmt::format("TLS: cannot read the {} {}", what, path));
  return buf.str();
}

// The channel's credentials: plaintext when TLS is off. With TLS the driver manager's chain must
// lead to the CA file and its certificate must name driverGrpc.host; the client's key pair is
// shown when configured. Insecure keeps the chain check and drops only the name check, which
// gRPC's SslCredentials cannot do: its TLS credentials with a verifier that adds nothing can.
utils::Result<std::shared_ptr<grpc::ChannelCredentials>> channelCredentials(
    const utils::TlsConfig& t) {
  if (!t.Enable) return grpc::InsecureChannelCredentials();
  auto ca = readPem("CA file", t.CaFile);
  if (!ca) return std::unexpected(ca.error());
  std::string cert, key;
  if (!t.CertFile.empty()) {
    auto c = readPem("certificate file", t.CertFile);
    if (!c) return std::unexpected(c.error());
    auto k = readPem("key file", t.KeyFile);
    if (!k) return std::unexpected(k.error());
    cert = std::move(*c);
    key = std::move(*k);
  }
  if (!t.Insecure) {
    grpc::SslCredentialsOptions o;
    o.pem_root_certs = std::move(*ca);
    o.pem_cert_chain = std::move(cert);
    o.pem_private_key = std::move(key);
    return grpc::SslCredentials(o);
  }
  namespace ex = grpc::experimental;
  std::vector<ex::IdentityKeyCertPair> pairs;
  if (!cert.empty()) pairs.push_back({std::move(key), std::move(cert)});
  const bool identity = !pairs.empty();
  ex::TlsChannelCredentialsOptions o;
  o.set_certificate_provider(
      std::make_shared<ex::StaticDataCertificateProvider>(std::move(*ca), std::move(pairs)));
  o.watch_root_certs();
  if (identity) o.watch_identity_key_cert_pairs();
  o.set_verify_server_certs(true);
  o.set_certificate_verifier(std::make_shared<ex::NoOpCertificateVerifier>());
  o.set_check_call_host(false);
  return ex::TlsCredentials(o);
}

// gRPC's own diagnostics go to our log output, not to the standard error output.
void GrpcLog(gpr_log_func_args* args) {
  logger::Level level = logger::Level::Info;
  if (args->severity == GPR_LOG_SEVERITY_ERROR) level = logger::Level::Error;
  if (args->severity == GPR_LOG_SEVERITY_DEBUG) level = logger::Level::Debug;
  auto l = Log();
  if (!l.Enabled(level)) return;
  static const Context grpcCtx = logger::NewModuleContext(Context::Background(), "grpc");
  l.WithContext(grpcCtx).Log(level, args->message ? args->message : "");
}

}  // namespace

Context Client::Impl::WithGroup(const Context& ctx) const {
  std::string g = group ? group->Get() : std::string();
  return g.empty() ? ctx : logger::NewGroupContext(ctx, std::move(g));
}

// ---------------------------------------------------------------------------------------------
// Channel.

utils::Result<void> Client::Impl::connDriver(const Context& ctx) {
  std::unique_lock lk(lock);
  auto [dialCtx, cancel] = utils::WithTimeout(ctx, cfg.Timeout);
  const Config& g = cfg;
  Log().InfoContext(dialCtx, "连接driver: 配置={}", FormatGrpcConfig(g));
  std::string target = fmt::format("{}:{}", g.Host, g.Port);

  grpc::ChannelArguments args;
  int64_t limit = std::clamp<int64_t>(g.Limit, 0, INT_MAX >> 20) << 20;
  if (g.Limit > (INT_MAX >> 20)) limit = INT_MAX;
  args.SetMaxReceiveMessageSize(static_cast<int>(limit));
  args.SetMaxSendMessageSize(static_cast<int>(limit));
  auto creds = channelCredentials(g.TLS);
  if (!creds) {
    cancel();
    return utils::Fail(utils::Wrap("grpc.Dial error: ", creds.error()));
  }
  std::shared_ptr<grpc::Channel> ch;
  try {
    ch = grpc::CreateCustomChannel(target, *creds, args);
  } catch (const std::exception& e) {
    cancel();
    return utils::Fail(utils::Wrap("grpc.Dial error: ", utils::Error(e.what())));
  }
  cancel();
  if (!ch) {
    return utils::Fail(utils::Wrap("grpc.Dial error: ", utils::Error("cannot create channel")));
  }
  // Start connecting now: the channel connects, and reconnects, in the background.
  ch->GetState(true);
  auto link = std::make_shared<Channel>();
  link->stub = DriverService::NewStub(ch);
  link->channel = std::move(ch);
  conn = std::move(link);
  dialled = true;
  return {};
}

void Client::Impl::close(const Context&) {
  std::unique_lock lk(lock);
  if (!conn) return;
  // Cancelling every open call ends the streams; the calls still hold the channel, and it goes
  // away with the last of them.
  conn->calls.CloseAll();
  conn.reset();
}

utils::Result<std::shared_ptr<Channel>> Client::Impl::current() {
  std::shared_lock lk(lock);
  if (!conn) return utils::Fail(std::string(dialled ? kConnClosing : kNotConnected));
  return conn;
}

// ---------------------------------------------------------------------------------------------
// Link loop.

void Client::Impl::start() {
  Context root = logger::NewModuleContext(Context::Background(), "运行驱动");
  root = WithGroup(root);
  auto [ctx, cancel] = utils::WithCancel(root);
  {
    std::lock_guard lk(cleanMu);
    clean = cancel;
  }
  linkTask = std::thread([this, ctx] { linkLoop(ctx); });
}

void Client::Impl::linkLoop(Context root) {
  while (!root.Done()) {
    if (auto r = run(root); !r) Log().ErrorContext(root, "{}", r.error());
    if (metrics && !root.Done()) metrics->relinks->Inc();
    time.Sleep(root, cfg.WaitTime);
  }
}

utils::Result<void> Client::Impl::run(const Context& ctx) {
  if (auto r = connDriver(ctx); !r) return r;
  auto [linkCtx, cancelLink] = utils::WithCancel(ctx);
  // The health check counts the open streams: it starts once each stream has been tried, so that
  // a link is never judged by streams that were not yet asked for.
  std::promise<void> tried;
  std::thread keeper(
      [this, linkCtx, &tried] { keepStreams(linkCtx, [&tried] { tried.set_value(); }); });
  tried.get_future().wait();
  healthCheck(linkCtx);
  cancelLink();
  close(ctx);
  // The streams were cancelled by the close and the keeper's pauses end with the link context,
  // so it finishes promptly; wait for it so that nothing of this link outlives it.
  keeper.join();
  return {};
}

// ---------------------------------------------------------------------------------------------
// Client.

namespace {

std::shared_ptr<const LinkMetrics> MakeLinkMetrics(metrics::Registry& reg,
                                                   const std::shared_ptr<Client::Impl>& impl) {
  auto m = std::make_shared<LinkMetrics>();
  // Read at scrape time; the gauge may outlive the client for the length of a scrape.
  m->streams = std::make_shared<metrics::Gauge>();
  m->streams->SetFunc([w = std::weak_ptr<Client::Impl>(impl)] {
    auto i = w.lock();
    return i ? double(i->streamCount.load()) : 0.0;
  });
  reg.Gauges("ravo_link_streams_open", "Request streams open to the driver manager.", {})
      .Adopt({}, m->streams);
  m->healthFailures = reg.Counters("ravo_link_health_failures_total",
                                   "Failed health checks: failed calls, an unknown service, "
                                   "fewer streams open than kinds.",
                                   {})
                          .Add({});
  m->relinks =
      reg.Counters("ravo_link_relinks_total",
                   "Links to the driver manager built again after one ended or failed.", {})
          .Add({});
  static constexpr std::array<const char*, kStreamKinds> kinds = {
      "schema", "start", "run", "write", "batch_run", "debug", "proxy"};
  auto& requests = reg.Counters("ravo_link_requests_total",
                                "Requests of the driver manager answered, by kind and result code.",
                                {"kind", "code"});
  auto& durations = reg.Histograms("ravo_link_request_duration_seconds",
                                   "Time from a request's arrival to its answer, by kind.",
                                   {"kind"}, metrics::DurationBuckets());
  for (size_t k = 0; k < kinds.size(); ++k) {
    m->requests[k][0] = requests.Add({kinds[k], "400"});
    m->requests[k][1] = requests.Add({kinds[k], "200"});
    m->durations[k] = durations.Add({kinds[k]});
  }
  return m;
}

void RouteGrpcLog() {
  static std::once_flag routed;
  std::call_once(routed, [] { gpr_set_log_function(GrpcLog); });
}

}  // namespace

Client::Client(Config cfg, driver::Identity id, std::shared_ptr<const driver::GroupId> group,
               utils::TimeSource& time, metrics::Registry* reg)
    : impl_(std::make_shared<Impl>(std::move(cfg), std::move(id), std::move(group), time)) {
  if (reg) impl_->metrics = MakeLinkMetrics(*reg, impl_);
  RouteGrpcLog();
}

utils::Result<std::string> Probe(const Config& cfg, const driver::Identity& id,
                                 std::chrono::milliseconds limit) {
  RouteGrpcLog();
  auto creds = channelCredentials(cfg.TLS);
  if (!creds) return std::unexpected(creds.error());
  grpc::ChannelArguments args;
  int64_t max = std::clamp<int64_t>(cfg.Limit, 0, INT_MAX >> 20) << 20;
  if (cfg.Limit > (INT_MAX >> 20)) max = INT_MAX;
  args.SetMaxReceiveMessageSize(static_cast<int>(max));
  args.SetMaxSendMessageSize(static_cast<int>(max));
  const std::string target = fmt::format("{}:{}", cfg.Host, cfg.Port);
  std::shared_ptr<grpc::Channel> ch;
  try {
    ch = grpc::CreateCustomChannel(target, *creds, args);
  } catch (const std::exception& e) {
    return utils::Fail(utils::Wrap("grpc.Dial error: ", utils::Error(e.what())));
  }
  if (!ch) return utils::Fail("grpc.Dial error: cannot create channel");
  // A call that does not wait for the channel: one that cannot connect fails with the
  // connection's own error instead of running out its time.
  auto stub = DriverService::NewStub(ch);
  grpc::ClientContext cc;
  cc.set_deadline(std::chrono::system_clock::now() + limit);
  HealthCheckRequest req;
  req.set_service(id.ServiceID);
  req.set_projectid(id.Project);
  req.set_driverid(id.DriverID);
  HealthCheckResponse resp;
  grpc::Status st = stub->HealthCheck(&cc, req, &resp);
  if (!st.ok()) return utils::Fail(StatusError(st));
  return HealthCheckResponse::ServingStatus_Name(resp.status());
}

Client::~Client() {
  {
    std::lock_guard lk(impl_->cleanMu);
    if (impl_->clean) impl_->clean();
  }
  impl_->close(Context::Background());
  if (impl_->linkTask.joinable()) impl_->linkTask.join();
  // Requests still queued are dropped; running ones finish (their contexts carry deadlines).
  // Run requests still in the driver answer into the stopped command pool, which drops them.
  impl_->pool.Stop();
  impl_->commands->Stop();
  impl_->pool.Join();
  impl_->commands->Join();
}

void Client::Start(App* app, std::shared_ptr<Driver> drv, StartHook onStart) {
  if (impl_->linkTask.joinable()) return;  // started already
  impl_->app = app;
  impl_->driver = std::move(drv);
  impl_->onStartHook = std::move(onStart);
  impl_->streamCount.store(0);
  impl_->start();
}

void Client::Stop() {
  Context ctx = impl_->WithGroup(logger::NewModuleContext(Context::Background(), "运行驱动"));
  Log().InfoContext(ctx, "停止驱动管理连接");
  {
    std::lock_guard lk(impl_->cleanMu);
    if (impl_->clean) impl_->clean();
  }
  impl_->close(ctx);
}

int32_t Client::StreamCount() const { return impl_->streamCount.load(); }

utils::SinceFlag::State Client::Linked() const { return impl_->linked.Get(); }

void Client::OnLinkChange(std::function<void(bool up)> fn) {
  if (impl_->linkTask.joinable()) return;  // too late: the link runs
  impl_->onLinkChange = std::move(fn);
}

}  // namespace drivergrpc
