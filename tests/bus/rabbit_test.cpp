// The RabbitMQ bus client against a private rabbitmq-server node.
#include "bus/rabbit.h"

#include <amqp.h>
#include <amqp_framing.h>
#include <amqp_tcp_socket.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "bus/config.h"
#include "recorder.h"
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
  // A private queue bound to `x` with `key`.
  bool Tap(const std::string& q, const std::string& x, const std::string& key) {
    amqp_queue_declare(c_, 1, amqp_cstring_bytes(q.c_str()), 0, 0, 1, 1, amqp_empty_table);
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

}  // namespace
