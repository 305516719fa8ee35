// Topic handling, Kafka settings and RabbitMQ redials: what needs no broker.
#include <gtest/gtest.h>

#include "bus/config.h"
#include "bus/kafka.h"
#include "bus/mq.h"
#include "bus/rabbit_internal.h"
#include "bus/topic.h"
#include "recorder.h"
#include "utils/time_source.h"

namespace {

using Parts = std::vector<std::string>;

// A positive n caps the number of parts and the last one keeps the rest unsplit; -1 means no cap
// and 0 gives no parts, even for an empty string.
TEST(SplitN, Table) {
  struct Case {
    std::string s, sep;
    int n;
    Parts want;
  };
  // With n = 2 only the first slash splits "data/p1/t1/d1", leaving "p1/t1/d1" whole, while n = 9
  // yields the four parts there are, without padding. A trailing separator produces a final empty
  // part. An empty separator cuts between UTF-8 characters, not bytes, so "好" stays in one piece.
  const Case cases[] = {
      {"data/p1/t1/d1", "/", 2, {"data", "p1/t1/d1"}},
      {"data/p1/t1/d1", "/", -1, {"data", "p1", "t1", "d1"}},
      {"data/p1/t1/d1", "/", 1, {"data/p1/t1/d1"}},
      {"data/p1/t1/d1", "/", 0, {}},
      {"data/p1/t1/d1", "/", 4, {"data", "p1", "t1", "d1"}},
      {"data/p1/t1/d1", "/", 9, {"data", "p1", "t1", "d1"}},
      {"data/p1/t1/", "/", -1, {"data", "p1", "t1", ""}},
      {"data/", "/", -1, {"data", ""}},
      {"", "/", -1, {""}},
      {"", "/", 0, {}},
      {"data.p1.t1.d1", ".", 3, {"data", "p1", "t1.d1"}},
      {"a::b::c", "::", -1, {"a", "b", "c"}},
      {"ab好", "", -1, {"a", "b", "好"}},
      {"ab好", "", 2, {"a", "b好"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.s + " sep " + c.sep + " n " + std::to_string(c.n));
    EXPECT_EQ(mq::splitN(c.s, c.sep, c.n), c.want);
  }
}

TEST(Join, PartsAsTheyAre) {
  EXPECT_EQ(mq::join({"data", "p1", "t1", "d1"}, '/'), "data/p1/t1/d1");
  EXPECT_EQ(mq::join({"data", "p1", "t1", "d1"}, '.'), "data.p1.t1.d1");
  // An empty part keeps its level.
  EXPECT_EQ(mq::join({"data", "p1", "t1", ""}, '/'), "data/p1/t1/");
  EXPECT_EQ(mq::join({"data", "", "d1"}, '.'), "data..d1");
  // The old text is longer than the result, so a joinTo that appended, or overwrote without
  // shortening, would leave some of it behind and fail the comparison.
  std::string reused = "previous content that is longer";
  mq::joinTo(reused, {"logs", "p1", "info"}, '/');
  EXPECT_EQ(reused, "logs/p1/info");
}

TEST(TopicFilter, MqttRules) {
  struct Case {
    std::string filter, topic;
    bool match;
  };
  // The rows with ".", "*", "[ab]" and "a+b" would give other answers if the filter were handed to
  // a regular expression unescaped. "+" is a wildcard only when it fills a whole level; inside
  // "a+b" it is an ordinary character.
  const Case cases[] = {
      {"data/+/+/+", "data/p1/t1/d1", true},
      {"data/+/+/+", "data/p1/t1", false},
      {"data/+/+/+", "data/p1/t1/d1/x", false},
      {"data/+/#", "data/p1/t1/d1", true},
      {"data/#", "data/", true},
      {"data/#", "data", true},  // "#" takes the parent level too
      {"data/#", "datax/p1", false},
      {"#", "anything/at/all", true},
      {"data", "data/", false},
      {"data", "data/p1", false},
      {"data/+", "data/", true},        // "+" matches an empty level
      {"data/p.1", "data/px1", false},  // every other character is literal
      {"data/p.1", "data/p.1", true},
      {"data/p*1", "data/p*1", true},
      {"data/a+b", "data/axb", false},
      {"data/a+b", "data/a+b", true},
      {"data/[ab]", "data/a", false},
      {"data/+/t1/#", "data/p1/t1", true},
      {"data/+/t1/#", "data/p1/t2/d1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter + " ~ " + c.topic);
    EXPECT_EQ(mq::TopicFilter(c.filter).Match(c.topic), c.match);
  }
}

TEST(NewMQ, UnknownKind) {
  // Near misses count as unknown too: "rabbitmq" and "kafka2" are refused although "rabbit" and
  // "kafka" are accepted, so the whole name has to match.
  for (std::string kind : {"", "mqtt5", "rabbitmq", "kafka2", "amqp"}) {
    SCOPED_TRACE(kind);
    mq::Config cfg;
    cfg.Type = kind;
    auto r = mq::NewMQ(cfg);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "未知mq类型");
  }
}

TEST(NewMQ, KindWithoutRegardToCaseReachesItsClient) {
  // Each kind is recognised whatever its case: the failure comes from that kind's own client.
  mq::Config cfg;
  cfg.Type = "KaFkA";
  auto r = mq::NewMQ(cfg);  // no brokers configured
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "kafka地址为空");

  // The same cfg is reused with its Kafka part still empty; Type alone decides which client is
  // built, so the error must now change.
  cfg.Type = "Rabbit";
  cfg.Rabbit.Host = "127.0.0.1";
  cfg.Rabbit.Port = 1;  // nothing listens there
  r = mq::NewMQ(cfg);
  ASSERT_FALSE(r);
  // Only the prefix is fixed, because what follows it is the detail of the failed connection.
  EXPECT_TRUE(r.error().Text().starts_with("创建AMQP客户端错误: ")) << r.error().Text();

  cfg.Type = "Mqtt";
  cfg.MQTT.Host = "127.0.0.1";
  cfg.MQTT.Port = 1;
  r = mq::NewMQ(cfg);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().Text().empty());
}

TEST(Kafka, HashesMatchReferenceValues) {
  // The hash of an empty input is the FNV-1a offset basis, and 0xcbf43926 below is the customary
  // CRC-32 check value for "123456789". Partition choice rests on these hashes, so a change here
  // would move keys to other partitions.
  EXPECT_EQ(mq::kafka::fnv1a32(""), 0x811c9dc5u);
  EXPECT_EQ(mq::kafka::fnv1a32("a"), 0xe40c292cu);
  EXPECT_EQ(mq::kafka::fnv1a32("foobar"), 0xbf9cf968u);
  EXPECT_EQ(mq::kafka::crc32IEEE("123456789"), 0xcbf43926u);
}

TEST(Kafka, Partitioners) {
  struct Case {
    std::string key;
    int32_t n, hash, reference, crc;
  };
  // "foobar" hashes above 2^31: as a signed number it is negative, so Hash drops the sign of
  // the remainder while ReferenceHash clears the top bit first; the two differ.
  const Case cases[] = {
      {"", 7, 2, 0, 0},       {"a", 7, 6, 3, 4},        {"foobar", 7, 4, 5, 6},
      {"foobar", 3, 0, 2, 2}, {"p1/t1/d1", 3, 1, 1, 0}, {"p1/t1/d2", 3, 0, 2, 2},
      {"data", 3, 0, 2, 2},   {"data", 7, 3, 6, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " n " + std::to_string(c.n));
    // For "foobar" and n = 7 the hash 0xbf9cf968 is -1080231576 as a signed number; its remainder
    // is -4, which gives partition 4. With the top bit cleared it is 1067252072, whose remainder
    // is 5, the value referenceHashPartition must return.
    EXPECT_EQ(mq::kafka::hashPartition(c.key, c.n), c.hash);
    EXPECT_EQ(mq::kafka::referenceHashPartition(c.key, c.n), c.reference);
    EXPECT_EQ(mq::kafka::crc32Partition(c.key, c.n), c.crc);
  }
}

TEST(Kafka, BalancerNamesCompareExactly) {
  using B = mq::kafka::Balancer;
  EXPECT_EQ(mq::kafka::balancerOf("Hash"), B::Hash);
  EXPECT_EQ(mq::kafka::balancerOf("ReferenceHash"), B::ReferenceHash);
  EXPECT_EQ(mq::kafka::balancerOf("CRC32Balancer"), B::CRC32);
  // This name is recognised but selects RoundRobin, whereas its lower-case form below falls back
  // to Hash like other unmatched names.
  EXPECT_EQ(mq::kafka::balancerOf("Murmur2Balancer"), B::RoundRobin);
  EXPECT_EQ(mq::kafka::balancerOf("hash"), B::Hash);
  EXPECT_EQ(mq::kafka::balancerOf("murmur2balancer"), B::Hash);
  EXPECT_EQ(mq::kafka::balancerOf(""), B::Hash);
}

TEST(Kafka, Versions) {
  struct Case {
    std::string in, text;
  };
  for (const Case& c : {Case{"2.1.0", "2.1.0"}, Case{"0.10.2.0", "0.10.2.0"},
                        Case{"0.8.2.2", "0.8.2.2"}, Case{"3.3.1", "3.3.1"}}) {
    auto v = mq::kafka::ParseVersion(c.in);
    ASSERT_TRUE(v) << c.in;
    EXPECT_EQ(v->Text(), c.text);
  }
  for (std::string bad : {"abc", "2.1", "2.1.0.0", "0.10.2", "1..0", "2.1.x", "-1.0.0", ""}) {
    auto v = mq::kafka::ParseVersion(bad);
    ASSERT_FALSE(v) << bad;
    EXPECT_EQ(v.error().Text(), "invalid version `" + bad + "`");
  }
}

// Collects the settings in a map for lookup by name; if a name came twice, the later value would
// win. A failed getConfig is recorded as a test failure and yields an empty map, so the caller
// carries on.
std::map<std::string, std::string> props(const mq::KafkaConfig& cfg) {
  auto r = mq::kafka::getConfig(cfg);
  EXPECT_TRUE(r) << (r ? "" : r.error().Text());
  std::map<std::string, std::string> m;
  if (r)
    for (auto& [k, v] : *r) m[k] = v;
  return m;
}

TEST(Kafka, GetConfig) {
  mq::KafkaConfig cfg;
  auto r = mq::kafka::getConfig(cfg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "kafka地址为空");

  cfg.Brokers = {"k1:9092", "k2:9092"};
  auto m = props(cfg);
  EXPECT_EQ(m["bootstrap.servers"], "k1:9092,k2:9092");
  EXPECT_EQ(m["broker.version.fallback"], "0.10.2.0");  // empty version
  EXPECT_EQ(m["api.version.request"], "true");
  EXPECT_EQ(m["auto.offset.reset"], "latest");
  EXPECT_EQ(m["auto.commit.interval.ms"], "1000");
  EXPECT_EQ(m["acks"], "1");
  // Library values stay when nothing is configured.
  EXPECT_FALSE(m.contains("client.id"));
  // Absence is tested with contains, since operator[] would insert an empty value and hide the
  // difference between unset and empty.
  EXPECT_FALSE(m.contains("max.in.flight.requests.per.connection"));
  EXPECT_FALSE(m.contains("enable.auto.commit"));

  cfg.Version = "0.9.0.1";
  cfg.ClientID = "ravo";
  cfg.MaxOpenRequests = 1;
  // An explicit false is written out, while an untouched AutoCommit leaves the key out altogether,
  // as checked above.
  cfg.AutoCommit = false;
  m = props(cfg);
  EXPECT_EQ(m["broker.version.fallback"], "0.9.0.1");
  EXPECT_EQ(m["api.version.request"], "false");  // too old to be asked
  EXPECT_EQ(m["client.id"], "ravo");
  EXPECT_EQ(m["max.in.flight.requests.per.connection"], "1");
  EXPECT_EQ(m["enable.auto.commit"], "false");

  cfg.Version = "abc";
  r = mq::kafka::getConfig(cfg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "解析kafka的version错误:invalid version `abc`");
  // The wrapped error keeps the parser's own error as its cause; the pointer is asserted first
  // because the next line dereferences it.
  ASSERT_NE(r.error().Cause(), nullptr);
  EXPECT_EQ(r.error().Cause()->Text(), "invalid version `abc`");
}

// A lost RabbitMQ connection is dialled again by the operations that need it, with pauses between
// failed dials of 1, 2, 4, 8 and 16 seconds, then 30 seconds from there on; in between an
// operation fails at once with the last dial's error. On simulated time, with a dialer that
// always fails: no broker and no waiting.
TEST(RabbitRedial, PausesDoubleFromOneSecondUpToThirty) {
  using namespace std::chrono_literals;
  mqtest::CapturedLog log;
  utils::SimTimeSource sim;
  const auto start = sim.Now();
  std::vector<utils::Clock::duration> dials;  // since start
  // Stands in for the real dial: it notes the simulated time of each call and then fails, so dials
  // holds the moments at which the client tried.
  auto refuse = [&](const mq::RabbitMQConfig& c) -> utils::Result<amqp_connection_state_t> {
    dials.push_back(sim.Now() - start);
    return utils::Fail(fmt::format("dial tcp {}:{}: connection refused", c.Host, c.Port));
  };
  mq::RabbitMQConfig cfg;
  cfg.Host = "127.0.0.1";
  cfg.Port = 5672;
  cfg.Exchange = "x";
  {
    // Not opened: no connection yet, as after a loss.
    mq::rabbit::rabbitClient client(cfg, sim, refuse);
    auto ctx = utils::Context::Background();
    // Makes 300 attempts, from 0 to 149.5 s. The half-second step divides every pause evenly, so
    // each dial falls exactly when its pause ends, and the attempts in between must fail without
    // dialling.
    for (auto t = 0ms; t < 150s; t += 500ms) {
      auto r = client.Publish(ctx, {"data", "p1"}, "x");
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(),
                "rabbitmq 连接已断开: dial tcp 127.0.0.1:5672: connection refused");
      sim.Advance(500ms);
    }
  }
  // Running sums of the pauses: 1, 1+2 = 3, 3+4 = 7, 7+8 = 15, 15+16 = 31, then 30 more each time.
  // The next dial would be due at 151 s, after the last attempt.
  const std::vector<utils::Clock::duration> want = {0s, 1s, 3s, 7s, 15s, 31s, 61s, 91s, 121s};
  EXPECT_EQ(dials, want);
  std::vector<utils::Clock::duration> spacing;
  for (size_t i = 1; i < dials.size(); ++i) spacing.push_back(dials[i] - dials[i - 1]);
  EXPECT_EQ(spacing, (std::vector<utils::Clock::duration>{1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s}));
  // The line is logged once per dial, nine times here, and not for each of the 300 failed
  // publications.
  EXPECT_EQ(log.Count("rabbitmq 重新连接错误: dial tcp 127.0.0.1:5672: connection refused"),
            static_cast<int>(want.size()));
}

}  // namespace
