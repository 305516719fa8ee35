/*
 * Answers metrics scrapes and health probes over HTTP. StartMetrics registers the routes, then
 * starts the thread that runs Serve; that thread reports its end through ended_, which Wait polls
 * along with the listening state.
 */
#include "debug/metrics_server.h"

#include <httplib.h>

#include <thread>

#include "debug/pprof.h"
#include "logger/logger.h"
#include "metrics/metrics.h"
#include "utils/since_flag.h"

namespace debug {

namespace {

constexpr const char* kJson = "application/json";

void ServeHealth(httplib::Server& s, const HealthSources& h) {
  s.Get("/livez", [h](const httplib::Request&, httplib::Response& res) {
    // Without a loop to watch, answering is all that shows. The loop stamps its rounds with the
    // steady clock (its own transport time), so their age is read on the same clock.
    auto age = std::chrono::steady_clock::duration::zero();
    if (h.loopRound) age = std::chrono::steady_clock::now() - h.loopRound();
    bool alive = true;
    res.set_content(LivezBody(age, h.config, alive), kJson);
    res.status = alive ? 200 : 503;
  });
  // Without a status source only /livez is registered.
  if (!h.status) return;
  s.Get("/readyz", [h](const httplib::Request&, httplib::Response& res) {
    // One snapshot feeds both the body and the status code, so they agree.
    const driver::Status st = h.status();
    res.set_content(ReadyzBody(st), kJson);
    res.status = st.Ready() ? 200 : 503;
  });
  s.Get("/status", [h](const httplib::Request&, httplib::Response& res) {
    res.set_content(StatusPage(h.status(), utils::SinceFlag::NowMs()), "text/html; charset=utf-8");
    res.set_header("Cache-Control", "no-store");
  });
}

}  // namespace

struct MetricsServer::Impl {
  explicit Impl(Limits limits) : server(limits) {}
  HttpServer server;
  std::thread thread;
};

MetricsServer::MetricsServer(Limits limits) : impl_(std::make_unique<Impl>(limits)) {}

MetricsServer::~MetricsServer() { Stop(); }

void MetricsServer::Stop() {
  impl_->server.Stop();
  // Joining comes after the server's Stop, since the thread ends only once Serve returns. A
  // repeated call, such as the destructor's, finds nothing to join.
  if (impl_->thread.joinable()) impl_->thread.join();
}

bool MetricsServer::Wait(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  // A zero timeout returns false without a check, even if the server already listens.
  while (std::chrono::steady_clock::now() < until) {
    if (ended_.load() || impl_->server.Listening()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

std::shared_ptr<MetricsServer> StartMetrics(std::string host, std::string port,
                                            metrics::Registry& reg, HealthSources health,
                                            Limits limits) {
  auto srv = std::shared_ptr<MetricsServer>(new MetricsServer(limits));
  if (host.empty()) host = "127.0.0.1";
  std::string addr = PprofAddress(host, port);
  logger::Infof("metrics启动: 地址={}", addr);

  httplib::Server& routes = srv->impl_->server.Routes();
  routes.Get("/metrics", [&reg](const httplib::Request&, httplib::Response& res) {
    res.set_content(reg.Text(), std::string(metrics::kContentType));
  });
  ServeHealth(routes, health);
  // The thread takes a raw pointer: a shared one would keep the server alive after the caller let
  // go. It stays valid because the destructor joins first.
  srv->impl_->thread = std::thread([srv = srv.get(), host, port, addr] {
    if (std::string err = srv->impl_->server.Serve(host, port, addr); !err.empty()) {
      logger::Errorf("metrics启动: 地址={}. {}", addr, err);
    }
    // Set on failure too, so Wait need not run out its timeout.
    srv->ended_.store(true);
  });
  return srv;
}

}  // namespace debug
