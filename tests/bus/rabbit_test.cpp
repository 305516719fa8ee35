// The RabbitMQ bus client against a private rabbitmq-server node.
#include "bus/rabbit.h"

#include <amqp.h>
#include <amqp_framing.h>
#include <amqp_tcp_socket.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "bus/config.h"
#include "bus/rabbit_internal.h"
#include "bus/spooled.h"
#include "metrics/metrics.h"
#include "mqtt/loop.h"
#include "recorder.h"
#include "support/eventually.h"
#include "support/process.h"
#include "support/rabbitmq.h"

namespace {

using namespace std::chrono_literals;
using mqtest::CapturedLog;
using mqtest::Inbox;
using Parts = std::vector<std::string>;

// A plain rabbitmq-c connection for looking at what the client did.
class Raw {
 public:
  explicit Raw(int port) : c_(amqp_new_connection()) {
    amqp_socket_t* s = amqp_tcp_socket_new(c_);
    ok_ = amqp_socket_open(s, "127.0.0.1", port) == AMQP_STATUS_OK &&
          amqp_login(c_, "/", 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, "guest", "guest").reply_type ==
              AMQP_RESPONSE_NORMAL;
    ok_ = ok_ && amqp_channel_open(c_, 1) && reply();
  }
  ~Raw() {
    amqp_connection_close(c_, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(c_);
  }
  bool Ok() const { return ok_; }
  bool Exchange(const std::string& x, const std::string& type) {
    amqp_exchange_declare(c_, 1, amqp_cstring_bytes(x.c_str()), amqp_cstring_bytes(type.c_str()), 0,
                          1, 0, 0, amqp_empty_table);
    return reply();
  }
  // A private queue bound to `x` with `key`; a durable one outlives a restart of the node.
  bool Tap(const std::string& q, const std::string& x, const std::string& key,
           bool durable = false) {
    amqp_queue_declare(c_, 1, amqp_cstring_bytes(q.c_str()), 0, durable, !durable, !durable,
                       amqp_empty_table);
    if (!reply()) return false;
    amqp_queue_bind(c_, 1, amqp_cstring_bytes(q.c_str()), amqp_cstring_bytes(x.c_str()),
                    amqp_cstring_bytes(key.c_str()), amqp_empty_table);
    return reply();
  }
  struct Got {
    std::string routingKey, body, contentType;
    int deliveryMode = 0;
  };
  std::optional<Got> Get(const std::string& q) {
    for (int i = 0; i < 100; ++i) {
      amqp_rpc_reply_t r = amqp_basic_get(c_, 1, amqp_cstring_bytes(q.c_str()), 1);
      if (r.reply_type != AMQP_RESPONSE_NORMAL) return std::nullopt;
      if (r.reply.id == AMQP_BASIC_GET_OK_METHOD) {
        auto* ok = static_cast<amqp_basic_get_ok_t*>(r.reply.decoded);
        Got g;
        g.routingKey.assign(static_cast<char*>(ok->routing_key.bytes), ok->routing_key.len);
        amqp_message_t m;
        if (amqp_read_message(c_, 1, &m, 0).reply_type != AMQP_RESPONSE_NORMAL) return std::nullopt;
        g.body.assign(static_cast<char*>(m.body.bytes), m.body.len);
        if (m.properties._flags & AMQP_BASIC_CONTENT_TYPE_FLAG)
          g.contentType.assign(static_cast<char*>(m.properties.content_type.bytes),
                               m.properties.content_type.len);
        if (m.properties._flags & AMQP_BASIC_DELIVERY_MODE_FLAG)
          g.deliveryMode = m.properties.delivery_mode;
        amqp_destroy_message(&m);
        return g;
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

 private:
  bool reply() { return amqp_get_rpc_reply(c_).reply_type == AMQP_RESPONSE_NORMAL; }
  amqp_connection_state_t c_;
  bool ok_ = false;
};

class Rabbit : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    node_ = new support::RabbitMQ();
    if (node_->Ok())
      std::fprintf(stderr, "rabbitmq-server node started in %lld ms\n",
                   static_cast<long long>(node_->StartTime().count()));
  }
  static void TearDownTestSuite() {
    delete node_;
    node_ = nullptr;
  }
  void SetUp() override {
    if (!node_->Ok()) GTEST_SKIP() << node_->Why();
  }

  static mq::RabbitMQConfig config() {
    mq::RabbitMQConfig c;
    c.Host = "127.0.0.1";
    c.Port = node_->Port();
    c.Username = "guest";
    c.Password = "guest";
    return c;
  }
  // The bus on the node with a spool in `dir`.
  static mq::Config spooledConfig(const std::string& dir) {
    mq::Config cfg;
    cfg.Type = "rabbit";
    cfg.Rabbit = config();
    cfg.Spool = mqtest::SpoolIn(dir);
    return cfg;
  }
  static std::pair<std::shared_ptr<mq::MQ>, mq::CloseFunc> open(mq::RabbitMQConfig c = config()) {
    auto r = mq::NewRabbitClient(c);
    EXPECT_TRUE(r) << (r ? "" : r.error().Text());
    if (!r) return {};
    return *r;
  }
  static utils::Context names(std::string exchange, std::string queue = "") {
    auto ctx = utils::Context::Background();
    if (!exchange.empty()) ctx = ctx.WithValue("exchange", exchange);
    if (!queue.empty()) ctx = ctx.WithValue("queue", queue);
    return ctx;
  }
  // Channels the node has open, by asking the node itself.
  static int channels() {
    auto r = node_->Ctl({"-q", "list_channels", "--no-table-headers", "pid"});
    EXPECT_EQ(r.status, 0) << r.output;
    int n = 0;
    for (char c : r.output) n += c == '\n';
    return n;
  }

  // The driver's hot path: a loop whose flow gate closes at `highMessages`, and a client on it.
  static mqtt::Loop::Options marks(size_t highMessages) {
    mqtt::Loop::Options o;
    o.flow.highMessages = highMessages;
    return o;
  }
  static std::pair<std::shared_ptr<mq::MQ>, mq::CloseFunc> openOn(mqtt::Loop& loop) {
    auto r = mq::NewRabbitClient(config(), utils::RealTime(), &loop);
    EXPECT_TRUE(r) << (r ? "" : r.error().Text());
    if (!r) return {};
    return *r;
  }
  // Publishes on the loop thread, in one task, the payloads first..first+n-1 (as text) to
  // parts + payload; the error texts of the calls that failed, in order.
  static std::vector<std::string> publishOnLoop(mqtt::Loop& loop, mq::MQ& bus,
                                                const utils::Context& ctx, const Parts& parts,
                                                int first, int n) {
    std::vector<std::string> failed;
    loop.Call([&] {
      for (int i = first; i < first + n; ++i) {
        Parts topic = parts;
        topic.push_back(std::to_string(i));
        if (auto r = bus.Publish(ctx, topic, std::to_string(i)); !r)
          failed.push_back(r.error().Text());
      }
    });
    return failed;
  }
  // True once the loop's flow gate counts nothing in flight.
  static bool flowDrains(mqtt::Loop& loop, std::chrono::milliseconds timeout = 20s) {
    return support::Eventually(
        [&] {
          size_t messages = 0, bytes = 0;
          loop.Call([&] {
            messages = loop.flow().Messages();
            bytes = loop.flow().Bytes();
          });
          return messages == 0 && bytes == 0;
        },
        timeout);
  }
  static int occurrences(const std::string& text, std::string_view what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  static support::RabbitMQ* node_;
};
support::RabbitMQ* Rabbit::node_ = nullptr;

TEST_F(Rabbit, PublishesTransientTextToTheContextExchange) {
  auto [bus, close] = open();
  ASSERT_TRUE(bus);
  Raw raw(node_->Port());
  ASSERT_TRUE(raw.Ok());
  ASSERT_TRUE(raw.Exchange("x1", "topic"));
  ASSERT_TRUE(raw.Tap("tap1", "x1", "#"));

  ASSERT_TRUE(bus->Publish(names("x1"), {"data", "p1", "t1", "d1"}, R"({"v":1})"));
  ASSERT_TRUE(bus->Publish(names("x1"), {"data", "", "d1"}, "empty part"));
  auto g = raw.Get("tap1");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->routingKey, "data.p1.t1.d1");
  EXPECT_EQ(g->body, R"({"v":1})");
  EXPECT_EQ(g->contentType, "text/plain");
  EXPECT_EQ(g->deliveryMode, 1);
  g = raw.Get("tap1");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->routingKey, "data..d1");
  close();
}

TEST_F(Rabbit, ConsumesThroughWildcardBindings) {
  auto [bus, close] = open();
  ASSERT_TRUE(bus);
  Inbox all, two;
  ASSERT_TRUE(bus->Consume(names("x2", "q-all"), {"data", "*", "#"}, -1, all.Handler()));
  ASSERT_TRUE(bus->Consume(names("x2", "q-two"), {"data", "p1", "*", "d1"}, 2, two.Handler()));
  auto ctx = names("x2");
  ASSERT_TRUE(bus->Publish(ctx, {"data", "p1", "t1", "d1"}, "a"));
  ASSERT_TRUE(bus->Publish(ctx, {"data", "p2", "t1", "d9"}, "b"));
  ASSERT_TRUE(bus->Publish(ctx, {"logs", "p1", "info", "t1", "d1"}, "not bound"));
  ASSERT_TRUE(all.Wait(2));
  ASSERT_TRUE(two.Wait(1));
  auto m = all.Messages();
  EXPECT_EQ(m[0].topic, "data.p1.t1.d1");
  EXPECT_EQ(m[0].parts, (Parts{"data", "p1", "t1", "d1"}));
  EXPECT_EQ(m[0].payload, "a");
  EXPECT_EQ(m[1].payload, "b");
  EXPECT_EQ(two.Messages()[0].parts, (Parts{"data", "p1.t1.d1"}));
  EXPECT_EQ(channels(), 3);  // one per subscription, and the publishing channel

  // The cancel reaches the consumer's own channel: nothing more arrives and its channel is gone.
  ASSERT_TRUE(bus->UnSubscription(utils::Context::Background(), {"data", "*", "#"}));
  ASSERT_TRUE(bus->Publish(ctx, {"data", "p1", "t1", "d1"}, "c"));
  ASSERT_TRUE(two.Wait(2));
  EXPECT_EQ(all.Messages().size(), 2u);
  EXPECT_EQ(channels(), 2);
  close();
  EXPECT_EQ(channels(), 0);
}

// A handler may end its own subscription: its task cannot join itself, so the client keeps it
// and joins it later; nothing more arrives and its channel is gone (the publishing one stays).
TEST_F(Rabbit, HandlerEndsItsOwnSubscription) {
  auto [bus, close] = open();
  ASSERT_TRUE(bus);
  Inbox inbox;
  auto record = inbox.Handler();
  std::atomic<int> ends{0};
  mq::MQ& client = *bus;
  auto handler = [&](const std::string& t, const Parts& p, const std::string& b) {
    record(t, p, b);
    EXPECT_TRUE(client.UnSubscription(utils::Context::Background(), {"data", "#"}));
    ++ends;
  };
  ASSERT_TRUE(bus->Consume(names("x8", "q8"), {"data", "#"}, -1, handler));
  auto ctx = names("x8");
  ASSERT_TRUE(bus->Publish(ctx, {"data", "p1"}, "first"));
  ASSERT_TRUE(inbox.Wait(1));
  for (int i = 0; i < 100 && ends == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ends.load(), 1);
  EXPECT_EQ(channels(), 1);
  // The queue went with its last consumer: declare a tap to see that publishing still works.
  Raw raw(node_->Port());
  ASSERT_TRUE(raw.Tap("tap8", "x8", "#"));
  ASSERT_TRUE(bus->Publish(ctx, {"data", "p1"}, "second"));
  auto g = raw.Get("tap8");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->body, "second");
  EXPECT_EQ(inbox.Messages().size(), 1u);
  close();
}

TEST_F(Rabbit, NamesFromContextElseFromSettings) {
  auto [bus, close] = open();
  ASSERT_TRUE(bus);
  auto bg = utils::Context::Background();
  auto r = bus->Publish(bg, {"data", "p1"}, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "context exchange not found");
  // A value that is not a text counts as missing.
  r = bus->Publish(bg.WithValue("exchange", 42), {"data", "p1"}, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "context exchange not found");
  r = bus->Consume(names("x3"), {"data", "#"}, -1, [](auto&, auto&, auto&) {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "context queue not found");
  r = bus->Consume(names("", "q3"), {"data", "#"}, -1, [](auto&, auto&, auto&) {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "context exchange not found");
  EXPECT_EQ(channels(), 0);
  close();

  // With mq.rabbit.exchange and mq.rabbit.queue configured, a context without names uses them.
  auto cfg = config();
  cfg.Exchange = "x-configured";
  cfg.Queue = "q-configured";
  auto [bus2, close2] = open(cfg);
  ASSERT_TRUE(bus2);
  Inbox inbox;
  ASSERT_TRUE(bus2->Consume(bg, {"data", "#"}, -1, inbox.Handler()));
  ASSERT_TRUE(bus2->Publish(bg, {"data", "p1", "t1", "d1"}, "host publication"));
  ASSERT_TRUE(inbox.Wait(1));
  EXPECT_EQ(inbox.Messages()[0].payload, "host publication");
  // The context still wins.
  Raw raw(node_->Port());
  ASSERT_TRUE(raw.Exchange("x-context", "topic"));
  ASSERT_TRUE(raw.Tap("tap3", "x-context", "#"));
  ASSERT_TRUE(bus2->Publish(names("x-context"), {"data", "p1"}, "to context"));
  auto g = raw.Get("tap3");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->body, "to context");
  close2();
}

TEST_F(Rabbit, BrokerRefusalsAreReturned) {
  auto [bus, close] = open();
  ASSERT_TRUE(bus);
  Raw raw(node_->Port());
  ASSERT_TRUE(raw.Exchange("x-direct", "direct"));
  // Declaring the same name as a topic exchange conflicts.
  auto r = bus->Consume(names("x-direct", "q4"), {"data", "#"}, -1, [](auto&, auto&, auto&) {});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("PRECONDITION_FAILED"), std::string::npos) << r.error().Text();
  // A publication to an exchange that does not exist is not reported as sent.
  r = bus->Publish(names("x-missing"), {"data", "p1"}, "x");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("NOT_FOUND"), std::string::npos) << r.error().Text();
  EXPECT_EQ(channels(), 1);  // the plain connection's own
  // The connection is still good.
  ASSERT_TRUE(raw.Exchange("x4", "topic"));
  EXPECT_TRUE(bus->Publish(names("x4"), {"data", "p1"}, "x"));
  close();
}

TEST_F(Rabbit, AThousandPublicationsShareOneChannel) {
  auto [bus, close] = open();
  ASSERT_TRUE(bus);
  ASSERT_TRUE(Raw(node_->Port()).Exchange("x5", "topic"));
  auto ctx = names("x5");
  for (int i = 0; i < 1000; ++i)
    ASSERT_TRUE(bus->Publish(ctx, {"data", "p1", "t1", std::to_string(i)}, "x")) << i;
  EXPECT_EQ(channels(), 1);
  close();
  EXPECT_EQ(channels(), 0);
}

TEST_F(Rabbit, ReconnectsAfterTheServerRestarts) {
  CapturedLog log;
  auto [bus, close] = open();
  ASSERT_TRUE(bus);
  Raw(node_->Port()).Exchange("x6", "topic");
  auto ctx = names("x6");
  ASSERT_TRUE(bus->Publish(ctx, {"data", "p1"}, "before"));

  node_->Stop();
  auto down = bus->Publish(ctx, {"data", "p1"}, "while down");
  EXPECT_FALSE(down);
  ASSERT_TRUE(node_->Start()) << node_->Why();
  // The next operation dials again once the back-off allows it.
  utils::Result<void> r;
  for (int i = 0; i < 100; ++i) {
    r = bus->Publish(ctx, {"data", "p1"}, "after");
    if (r) break;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(log.HasPrefix("rabbitmq 连接断开: ")) << log.Text();
  EXPECT_EQ(log.Count("rabbitmq 已重新连接"), 1) << log.Text();

  Inbox inbox;
  ASSERT_TRUE(bus->Consume(names("x6", "q6"), {"data", "#"}, -1, inbox.Handler()));
  ASSERT_TRUE(bus->Publish(ctx, {"data", "p2"}, "consumed"));
  ASSERT_TRUE(inbox.Wait(1));
  close();
}

// Publications made on the loop return at once and are many in flight on one channel; each is
// confirmed, arrives in order, and leaves the flow gate. Callers off the loop at the same time each
// get their own outcome.
TEST_F(Rabbit, PipelinesOnTheLoopAndConfirmsEveryPublication) {
  CapturedLog log;
  mqtt::Loop loop(marks(20000));
  auto [bus, close] = openOn(loop);
  ASSERT_TRUE(bus);
  Inbox inbox;
  ASSERT_TRUE(bus->Consume(names("x10", "q10"), {"data", "#"}, -1, inbox.Handler()));
  const auto ctx = names("x10");
  constexpr int kOnLoop = 5000, kThreads = 4, kEach = 100;
  std::vector<std::thread> callers;
  std::atomic<int> offLoopOk{0};
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto r = bus->Publish(ctx, {"data", "off", std::to_string(t)}, "off");
        if (r) ++offLoopOk;
      }
    });
  }
  for (int first = 0; first < kOnLoop; first += 500)
    EXPECT_EQ(publishOnLoop(loop, *bus, ctx, {"data", "p1"}, first, 500),
              std::vector<std::string>{});
  for (auto& t : callers) t.join();
  EXPECT_EQ(offLoopOk.load(), kThreads * kEach);
  ASSERT_TRUE(inbox.Wait(kOnLoop + kThreads * kEach, 60s)) << inbox.Messages().size();
  int next = 0;
  for (const auto& m : inbox.Messages()) {
    if (m.payload == "off") continue;
    ASSERT_EQ(m.payload, std::to_string(next)) << "out of order";
    EXPECT_EQ(m.topic, "data.p1." + m.payload);
    ++next;
  }
  EXPECT_EQ(next, kOnLoop);
  EXPECT_TRUE(flowDrains(loop));
  EXPECT_EQ(channels(), 2);  // the subscription's and the publishing one
  EXPECT_FALSE(log.HasPrefix("rabbitmq 发布失败")) << log.Text();
  close();
}

// The broker closes the publishing channel for a publication to a missing exchange: a waiting
// caller gets the broker's reason, one made on the loop has it logged, and the next publications
// go out on a new channel.
TEST_F(Rabbit, MissingExchangeFailsItsPublicationAndTheChannelReopens) {
  CapturedLog log;
  mqtt::Loop loop(marks(20000));
  auto [bus, close] = openOn(loop);
  ASSERT_TRUE(bus);
  Inbox inbox;
  ASSERT_TRUE(bus->Consume(names("x11", "q11"), {"data", "#"}, -1, inbox.Handler()));
  const std::string reason =
      R"(Exception (404) Reason: "NOT_FOUND - no exchange 'x11-missing' in vhost '/'")";

  auto r = bus->Publish(names("x11-missing"), {"data", "p1"}, "lost");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), reason);
  EXPECT_TRUE(bus->Publish(names("x11"), {"data", "p1"}, "waited"));
  ASSERT_TRUE(inbox.WaitPayload("waited"));

  EXPECT_EQ(publishOnLoop(loop, *bus, names("x11-missing"), {"data", "p2"}, 0, 1),
            std::vector<std::string>{});
  ASSERT_TRUE(support::Eventually(
      [&] {
        return log.HasPrefix(
            "rabbitmq 发布失败, 丢弃: routingKey:data.p2.0, Exception (404) "
            "Reason: \\\"NOT_FOUND - no exchange 'x11-missing'");
      },
      10s))
      << log.Text();
  EXPECT_EQ(publishOnLoop(loop, *bus, names("x11"), {"data", "p3"}, 0, 3),
            std::vector<std::string>{});
  ASSERT_TRUE(inbox.Wait(4));
  auto m = inbox.Messages();
  EXPECT_EQ(m.back().topic, "data.p3.2");
  EXPECT_TRUE(flowDrains(loop));
  EXPECT_EQ(occurrences(log.Text(), "rabbitmq 发布失败"), 1) << log.Text();
  close();
}

// While the broker is away, publications on the loop fail at once with the reason; the pump
// dials again by itself and publications go out once it is back.
TEST_F(Rabbit, LoopPublicationsFailAtOnceWhileTheBrokerIsAwayAndResumeAfter) {
  CapturedLog log;
  mqtt::Loop loop(marks(20000));
  auto [bus, close] = openOn(loop);
  ASSERT_TRUE(bus);
  ASSERT_TRUE(Raw(node_->Port()).Exchange("x12", "topic"));
  const auto ctx = names("x12");
  EXPECT_EQ(publishOnLoop(loop, *bus, ctx, {"data", "p1"}, 0, 10), std::vector<std::string>{});
  EXPECT_TRUE(flowDrains(loop));

  ASSERT_EQ(node_->Ctl({"stop_app"}).status, 0);
  std::vector<std::string> failed;
  ASSERT_TRUE(support::Eventually(
      [&] {
        failed = publishOnLoop(loop, *bus, ctx, {"data", "p1"}, 0, 1);
        return !failed.empty();
      },
      20s));
  EXPECT_TRUE(failed[0].starts_with("rabbitmq 连接已断开: ")) << failed[0];
  EXPECT_TRUE(flowDrains(loop));
  EXPECT_FALSE(mq::BusStateOf(*bus).connected.on);  // what the health check reads

  ASSERT_EQ(node_->Ctl({"start_app"}).status, 0);
  Raw raw(node_->Port());
  ASSERT_TRUE(raw.Ok());
  ASSERT_TRUE(raw.Tap("tap12", "x12", "#"));
  ASSERT_TRUE(support::Eventually(
      [&] {
        return publishOnLoop(loop, *bus, ctx, {"data", "back"}, 0, 1).empty();
      },
      60s));
  auto g = raw.Get("tap12");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->routingKey, "data.back.0");
  EXPECT_TRUE(mq::BusStateOf(*bus).connected.on);
  EXPECT_TRUE(flowDrains(loop));
  EXPECT_TRUE(log.HasPrefix("rabbitmq 连接断开: ")) << log.Text();
  EXPECT_GE(log.Count("rabbitmq 已重新连接"), 1) << log.Text();
  close();
}

// A broker that hangs (its VM stopped, connections open) confirms nothing: the queue fills to its
// cap and refuses the excess at once; closing then ends within its quiet period, and every
// publication in flight fails with a clear reason, the waiting caller's included.
TEST_F(Rabbit, HungBrokerFillsTheQueueToItsCapAndCloseFailsWhatIsInFlight) {
  CapturedLog log;
  mqtt::Loop loop(marks(50));  // the queue holds twice that: 100
  auto [bus, close] = openOn(loop);
  ASSERT_TRUE(bus);
  auto* client = dynamic_cast<mq::rabbit::rabbitClient*>(bus.get());
  ASSERT_TRUE(client);
  ASSERT_TRUE(Raw(node_->Port()).Exchange("x13", "topic"));
  ASSERT_TRUE(Raw(node_->Port()).Tap("tap13", "x13", "data.p1.#", true));
  const auto ctx = names("x13");
  ASSERT_TRUE(bus->Publish(ctx, {"data", "p1"}, "confirmed"));

  ASSERT_TRUE(node_->Pause());
  struct Resume {
    support::RabbitMQ* node;
    ~Resume() { node->Resume(); }
  } resume{node_};
  utils::Result<void> waited;
  std::thread caller([&] { waited = bus->Publish(ctx, {"data", "waiter"}, "w"); });
  ASSERT_TRUE(support::Eventually([&] { return client->Outstanding() == 1; }));
  auto failed = publishOnLoop(loop, *bus, ctx, {"data", "p1"}, 0, 150);
  ASSERT_EQ(failed.size(), 51u);
  EXPECT_TRUE(failed[0].starts_with("rabbitmq 发布队列已满: 100 条消息")) << failed[0];
  EXPECT_EQ(client->Outstanding(), 100u);
  EXPECT_EQ(client->Refused(), 51u);

  const auto t0 = std::chrono::steady_clock::now();
  close();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  caller.join();
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().Text(), "rabbitmq客户端已关闭");
  EXPECT_EQ(client->Outstanding(), 0u);
  EXPECT_TRUE(flowDrains(loop));
  EXPECT_EQ(occurrences(log.Text(), "rabbitmq客户端已关闭\""), 99) << log.Text();
  EXPECT_TRUE(log.HasPrefix("rabbitmq 发布失败, 丢弃: routingKey:data.p1.0, rabbitmq客户端已关闭"));
  auto r = bus->Publish(ctx, {"data", "p1"}, "after");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "rabbitmq客户端已关闭");
}

// Closing with a burst still in flight on a live broker: no hang, and every publication is
// either confirmed or failed as closed; the flow gate is left empty.
TEST_F(Rabbit, CloseWithABurstInFlightSettlesEveryPublication) {
  CapturedLog log;
  mqtt::Loop loop(marks(20000));
  auto [bus, close] = openOn(loop);
  ASSERT_TRUE(bus);
  ASSERT_TRUE(Raw(node_->Port()).Exchange("x14", "topic"));
  for (int first = 0; first < 20000; first += 2000)
    EXPECT_EQ(publishOnLoop(loop, *bus, names("x14"), {"data", "p1"}, first, 2000),
              std::vector<std::string>{});
  const auto t0 = std::chrono::steady_clock::now();
  close();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_TRUE(flowDrains(loop));
  const std::string text = log.Text();
  EXPECT_EQ(occurrences(text, "rabbitmq 发布失败"), occurrences(text, "rabbitmq客户端已关闭\""));
}

// Idle for longer than two heartbeat intervals: the connection must still be there.
TEST_F(Rabbit, IdleConnectionSurvivesHeartbeats) {
  CapturedLog log;
  auto [bus, close] = open();
  ASSERT_TRUE(bus);
  Raw(node_->Port()).Exchange("x7", "topic");
  std::this_thread::sleep_for(25s);
  EXPECT_TRUE(bus->Publish(names("x7"), {"data", "p1"}, "x"));
  EXPECT_FALSE(log.HasPrefix("rabbitmq 连接断开")) << log.Text();
  close();
}

// With a spool: what comes while the broker is away waits on disk, keeps its exchange, and is
// published in order and confirmed once the broker is back; the spool is empty afterwards.
TEST_F(Rabbit, SpoolKeepsWhatComesWhileTheBrokerIsAway) {
  CapturedLog log;
  const std::string dir = support::MakeTempDir("rabbit-spool");
  mqtt::Loop loop(marks(20000));
  const mq::Config cfg = spooledConfig(dir);
  auto opened = mq::NewMQ(cfg, utils::RealTime(), &loop);
  ASSERT_TRUE(opened) << opened.error().Text();
  auto [bus, close] = *opened;
  ASSERT_TRUE(Raw(node_->Port()).Exchange("x13", "topic"));
  ASSERT_TRUE(Raw(node_->Port()).Tap("tap13", "x13", "data.p1.#", true));
  const auto ctx = names("x13");

  ASSERT_EQ(node_->Ctl({"stop_app"}).status, 0);
  // Once the client has seen the loss, publications go to the spool.
  ASSERT_TRUE(support::Eventually(
      [&] {
        publishOnLoop(loop, *bus, ctx, {"data", "probe"}, 0, 1);
        return mq::SpoolStatsOf(*bus)->spooled > 0;
      },
      20s));
  const uint64_t probes = mq::SpoolStatsOf(*bus)->spooled;
  EXPECT_EQ(publishOnLoop(loop, *bus, ctx, {"data", "p1"}, 0, 100), std::vector<std::string>{});
  EXPECT_EQ(mq::SpoolStatsOf(*bus)->messages, probes + 100);

  ASSERT_EQ(node_->Ctl({"start_app"}).status, 0);
  Raw raw(node_->Port());
  ASSERT_TRUE(raw.Ok());
  ASSERT_TRUE(support::Eventually([&] { return mq::SpoolStatsOf(*bus)->messages == 0; }, 60s))
      << log.Text();
  for (int i = 0; i < 100; ++i) {
    auto g = raw.Get("tap13");
    ASSERT_TRUE(g) << i;
    EXPECT_EQ(g->routingKey, "data.p1." + std::to_string(i));
  }
  EXPECT_EQ(mq::SpoolStatsOf(*bus)->delivered, probes + 100);
  EXPECT_TRUE(flowDrains(loop));
  close();
  support::RemoveAll(dir);
}

// A node under a memory alarm stops reading its publishers and says so (connection.blocked):
// after mq.stallAfter without a confirm the client gives the connection up, what it held and what
// follows go to the spool and the flow gate opens; once the alarm clears everything arrives.
TEST_F(Rabbit, AMemoryAlarmIsAStallTheSpoolTakesOverUntilItClears) {
  CapturedLog log;
  const std::string dir = support::MakeTempDir("rabbit-stall");
  mqtt::Loop loop(marks(20000));
  mq::Config cfg = spooledConfig(dir);
  cfg.StallAfter = 2s;
  metrics::Registry reg;
  auto opened = mq::NewMQ(cfg, utils::RealTime(), &loop, &reg);
  ASSERT_TRUE(opened) << opened.error().Text();
  auto [bus, close] = *opened;
  ASSERT_TRUE(Raw(node_->Port()).Exchange("x27", "topic"));
  ASSERT_TRUE(Raw(node_->Port()).Tap("tap27", "x27", "data.p1.#", true));
  const auto ctx = names("x27");
  EXPECT_EQ(publishOnLoop(loop, *bus, ctx, {"data", "p1"}, 0, 10), std::vector<std::string>{});
  ASSERT_TRUE(flowDrains(loop));

  struct Alarm {
    support::RabbitMQ& node;
    ~Alarm() { node.Ctl({"set_vm_memory_high_watermark", "0.4"}); }
  } alarm{*node_};
  ASSERT_EQ(node_->Ctl({"set_vm_memory_high_watermark", "0.000001"}).status, 0);
  EXPECT_EQ(publishOnLoop(loop, *bus, ctx, {"data", "p1"}, 10, 50), std::vector<std::string>{});
  ASSERT_TRUE(support::Eventually(
      [&] { return occurrences(log.Text(), "\"msg\":\"rabbitmq 总线停滞: ") == 1; }, 20s))
      << log.Text();
  EXPECT_TRUE(flowDrains(loop, 5s));  // the gateways are read again
  EXPECT_EQ(occurrences(log.Text(), "服务端阻塞了连接"), 2) << log.Text();  // its line, the stall's
  EXPECT_NE(reg.Text().find("ravo_bus_stalls_total{bus=\"rabbit\"} 1"), std::string::npos);
  EXPECT_EQ(publishOnLoop(loop, *bus, ctx, {"data", "p1"}, 60, 40), std::vector<std::string>{});
  EXPECT_GE(mq::SpoolStatsOf(*bus)->spooled, 40u);  // these, and what the node had not confirmed

  ASSERT_EQ(node_->Ctl({"set_vm_memory_high_watermark", "0.4"}).status, 0);
  ASSERT_TRUE(support::Eventually([&] { return mq::SpoolStatsOf(*bus)->messages == 0; }, 90s))
      << log.Text();
  Raw raw(node_->Port());
  ASSERT_TRUE(raw.Ok());
  std::set<std::string> got;
  while (auto g = raw.Get("tap27")) got.insert(g->routingKey);
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(got.count("data.p1." + std::to_string(i))) << i;
  EXPECT_EQ(occurrences(log.Text(), "rabbitmq 总线停滞结束"), 1) << log.Text();
  close();
  support::RemoveAll(dir);
}

// With a spool, a record whose exchange the broker does not know (it closes the publishing
// channel with 404, failing everything in flight on it) is tried mq.spool.maxAttempts times and
// then moved to dead/; the records failed with it once are sent again one at a time and arrive.
TEST_F(Rabbit, SpoolSetsAsideARecordTheBrokerRefuses) {
  CapturedLog log;
  const std::string dir = support::MakeTempDir("rabbit-spool-dead");
  mqtt::Loop loop(marks(20000));
  auto opened = mq::NewMQ(spooledConfig(dir), utils::RealTime(), &loop);
  ASSERT_TRUE(opened) << opened.error().Text();
  auto [bus, close] = *opened;
  ASSERT_TRUE(Raw(node_->Port()).Exchange("x15", "topic"));
  ASSERT_TRUE(Raw(node_->Port()).Tap("tap15", "x15", "data.p1.#", true));
  ASSERT_EQ(node_->Ctl({"stop_app"}).status, 0);
  ASSERT_TRUE(support::Eventually(
      [&] {
        publishOnLoop(loop, *bus, names("x15"), {"data", "probe"}, 0, 1);
        return mq::SpoolStatsOf(*bus)->spooled > 0;
      },
      20s));
  EXPECT_EQ(publishOnLoop(loop, *bus, names("x15"), {"data", "p1"}, 0, 20),
            std::vector<std::string>{});
  EXPECT_EQ(publishOnLoop(loop, *bus, names("x15-missing"), {"data", "p1"}, 20, 1),
            std::vector<std::string>{});
  EXPECT_EQ(publishOnLoop(loop, *bus, names("x15"), {"data", "p1"}, 21, 20),
            std::vector<std::string>{});
  ASSERT_EQ(node_->Ctl({"start_app"}).status, 0);
  ASSERT_TRUE(support::Eventually([&] { return mq::SpoolStatsOf(*bus)->messages == 0; }, 60s))
      << log.Text();
  Raw raw(node_->Port());
  ASSERT_TRUE(raw.Ok());
  std::map<int, int> times;
  while (auto g = raw.Get("tap15")) ++times[std::stoi(g->routingKey.substr(8))];
  // Every other record came; those routed before the refused one whose confirm the channel's
  // close cut off are sent again (at least once); none behind it comes twice.
  EXPECT_EQ(times.size(), 40u);
  for (int i = 0; i < 41; ++i) {
    SCOPED_TRACE(i);
    if (i == 20) {
      EXPECT_EQ(times.count(i), 0u);
    } else {
      EXPECT_GE(times[i], 1);
      EXPECT_LE(times[i], i < 20 ? 2 : 1);
    }
  }
  const auto st = *mq::SpoolStatsOf(*bus);
  EXPECT_EQ(st.dead, 1u);
  EXPECT_EQ(st.delivered + st.dead, st.spooled);
  const std::string text = log.Text();
  EXPECT_EQ(occurrences(text, "移入死信"), 1) << text;
  EXPECT_NE(text.find("topic=x15-missing/data/p1/20"), std::string::npos) << text;
  EXPECT_NE(text.find("NOT_FOUND - no exchange 'x15-missing'"), std::string::npos) << text;
  EXPECT_TRUE(flowDrains(loop));
  close();
  support::RemoveAll(dir);
}

}  // namespace

// With a spool, live publications that the broker never confirmed are not lost with the client:
// closing while the broker hangs puts them on disk, and the next client on the directory sends
// them (those the broker had read before the hang may come twice: at least once).
TEST_F(Rabbit, SpoolKeepsWhatWasInFlightWhenTheClientCloses) {
  CapturedLog log;
  const std::string dir = support::MakeTempDir("rabbit-spool-keep");
  const mq::Config cfg = spooledConfig(dir);
  ASSERT_TRUE(Raw(node_->Port()).Exchange("x15", "topic"));
  ASSERT_TRUE(Raw(node_->Port()).Tap("tap15", "x15", "data.p1.#", true));
  const auto ctx = names("x15");
  {
    mqtt::Loop loop(marks(20000));
    auto opened = mq::NewMQ(cfg, utils::RealTime(), &loop);
    ASSERT_TRUE(opened) << opened.error().Text();
    auto [bus, close] = *opened;
    // Confirmed before the hang: the publishing channel is open, and what follows is in flight
    // on it.
    ASSERT_TRUE(bus->Publish(ctx, {"data", "p1", "first"}, "first"));
    ASSERT_TRUE(node_->Pause());
    struct Resume {
      support::RabbitMQ* node;
      ~Resume() { node->Resume(); }
    } resume{node_};
    EXPECT_EQ(publishOnLoop(loop, *bus, ctx, {"data", "p1"}, 0, 100), std::vector<std::string>{});
    EXPECT_EQ(mq::SpoolStatsOf(*bus)->spooled, 0u);  // live: the connection looked fine
    close();
    EXPECT_EQ(mq::SpoolStatsOf(*bus)->messages, 100u) << log.Text();
    EXPECT_FALSE(log.HasPrefix("rabbitmq 发布失败, 丢弃")) << log.Text();
  }
  mqtt::Loop loop(marks(20000));
  auto opened = mq::NewMQ(cfg, utils::RealTime(), &loop);
  ASSERT_TRUE(opened) << opened.error().Text();
  auto [bus, close] = *opened;
  ASSERT_TRUE(support::Eventually([&] { return mq::SpoolStatsOf(*bus)->messages == 0; }, 60s))
      << log.Text();
  Raw raw(node_->Port());
  std::set<std::string> keys;
  while (auto g = raw.Get("tap15")) keys.insert(g->routingKey);
  keys.erase("data.p1.first");
  EXPECT_EQ(keys.size(), 100u);
  EXPECT_TRUE(keys.count("data.p1.0") && keys.count("data.p1.99"));
  close();
  support::RemoveAll(dir);
}
