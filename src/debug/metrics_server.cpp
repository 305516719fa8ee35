#include "debug/metrics_server.h"

#include <httplib.h>

#include <thread>

#include "debug/pprof.h"
#include "logger/logger.h"
#include "metrics/metrics.h"

namespace debug {

namespace {
// The listener serves each connection itself: Prometheus scrapes every few seconds, and a pool
// of its own would only add idle threads to the driver. One request per connection, so that no
// idle keep-alive connection holds the listener; a slow client holds it at most for the
// Limits' transfer time.
class ServeInline final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};
}  // namespace

struct MetricsServer::Impl {
  explicit Impl(Limits limits) : server(NewBoundedServer(limits)) {}
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
};

MetricsServer::MetricsServer(Limits limits) : impl_(std::make_unique<Impl>(limits)) {}

MetricsServer::~MetricsServer() { Stop(); }

void MetricsServer::Stop() {
  stopping_.store(true);
  // The server may still be binding: keep asking it to stop until its thread has ended.
  while (impl_->thread.joinable() && !ended_.load()) {
    impl_->server->stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (impl_->thread.joinable()) impl_->thread.join();
}

bool MetricsServer::Wait(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (ended_.load() || impl_->server->is_running()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

std::shared_ptr<MetricsServer> StartMetrics(std::string host, std::string port,
                                            metrics::Registry& reg, Limits limits) {
  auto srv = std::shared_ptr<MetricsServer>(new MetricsServer(limits));
  if (host.empty()) host = "127.0.0.1";
  std::string addr = PprofAddress(host, port);
  logger::Infof("metrics启动: 地址={}", addr);

  srv->impl_->server->new_task_queue = [] { return new ServeInline; };
  srv->impl_->server->set_keep_alive_max_count(1);
  srv->impl_->server->Get("/metrics", [&reg](const httplib::Request&, httplib::Response& res) {
    res.set_content(reg.Text(), std::string(metrics::kContentType));
  });
  srv->impl_->thread = std::thread([srv = srv.get(), host, port, addr] {
    if (std::string err = Serve(*srv->impl_->server, host, port, addr, srv->stopping_);
        !err.empty()) {
      logger::Errorf("metrics启动: 地址={}. {}", addr, err);
    }
    srv->ended_.store(true);
  });
  return srv;
}

}  // namespace debug
