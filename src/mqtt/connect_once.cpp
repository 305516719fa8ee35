// ConnectOnce and ConnectEach: connection attempts whose caller waits for their outcomes (see
// client.h).
#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "mqtt/client.h"

namespace mqtt {

namespace {

using namespace std::chrono_literals;

// How long a broker that accepted gets to see the DISCONNECT before the socket is dropped.
constexpr auto kCloseLimit = 1000ms;

// What the attempts report to the waiting caller.
struct Outcomes {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::optional<utils::Result<void>>> results;
  size_t unsettled = 0;
  size_t closing = 0;

  void settle(size_t i, utils::Result<void> r) {
    std::lock_guard l(mu);
    results[i] = std::move(r);
    --unsettled;
    cv.notify_all();
  }
  void closed() {
    std::lock_guard l(mu);
    --closing;
    cv.notify_all();
  }
};

// The handler of one attempt. Its callbacks run on the loop thread; it and its client are made
// and dropped there too.
struct Attempt final : Client::Handler {
  Outcomes* outcomes = nullptr;
  size_t index = 0;
  bool settled = false;
  bool disconnecting = false;
  bool ended = false;
  std::unique_ptr<Client> client;

  void settle(utils::Result<void> r) {
    if (settled) return;
    settled = true;
    outcomes->settle(index, std::move(r));
  }
  void end() {
    if (!disconnecting || ended) return;
    ended = true;
    outcomes->closed();
  }
  // Inside the library only the outcome is noted: the caller disconnects later, from a task.
  void OnConnect() override { settle({}); }
  void OnConnectFailed(int, const std::string& why) override { settle(utils::Fail(why)); }
  void OnLost(const std::string& why) override {
    settle(utils::Fail(why));
    end();
  }
  void OnClosed() override { end(); }
};

}  // namespace

std::vector<utils::Result<void>> ConnectEach(Loop& loop, std::vector<Options> brokers) {
  if (loop.InLoop()) {
    return std::vector<utils::Result<void>>(
        brokers.size(), utils::Fail("mqtt::ConnectEach 不能在事件循环线程上调用"));
  }
  Outcomes out;
  out.results.resize(brokers.size());
  out.unsettled = brokers.size();
  std::chrono::milliseconds limit{0};
  for (const Options& o : brokers) limit = std::max(limit, o.connectTimeout);
  std::vector<Attempt> attempts(brokers.size());
  loop.Call([&] {
    for (size_t i = 0; i < attempts.size(); ++i) {
      attempts[i].outcomes = &out;
      attempts[i].index = i;
      attempts[i].client = std::make_unique<Client>(loop, std::move(brokers[i]), attempts[i]);
      attempts[i].client->Connect();
    }
  });
  // Each client's own connect limit settles its attempt; this wait is only a backstop.
  {
    std::unique_lock l(out.mu);
    out.cv.wait_for(l, limit + kCloseLimit, [&] { return out.unsettled == 0; });
  }
  // A broker that accepted is told goodbye (it would log a lost client otherwise).
  loop.Call([&] {
    for (Attempt& a : attempts) {
      if (!a.client->Connected()) continue;
      a.disconnecting = true;
      {
        std::lock_guard l(out.mu);
        ++out.closing;
      }
      a.client->Disconnect();
    }
  });
  {
    std::unique_lock l(out.mu);
    out.cv.wait_for(l, kCloseLimit, [&] { return out.closing == 0; });
  }
  // Whatever happened, the clients go on the loop thread, and with them every callback.
  loop.Call([&] {
    for (Attempt& a : attempts) {
      a.client->Abort();
      a.client.reset();
    }
  });
  std::vector<utils::Result<void>> results;
  results.reserve(out.results.size());
  for (auto& r : out.results) {
    results.push_back(r ? std::move(*r) : utils::Fail("connect timed out"));
  }
  return results;
}

utils::Result<void> ConnectOnce(Loop& loop, Options opts) {
  std::vector<Options> one;
  one.push_back(std::move(opts));
  return std::move(ConnectEach(loop, std::move(one)).front());
}

}  // namespace mqtt
