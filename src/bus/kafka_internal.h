// What the files of the Kafka client share (not for use outside src/bus): the client class, one
// subscription's state, the per-topic partitioner state and the helpers of both sides.
//
//   kafka.cpp              settings, logging, opening and closing the client
//   kafka_producer.cpp     the producing handle, topic handles, queued publications and their
//                          delivery reports
//   kafka_consumer.cpp     subscriptions: consumer-group member, supervisor, error watcher,
//                          consuming task, replay of the callbacks
//   kafka_partitioner.cpp  the balancers and the partitioner callback
#pragma once

#include <librdkafka/rdkafka.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bus/bus_metrics.h"
#include "bus/kafka.h"
#include "bus/spooled.h"
#include "bus/topic.h"

namespace mq::kafka {

using namespace std::chrono_literals;

inline constexpr int kMetadataTimeoutMs = 10000;  // reaching the cluster at start
inline constexpr int kFlushTimeoutMs = 5000;      // still queued at close, without CloseWithin
inline constexpr int kPollMs = 100;               // the poller's wait for delivery reports
// A publication's life in the producer when the settings give no deadline: the settings' own
// default deadline of a publication.
inline constexpr auto kDefaultMessageTimeout = 60s;
// The producer's own queue, the hard cap on what it holds whatever the cluster does. The loop's
// flow gate closes long before (at mq.maxInFlight / mq.maxInFlightBytes); the cap is raised to
// twice the gate's marks when these are larger, so that the gate always acts first.
inline constexpr size_t kQueueMessages = 50000;
inline constexpr size_t kQueueKBytes = 32 * 1024;
inline constexpr auto kReplayDelay = 1s;
inline constexpr auto kCloseWait = 30s;  // subscriptions leaving their groups at close

// Properties of getConfig that only one side takes.
bool producerOnly(std::string_view k);
bool consumerOnly(std::string_view k);

// librdkafka's own lines go through our logger, never straight to stderr.
void logCb(const rd_kafka_t*, int level, const char* fac, const char* buf);

utils::Error kafkaError(rd_kafka_resp_err_t err);

// Per-topic state reached from the partitioner callback.
struct TopicState {
  Balancer balancer;
  std::atomic<uint32_t> next{0};  // round robin position
};

// The partitioner callback of every topic handle; its opaque is the topic's TopicState.
int32_t partitionerCb(const rd_kafka_topic_t*, const void* key, size_t keylen, int32_t cnt,
                      void* rktOpaque, void*);

class kafkaClient;

// One subscription: a consumer-group member with its supervisor, error watcher and consuming
// task. The client owns it and its three threads: it keeps the subscription until all three tasks
// have returned and then joins them (kafkaClient::reap), so no task ever joins itself.
struct kafkaHandler {
  int splitN = 0;
  Handler handler;
  kafkaClient* k = nullptr;
  std::vector<std::string> topicParams;
  std::string topicString;  // the filter
  utils::CancelFunc cancel;

  TopicFilter filter;
  std::string kafkaTopic;
  utils::Context ctx;  // the subscription context
  rd_kafka_t* rk = nullptr;
  std::atomic<bool> unsubscribed{false};

  // errChan: the hand-off of one error to the supervisor.
  std::mutex handMu;
  std::condition_variable_any handCv;
  std::optional<utils::Error> handed;
  bool supervisorDone = false;
  void handOff(utils::Error e);

  // The consumer group's error stream.
  std::mutex errMu;
  std::condition_variable_any errCv;
  std::deque<utils::Error> errors;
  void groupError(utils::Error e);

  // The consuming task has left the group and released its consumer.
  std::mutex doneMu;
  std::condition_variable doneCv;
  bool consumerClosed = false;

  rd_kafka_topic_partition_list_t* mark = nullptr;  // reused for every marked offset

  // The tasks. Started and joined by the client; tasksLeft (guarded by the client's subsMu_)
  // counts those that have not returned yet.
  std::thread consumer, watcher, supervisor;
  int tasksLeft = 0;
  void Join();

  void Setup(const rd_kafka_topic_partition_list_t*);
  void Cleanup();
  void handlerMessage(const rd_kafka_message_t* m);
};

// One publication whose caller waits for its delivery report (off the loop). It lives on the
// caller's stack and is reached only through kafkaClient::waiters_ under waitMu_: a report that
// comes after its caller gave up (deadline) finds nothing and touches nothing.
struct Waiter {
  std::condition_variable_any cv;
  bool done = false;
  bool closed = false;  // no report will come: the client closed under it
  rd_kafka_resp_err_t err = RD_KAFKA_RESP_ERR_NO_ERROR;
};

class kafkaClient final : public MQ, public Outlet {
 public:
  // Set before Open; null: nothing is counted (bus_metrics.h).
  std::shared_ptr<const BusCounters> counters_;

  // `loop`: publications made on its thread are queued without waiting and counted in its flow
  // gate until their delivery reports come. `messageTimeout`: how long the producer keeps trying
  // one publication (zero: kDefaultMessageTimeout).
  kafkaClient(const KafkaConfig& cfg, utils::TimeSource& time, mqtt::Loop* loop = nullptr,
              utils::Duration messageTimeout = {});
  // Stops and joins what Close left running. Never runs on a task of the client: the tasks hold
  // the client by a plain pointer.
  ~kafkaClient() override;

  // Builds the producing handle and reaches the cluster (kafka_producer.cpp).
  utils::Result<void> Open();
  // Ends every subscription, waits up to kCloseWait for their tasks and joins those that have
  // returned (the destructor joins any left), then stops the producer: publications still queued
  // get their reports (delivered, or purged after the flush's bound), later ones fail at once. Not
  // to be called from a handler or a callback, nor on the loop thread.
  void Close();

  // The delivery report of one publication (the poller, or Close while it flushes).
  void delivered(const rd_kafka_message_t* m);
  // The producer's error callback: every broker down makes the client offline for the spool.
  void producerError(int err, const char* reason);
  // With a spool in front (bus/spooled.h): a cluster that cannot be reached at start is logged
  // and looked for again by the poller instead of failing the start.
  void StartOffline() { startOffline_ = true; }
  // The bound of Close's flush of the producer (mq.closeTimeout), set before Open: half of it
  // for what is queued to be delivered, a quarter more for the purge of the rest, the last
  // quarter left for the caller (the spool that takes the purged publications, its fsync). Zero:
  // kFlushTimeoutMs for each.
  void CloseWithin(utils::Duration d) { closeTimeout_ = d; }

  // The spool's outlet: offline from "all brokers down" until a metadata request (the poller's,
  // once a second) succeeds again; a replayed record is delivered by its delivery report.
  void Attach(DeliverySink* sink) override { sink_.store(sink, std::memory_order_release); }
  bool Online() override { return !down_.load(std::memory_order_acquire); }
  // Tracked with or without a spool: all brokers down until a metadata request succeeds.
  utils::SinceFlag::State Connection() const override { return connection_.Get(); }
  utils::Result<bool> Forward(std::string_view route, std::span<const std::string> topic,
                              std::string_view payload, uint64_t seq) override;

  void Callback(std::shared_ptr<mq::Callback> cb) override;
  utils::Result<void> Publish(const utils::Context&, const std::vector<std::string>& topic,
                              std::string_view payload) override;
  utils::Result<void> Consume(const utils::Context& ctx, const std::vector<std::string>& topic,
                              int splitN, Handler h) override;
  // Ends the subscriptions made with the same topic parts. Their owner asked for it, so the
  // callbacks are not replayed for them.
  utils::Result<void> UnSubscription(const utils::Context&,
                                     const std::vector<std::string>& topic) override;

 private:
  // ---- producer (kafka_producer.cpp) ----
  // Stops new publications, gives those queued a moment (then purges them, so that each gets a
  // report), stops the poller, answers what is still without a report, and only then destroys
  // the topic handles and the producing handle. The error tells when some were left.
  std::optional<utils::Error> shutdownProducer();
  // Under producerMu_ (shared at least) while sending_.
  rd_kafka_topic_t* topicHandle(const std::string& name);
  // Queues one message; `opaque` is 0 for a publication counted in the loop's flow gate, else
  // the id of its Waiter. Under producerMu_ (shared) while sending_.
  utils::Result<void> produce(const std::string& name, const std::string& key,
                              std::string_view payload, uintptr_t opaque);
  // Hands the flow counts of the reports served so far back to the loop: once per batch.
  void releaseFlow();
  void pollLoop();
  // Poller: publications on the loop have had no delivery report for config_.StallAfter.
  void checkStall();

  // ---- subscriptions (kafka_consumer.cpp) ----
  utils::Result<void> makeConsumer(kafkaHandler& h);
  // The last statement of every task: the task has returned as far as the client can tell.
  void taskDone(kafkaHandler* h);
  // Joins the subscriptions whose tasks have all returned. Takes subsMu_; call without locks.
  void reap();
  // Consuming task: joins the group for the one Kafka topic and hands every message to the
  // handler until the subscription context ends.
  void consumeLoop(kafkaHandler* h);
  // Error watcher: the first group error ends the subscription and goes to the supervisor.
  void watchErrors(kafkaHandler* h);
  // Supervisor: waits for a handed-off error or the end of the subscription, then replays the
  // callbacks so that their owner can subscribe again.
  void supervise(kafkaHandler* h);
  // Restart sequence: after a second, the lost dispatch and then the connect dispatch.
  void restart();

  struct Topic {
    rd_kafka_topic_t* rkt;
    std::unique_ptr<TopicState> state;
  };

  std::shared_mutex lock_;  // the callback list; dispatches hold it while callbacks run
  KafkaConfig config_;
  utils::TimeSource& time_;
  mqtt::Loop* loop_;
  utils::Duration messageTimeout_;
  std::vector<std::pair<std::string, std::string>> props_;
  std::vector<std::shared_ptr<mq::Callback>> callbacks_;

  // The producing handle lives while a publication may use it: a Publish holds producerMu_
  // shared from its check of sending_ until its message is queued; shutdownProducer clears
  // sending_ under the exclusive lock, so every message is queued before the last flush, no
  // publication starts after it, and nothing but shutdownProducer touches the handles after it.
  std::shared_mutex producerMu_;
  bool sending_ = false;          // set by Open, cleared by shutdownProducer
  rd_kafka_t* client_ = nullptr;  // the producing handle, made with the client
  std::atomic<bool> stopPoll_{false};
  std::thread poller_;  // serves delivery reports; started by Open, joined by shutdownProducer

  // Publications on the loop thread, counted in its flow gate: the reports served and not yet
  // handed back (releaseFlow), and everything not yet handed back (answered at close when no
  // report ever came).
  std::atomic<size_t> reportedMessages_{0}, reportedBytes_{0};
  std::atomic<size_t> countedMessages_{0}, countedBytes_{0};
  std::atomic<bool> reportsOff_{false};  // set by Close once the flow counts are settled
  // Set on the loop by the spool, read on the client's own thread where outcomes arrive.
  std::atomic<DeliverySink*> sink_{nullptr};
  bool startOffline_ = false;
  utils::Duration closeTimeout_{};
  std::atomic<bool> down_{false};      // every broker is down (spool only)
  utils::SinceFlag connection_{true};  // some broker reachable (with or without a spool)
  std::atomic<uint64_t> refused_{0};   // publications on the loop the producer refused
  // Stalls (poller): when a report last came (or the first publication after a quiet spell was
  // counted), and since when the cluster has taken nothing, once that was given up.
  utils::Clock::time_point lastReport_{};
  std::atomic<bool> stalled_{false};
  utils::Clock::time_point stalledSince_{};

  std::mutex waitMu_;
  std::unordered_map<uintptr_t, Waiter*> waiters_;  // publications whose callers wait
  uintptr_t nextWaiter_ = 0;

  std::shared_mutex topicsMu_;
  std::unordered_map<std::string, Topic> topics_;

  std::mutex subsMu_;
  std::multimap<std::string, std::shared_ptr<kafkaHandler>> consumerTopicContext_;
  // Every subscription whose tasks are not joined yet, live or ended.
  std::vector<std::shared_ptr<kafkaHandler>> owned_;
  int running_ = 0;            // subscription tasks still running
  utils::CancelFunc allDone_;  // set while Close waits: called when running_ drops to 0
  bool closed_ = false;
  utils::Context closing_;  // cancelled by Close: no more replays
  utils::CancelFunc closeAll_;
};

}  // namespace mq::kafka
