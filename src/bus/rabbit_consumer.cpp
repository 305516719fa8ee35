// The subscriptions of the RabbitMQ client: a channel and a delivery task each, fed by the
// reader (pump) that also keeps the idle connection's heartbeats.
#include <poll.h>
#include <unistd.h>

#include <algorithm>

#include "bus/rabbit_internal.h"
#include "bus/topic.h"
#include "logger/logger.h"

namespace mq::rabbit {

// Hands a delivery from the pump to the consumer's task. It holds mu only for the push, so a slow
// handler makes the queue grow but doesn't hold up the pump. A delivery that comes after End is
// dropped.
void Consumer::Push(Delivery d) {
  bool wasEmpty;
  {
    std::lock_guard l(mu);
    if (ended) return;
    wasEmpty = queue.empty();
    queue.push_back(std::move(d));
  }
  // The task sleeps only on an empty queue: a burst of deliveries costs one wake.
  if (wasEmpty) cv.notify_one();
}

// Ending doesn't discard what is queued: with three deliveries waiting, Run still handles all
// three and then returns. A second call changes nothing, so lost, endConsumer and finish may each
// end the same consumer.
void Consumer::End() {
  {
    std::lock_guard l(mu);
    ended = true;
  }
  cv.notify_one();
}

void Consumer::Run() {
  for (;;) {
    Delivery d;
    {
      std::unique_lock l(mu);
      cv.wait(l, [&] { return ended || !queue.empty(); });
      // The wait also returns for `ended`, so an empty queue here means the end and no delivery is
      // left behind.
      if (queue.empty()) break;
      d = std::move(queue.front());
      queue.pop_front();
    }
    // The handler runs without mu, so Push can go on meanwhile. An exception that left the thread
    // function would terminate the process; a message whose handler throws is logged and not tried
    // again.
    try {
      handler(d.routingKey, mq::splitN(d.routingKey, ".", splitN), d.body);
    } catch (const std::exception& e) {
      logger::Errorf("rabbitmq 消息处理错误: routingKey:{}, {}", d.routingKey, e.what());
    }
  }
  // Set last, so that the pump can join a finished task without waiting for a handler.
  exited = true;
}

// Returns false only when called from the consumer's own task, which cannot join itself. joinMu
// keeps two threads from joining the same std::thread; the later one finds it no longer joinable
// and returns true.
bool Consumer::Join() {
  std::lock_guard g(joinMu);
  if (!task.joinable()) return true;
  if (task.get_id() == std::this_thread::get_id()) return false;
  task.join();
  return true;
}

// Sets the subscription up on a channel of its own, holding mu_ throughout, so the pump cannot
// read the replies these calls wait for.
utils::Result<void> rabbitClient::Consume(const utils::Context& ctx,
                                          const std::vector<std::string>& topic, int splitN,
                                          Handler h) {
  std::unique_lock l(mu_);
  auto ch = openChannel();
  if (!ch) return std::unexpected(ch.error());
  auto fail = [&](utils::Error e) -> utils::Result<void> {
    // The channel is closed only if it is still open: a refusal by the broker has already cleared
    // its entry in channels_, and a lost connection has cleared conn_.
    if (conn_ && *ch && channels_[*ch]) (void)closeChannel(*ch);
    afterOperation(l);
    return utils::Fail(std::move(e));
  };
  const std::string* queue = name(ctx, "queue", cfg_.Queue);
  if (!queue) return fail(utils::Error("context queue not found"));
  const std::string* exchange = name(ctx, "exchange", cfg_.Exchange);
  if (!exchange) return fail(utils::Error("context exchange not found"));
  if (auto r = NewQueue(*ch, *queue); !r) return fail(r.error());
  if (auto r = NewExchange(*ch, *exchange); !r) return fail(r.error());

  // The parts {"data", "p1"} become "data.p1", which serves as binding key and as consumer tag;
  // UnSubscription finds the consumer by the same text.
  std::string key = join(topic, '.');
  amqp_queue_bind(conn_, *ch, bytes(*queue), bytes(*exchange), bytes(key), amqp_empty_table);
  if (auto r = checkReply(*ch); !r) return fail(r.error());
  amqp_basic_qos(conn_, *ch, 0, 1, 0);
  if (auto r = checkReply(*ch); !r) return fail(r.error());
  amqp_basic_consume(conn_, *ch, bytes(*queue), bytes(key), 0, /*no_ack=*/1, 0, amqp_empty_table);
  if (auto r = checkReply(*ch); !r) return fail(r.error());

  auto c = std::make_shared<Consumer>();
  c->tag = key;
  c->channel = *ch;
  c->splitN = splitN;
  c->handler = std::move(h);
  try {
    // The task holds a plain pointer, so the Consumer must stay referenced, in consumers_,
    // finished_ or a local list, until its task has been joined.
    c->task = std::thread([task = c.get()] { task->Run(); });
  } catch (const std::system_error& e) {
    return fail(utils::Error(e.what()));
  }
  // Entered before mu_ is released: the pump's deliver drops messages of a channel it doesn't find
  // here.
  consumers_[*ch] = c;
  afterOperation(l);
  return {};
}

// Ends every consumer whose tag matches; none matching is a success. It returns after their queued
// deliveries have been handled, unless it is called from the consumer's own handler, which cannot
// wait for itself.
utils::Result<void> rabbitClient::UnSubscription(const utils::Context&,
                                                 const std::vector<std::string>& topic) {
  std::string tag = join(topic, '.');
  std::vector<std::shared_ptr<Consumer>> ended;
  utils::Result<void> result;
  {
    std::unique_lock l(mu_);
    for (auto it = consumers_.begin(); it != consumers_.end();) {
      if (it->second->tag == tag) {
        ended.push_back(it->second);
        it = consumers_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& c : ended) {
      if (!conn_) break;
      // The cancel goes on the consumer's own channel; the channel has no use after it.
      amqp_basic_cancel_t cancel{bytes(tag), /*nowait=*/1};
      int st = amqp_send_method(conn_, c->channel, AMQP_BASIC_CANCEL_METHOD, &cancel);
      if (st != AMQP_STATUS_OK) {
        result = utils::Fail(amqp_error_string2(st));
        // These consumers have already left consumers_, so lost ends only the others; finish below
        // takes care of these.
        lost(amqp_error_string2(st));
        break;
      }
      (void)closeChannel(c->channel);
    }
    afterOperation(l);
  }
  // Outside mu_, because finish locks it itself and a handler being waited for may need it too.
  finish(std::move(ended));
  return result;
}

// Durable and auto-delete: the queue's definition survives a broker restart, but the queue goes,
// with its messages, when its last consumer does. An existing queue declared with other properties
// makes the broker close the channel, which checkReply returns as the error.
utils::Result<void> rabbitClient::NewQueue(uint16_t ch, const std::string& queue) {
  amqp_queue_declare(conn_, ch, bytes(queue), /*passive=*/0, /*durable=*/1, /*exclusive=*/0,
                     /*auto_delete=*/1, amqp_empty_table);
  return checkReply(ch);
}

utils::Result<void> rabbitClient::NewExchange(uint16_t ch, const std::string& exchange) {
  amqp_exchange_declare(conn_, ch, bytes(exchange), amqp_cstring_bytes("topic"), /*passive=*/0,
                        /*durable=*/1, /*auto_delete=*/0, /*internal=*/0, amqp_empty_table);
  return checkReply(ch);
}

std::vector<std::shared_ptr<Consumer>> rabbitClient::takeAllConsumers() {
  std::vector<std::shared_ptr<Consumer>> out;
  for (auto& [ch, c] : consumers_) out.push_back(c);
  consumers_.clear();
  return out;
}

// Handles whatever frames are ready without waiting for more. The caller holds mu_. Handling a
// frame may lose the connection, hence the test of conn_ on each round.
void rabbitClient::drain() {
  timeval zero{0, 0};
  while (conn_) {
    amqp_maybe_release_buffers(conn_);
    amqp_frame_t frame;
    int st = amqp_simple_wait_frame_noblock(conn_, &frame, &zero);
    if (st == AMQP_STATUS_TIMEOUT) return;
    if (st != AMQP_STATUS_OK) {
      lost(amqp_error_string2(st));
      return;
    }
    lastInbound_ = Clock::now();
    // Content frames arrive here only after their channel was closed under them.
    if (frame.frame_type != AMQP_FRAME_METHOD) continue;
    if (frame.payload.method.id == AMQP_BASIC_DELIVER_METHOD) {
      deliver(frame);
    } else {
      onMethod(frame);
    }
  }
}

void rabbitClient::deliver(const amqp_frame_t& frame) {
  auto* d = static_cast<amqp_basic_deliver_t*>(frame.payload.method.decoded);
  std::string routingKey = text(d->routing_key);
  amqp_message_t msg;
  // Read before the consumer is looked up: header and body must be taken off the channel even when
  // nobody wants the message.
  amqp_rpc_reply_t r = amqp_read_message(conn_, frame.channel, &msg, 0);
  if (r.reply_type != AMQP_RESPONSE_NORMAL) {
    lost(replyText(r));
    return;
  }
  auto it = consumers_.find(frame.channel);
  if (it != consumers_.end()) {
    it->second->Push(Consumer::Delivery{std::move(routingKey), text(msg.body)});
  }
  amqp_destroy_message(&msg);
}

void rabbitClient::onMethod(const amqp_frame_t& frame) {
  uint16_t ch = frame.channel;
  switch (frame.payload.method.id) {
    case AMQP_BASIC_ACK_METHOD: {
      auto* m = static_cast<amqp_basic_ack_t*>(frame.payload.method.decoded);
      // Confirms count only on the current publishing channel; late ones of an earlier channel
      // must not settle newer publications.
      if (ch == pubCh_) onConfirm(m->delivery_tag, m->multiple != 0, true);
      return;
    }
    case AMQP_BASIC_NACK_METHOD: {
      auto* m = static_cast<amqp_basic_nack_t*>(frame.payload.method.decoded);
      if (ch == pubCh_) onConfirm(m->delivery_tag, m->multiple != 0, false);
      return;
    }
    case AMQP_CONNECTION_BLOCKED_METHOD: {
      auto* m = static_cast<amqp_connection_blocked_t*>(frame.payload.method.decoded);
      // Kept for checkStall, which puts off the next dial by kRedialMax when the broker had said
      // that it blocks.
      blocked_ = text(m->reason);
      logger::Warnf("rabbitmq 服务端阻塞了连接: {}", *blocked_);
      return;
    }
    case AMQP_CONNECTION_UNBLOCKED_METHOD:
      if (blocked_) logger::Infof("rabbitmq 服务端解除了连接阻塞");
      blocked_.reset();
      return;
    case AMQP_CONNECTION_CLOSE_METHOD: {
      auto* m = static_cast<amqp_connection_close_t*>(frame.payload.method.decoded);
      // Copied first, since lost destroys the connection and with it the memory `m` points into.
      std::string why = serverText(m->reply_code, m->reply_text);
      amqp_connection_close_ok_t ok{};
      amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
      lost(why);
      return;
    }
    case AMQP_CHANNEL_CLOSE_METHOD: {
      auto* m = static_cast<amqp_channel_close_t*>(frame.payload.method.decoded);
      utils::Error why(serverText(m->reply_code, m->reply_text));
      amqp_channel_close_ok_t ok{};
      if (amqp_send_method(conn_, ch, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok) != AMQP_STATUS_OK) {
        lost("channel close");
        return;
      }
      // With the close answered, allocChannel may give the number out again.
      if (ch < channels_.size()) channels_[ch] = false;
      if (ch == pubCh_) {
        publishingClosed(why, m->reply_code);
        return;
      }
      endConsumer(ch);
      return;
    }
    case AMQP_BASIC_CANCEL_METHOD: {
      // The broker ended the consumer (its queue was deleted): its channel has no more use.
      if (endConsumer(ch)) (void)closeChannel(ch);
      return;
    }
    default:
      return;  // late replies of closed channels and the like
  }
}

// Called with mu_ held, so the task is not joined here: it is parked in finished_ for the pump or
// Close. Returns false when the channel has no consumer.
bool rabbitClient::endConsumer(uint16_t ch) {
  auto it = consumers_.find(ch);
  if (it == consumers_.end()) return false;
  it->second->End();
  finished_.push_back(it->second);
  consumers_.erase(it);
  return true;
}

// Call it without mu_: joining may wait for a handler, and a consumer that cannot be joined is
// parked under that lock.
void rabbitClient::finish(std::vector<std::shared_ptr<Consumer>> consumers) {
  for (auto& c : consumers) {
    c->End();
    if (c->Join()) continue;
    // The caller is this consumer's own task: whoever joins the finished ones takes it.
    std::lock_guard l(mu_);
    finished_.push_back(std::move(c));
  }
}

// The I/O thread. Each round works under mu_ (redial, read, write, check for silence and stalls)
// and then polls without it, so that other threads can use the connection in between.
void rabbitClient::pumpLoop() {
  std::optional<Clock::time_point> closeBy;
  bool heard = false;    // the socket had bytes to read at the last poll
  bool readable = true;  // it may have: the library is asked (one call) only then
  for (;;) {
    pollfd fds[2] = {{wake_, POLLIN, 0}, {-1, POLLIN, 0}};
    int timeout = kIdlePollMs;
    int64_t hold = -1;  // microseconds a held batch may still wait
    {
      std::lock_guard l(mu_);
      bool closing, drained;
      {
        std::lock_guard q(qmu_);
        closing = closing_;
        drained = head_ == tail_;
      }
      if (closing && !closeBy) closeBy = Clock::now() + kCloseQuiesce;
      // Closing ends the loop once nothing is in flight, the connection is gone or kCloseQuiesce
      // has passed, whichever comes first.
      if (closing && (drained || !conn_ || Clock::now() >= *closeBy)) break;
      // Bytes count as a sign of life even if they don't complete a frame, so a large message
      // arriving slowly isn't taken for silence.
      if (heard && conn_) lastInbound_ = Clock::now();
      if (!conn_ && !closing && time_.Now() >= nextDial_) (void)ensureConnected();
      if (conn_ && (readable || amqp_frames_enqueued(conn_) || amqp_data_in_buffer(conn_))) drain();
      bool more = writeQueued();
      if (conn_ && Clock::now() - lastInbound_ > kSilenceLimit)
        lost(amqp_error_string2(AMQP_STATUS_HEARTBEAT_TIMEOUT));
      if (!closing) checkStall();
      flushSettled();
      if (conn_) {
        fds[1].fd = amqp_get_sockfd(conn_);
        // Asked for only when a write is waiting: an idle socket is nearly always writable and
        // would keep poll returning at once.
        if (wantWrite_) fds[1].events |= POLLOUT;
        // Frames the library already holds do not show on the socket.
        if (more || amqp_frames_enqueued(conn_) || amqp_data_in_buffer(conn_)) timeout = 0;
      } else if (!closing) {
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextDial_ - time_.Now());
        timeout = static_cast<int>(std::clamp<int64_t>(wait.count(), 0, kIdlePollMs));
      }
      // Short rounds while closing, so that the closeBy limit is noticed in time.
      if (closing) timeout = std::min(timeout, 20);
      if (holdUntil_) {
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(*holdUntil_ - Clock::now());
        hold = std::max<int64_t>(us.count(), 0);
      }
      // Tasks of ended subscriptions are joined once they have returned; a slow handler never
      // holds up the heartbeats.
      std::erase_if(finished_, [](const auto& c) { return c->exited && c->Join(); });
    }
    int n;
    // With 400 µs to hold and a timeout of 20 ms, 400 < 20000 selects ppoll with 400000 ns. The
    // timespec has no seconds part, so a hold must stay below one second.
    if (hold >= 0 && hold < int64_t(timeout) * 1000) {
      // Below a millisecond: a batch held for its confirm must not wait a whole one more.
      timespec ts{0, static_cast<long>(hold * 1000)};
      n = ::ppoll(fds, fds[1].fd >= 0 ? 2 : 1, &ts, nullptr);
    } else {
      n = ::poll(fds, fds[1].fd >= 0 ? 2 : 1, timeout);
    }
    heard = n > 0 && fds[1].fd >= 0 && (fds[1].revents & POLLIN);
    // A quiet second drains anyway: heartbeats are sent from there.
    readable = n == 0 || fds[1].fd < 0 || (fds[1].revents & (POLLIN | POLLERR | POLLHUP));
    // One read resets the eventfd, however many signals came; left unread it would end every later
    // poll at once.
    if (n > 0 && (fds[0].revents & POLLIN)) {
      uint64_t v;
      (void)!::read(wake_, &v, sizeof v);
    }
  }
  {
    std::lock_guard l(mu_);
    shutdownConnection();
  }
  {
    // Set under qmu_, which Close holds while testing it, so the notification cannot fall between
    // that test and the wait.
    std::lock_guard q(qmu_);
    pumpExited_ = true;
  }
  outcomeCv_.notify_all();
}

}  // namespace mq::rabbit
