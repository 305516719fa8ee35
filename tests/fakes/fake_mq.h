// An in-memory bus for tests of the bus's users: records every publication, lets a test make
// publications fail, and hands published messages to matching subscriptions (MQTT filter rules on
// the parts joined with "/").
//
//   auto bus = std::make_shared<fakes::FakeMQ>();
//   app.WritePoints(ctx, point);
//   auto pubs = bus->Published();
//   EXPECT_EQ(pubs.at(0).Topic(), "data/p1/t1/d1");
//   bus->FailPublish(utils::Error("boom"));   // next publications return this error
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bus/mq.h"

namespace fakes {

class FakeMQ : public mq::MQ {
 public:
  struct Publication {
    std::vector<std::string> parts;
    std::string payload;
    utils::Context ctx;
    // The parts joined with "/" (the MQTT topic).
    std::string Topic() const {
      std::string t;
      for (size_t i = 0; i < parts.size(); ++i) {
        if (i) t += '/';
        t += parts[i];
      }
      return t;
    }
  };

  void Callback(std::shared_ptr<mq::Callback> cb) override {
    std::lock_guard l(mu_);
    callbacks_.push_back(std::move(cb));
  }

  utils::Result<void> Consume(const utils::Context&, const std::vector<std::string>& topic,
                              int splitN, mq::Handler h) override {
    std::lock_guard l(mu_);
    subs_.push_back(Sub{Join(topic), splitN, std::move(h)});
    return {};
  }

  utils::Result<void> Publish(const utils::Context& ctx, const std::vector<std::string>& topic,
                              std::string_view payload) override {
    std::vector<Sub> targets;
    Publication p{topic, std::string(payload), ctx};
    {
      std::lock_guard l(mu_);
      if (failWith_) return std::unexpected(*failWith_);
      for (const auto& s : subs_)
        if (Match(s.filter, p.Topic())) targets.push_back(s);
      published_.push_back(p);
    }
    cv_.notify_all();
    for (const auto& s : targets) {
      std::string t = p.Topic();
      s.handler(t, mq::splitN(t, "/", s.splitN), p.payload);
    }
    return {};
  }

  utils::Result<void> UnSubscription(const utils::Context&,
                                     const std::vector<std::string>& topic) override {
    std::lock_guard l(mu_);
    std::string f = Join(topic);
    std::erase_if(subs_, [&](const Sub& s) { return s.filter == f; });
    return {};
  }

  // A copy of every successful publication so far, in order.
  std::vector<Publication> Published() const {
    std::lock_guard l(mu_);
    return published_;
  }
  // Waits until at least n publications were recorded; false on time-out.
  bool WaitPublished(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, timeout, [&] { return published_.size() >= n; });
  }
  void Clear() {
    std::lock_guard l(mu_);
    published_.clear();
  }
  // From now on every Publish returns this error (nullopt: succeed again).
  void FailPublish(std::optional<utils::Error> e) {
    std::lock_guard l(mu_);
    failWith_ = std::move(e);
  }
  // Runs the connect (or lost) dispatch the way a real client does after a connection event.
  utils::Result<void> FireConnect() { return Fire(true); }
  utils::Result<void> FireLost() { return Fire(false); }

 private:
  struct Sub {
    std::string filter;
    int splitN;
    mq::Handler handler;
  };

  static std::string Join(const std::vector<std::string>& parts) {
    return Publication{parts, {}, {}}.Topic();
  }
  // MQTT filter rules: "+" one level, "#" the rest.
  static bool Match(std::string_view filter, std::string_view topic) {
    auto f = mq::splitN(filter, "/", -1);
    auto t = mq::splitN(topic, "/", -1);
    for (size_t i = 0; i < f.size(); ++i) {
      if (f[i] == "#") return true;
      if (i >= t.size()) return false;
      if (f[i] != "+" && f[i] != t[i]) return false;
    }
    return f.size() == t.size();
  }
  utils::Result<void> Fire(bool connect) {
    std::vector<std::shared_ptr<mq::Callback>> cbs;
    {
      std::lock_guard l(mu_);
      cbs = callbacks_;
    }
    for (auto& cb : cbs) {
      auto r = connect ? cb->Connect(*this) : cb->Lost(*this);
      if (!r) return r;
    }
    return {};
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Publication> published_;
  std::vector<Sub> subs_;
  std::vector<std::shared_ptr<mq::Callback>> callbacks_;
  std::optional<utils::Error> failWith_;
};

}  // namespace fakes
