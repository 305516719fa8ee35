// ConnectOnce: one connection attempt with a caller that waits for its outcome (see client.h).
#include <future>
#include <memory>

#include "mqtt/client.h"

namespace mqtt {

namespace {

using namespace std::chrono_literals;

// How long a broker that accepted gets to see the DISCONNECT before the socket is dropped.
constexpr auto kCloseLimit = 1000ms;

// The handler of the one attempt; lives on the caller's stack, its client on the loop.
struct Attempt final : Client::Handler {
  std::promise<utils::Result<void>> outcome;
  std::promise<void> closed;
  bool settled = false;
  bool disconnecting = false;
  bool ended = false;
  std::unique_ptr<Client> client;

  void settle(utils::Result<void> r) {
    if (settled) return;
    settled = true;
    outcome.set_value(std::move(r));
  }
  void end() {
    if (!disconnecting || ended) return;
    ended = true;
    closed.set_value();
  }
  // Inside the library: the DISCONNECT is queued from a task of its own.
  void OnConnect() override { settle({}); }
  void OnConnectFailed(int, const std::string& why) override { settle(utils::Fail(why)); }
  void OnLost(const std::string& why) override {
    settle(utils::Fail(why));
    end();
  }
  void OnClosed() override { end(); }
};

}  // namespace

utils::Result<void> ConnectOnce(Loop& loop, Options opts) {
  if (loop.InLoop()) return utils::Fail("mqtt::ConnectOnce 不能在事件循环线程上调用");
  Attempt a;
  auto outcome = a.outcome.get_future();
  const auto limit = opts.connectTimeout;
  loop.Call([&] {
    a.client = std::make_unique<Client>(loop, std::move(opts), a);
    a.client->Connect();
  });
  // The client's own connect limit settles every attempt; this wait is only a backstop.
  utils::Result<void> r = utils::Fail("connect timed out");
  if (outcome.wait_for(limit + kCloseLimit) == std::future_status::ready) {
    r = outcome.get();
  }
  // A broker that accepted is told goodbye (it would log a lost client otherwise); whatever
  // happens, the client goes on the loop thread.
  auto closed = a.closed.get_future();
  bool waitClose = false;
  loop.Call([&] {
    if (a.client->Connected()) {
      a.disconnecting = true;
      waitClose = true;
      a.client->Disconnect();
    }
  });
  if (waitClose) closed.wait_for(kCloseLimit);
  loop.Call([&] {
    a.client->Abort();
    a.client.reset();
  });
  return r;
}

}  // namespace mqtt
