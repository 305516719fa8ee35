// The publishing side of the RabbitMQ client: a bounded queue of publications that callers fill
// and the pump empties onto one long-lived channel in confirm mode, many publications in flight.
//
// A publication is taken into the queue (copied into a reused slot) and settled exactly once:
// confirmed by a basic.ack, refused by a basic.nack, failed with the broker's reason when the
// broker closes the publishing channel, with the loss when the connection goes, or with
// "rabbitmq客户端已关闭" at shutdown. Settling releases the loop's flow count (publications made on
// the loop), answers the waiting caller (off the loop) or logs the failure (when nobody waits).
#include <poll.h>

#include <algorithm>

#include "bus/rabbit_internal.h"
#include "bus/topic.h"
#include "logger/logger.h"
#include "mqtt/loop.h"

namespace mq::rabbit {

Slot& rabbitClient::slot(uint64_t index) {
  size_t i = static_cast<size_t>(index % maxQueued_);
  return chunks_[i / kSlotChunk][i % kSlotChunk];
}

utils::Result<std::shared_ptr<Waiter>> rabbitClient::enqueue(const std::string* exchange,
                                                             const std::vector<std::string>& topic,
                                                             std::string_view payload,
                                                             bool onLoop) {
  std::shared_ptr<Waiter> w;
  size_t bytes = payload.size() + topic.size();
  for (const auto& p : topic) bytes += p.size();
  {
    std::lock_guard q(qmu_);
    if (closing_) return utils::Fail("rabbitmq客户端已关闭");
    if (!up_) {
      refused_.fetch_add(1, std::memory_order_relaxed);
      return utils::Fail(downText_);
    }
    if (!exchange) return utils::Fail("context exchange not found");
    size_t queued = static_cast<size_t>(tail_ - head_);
    if (queued >= maxQueued_ || queuedBytes_ + bytes > maxQueuedBytes_) {
      refused_.fetch_add(1, std::memory_order_relaxed);
      return utils::Fail(
          fmt::format("rabbitmq 发布队列已满: {} 条消息 {} 字节未确认 (上限 {} 条 {} 字节), 丢弃",
                      queued, queuedBytes_, maxQueued_, maxQueuedBytes_));
    }
    size_t i = static_cast<size_t>(tail_ % maxQueued_);
    auto& chunk = chunks_[i / kSlotChunk];
    if (!chunk) chunk = std::make_unique<Slot[]>(kSlotChunk);
    Slot& s = chunk[i % kSlotChunk];
    s.exchange.assign(*exchange);
    joinTo(s.key, topic, '.');
    s.body.assign(payload);
    s.bytes = bytes;
    s.counted = onLoop;
    s.settled = false;
    if (!onLoop) {
      w = std::make_shared<Waiter>();
      s.waiter = w;
    }
    ++tail_;
    queuedBytes_ += bytes;
  }
  // Counted after the slot is visible to the pump: a release it makes at once is posted to the
  // loop and lands after this task.
  if (onLoop) loop_->flow().Add(bytes);
  // One wake per batch: the pump clears the flag before it looks at the queue again.
  if (!wakePending_.exchange(true, std::memory_order_acq_rel)) signalPump();
  return w;
}

utils::Result<void> rabbitClient::await(const utils::Context& ctx,
                                        const std::shared_ptr<Waiter>& w) {
  std::unique_lock q(qmu_);
  auto pred = [&] { return w->done; };
  std::stop_token stop = ctx.StopToken();
  auto deadline = ctx.Deadline();
  bool done =
      deadline ? outcomeCv_.wait_until(q, stop, *deadline, pred) : outcomeCv_.wait(q, stop, pred);
  if (!done) {
    // The publication stays queued; a failure of it is logged, as nobody hears it any more.
    w->abandoned = true;
    auto e = ctx.Err();
    return utils::Fail(e ? *e : utils::Error("context canceled"));
  }
  if (w->err) return utils::Fail(*w->err);
  return {};
}

bool rabbitClient::writable() const {
  // A publication is written whole once begun (the library waits for the socket as long as it
  // takes), so the pump starts one only while the socket has room: a broker that stops reading
  // leaves the publications queued instead of the pump stuck.
  pollfd p{amqp_get_sockfd(conn_), POLLOUT, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) && !(p.revents & (POLLERR | POLLHUP));
}

utils::Result<void> rabbitClient::openPublishing() {
  auto ch = openChannel();
  if (!ch) return std::unexpected(ch.error());
  amqp_confirm_select(conn_, *ch);
  if (auto r = checkReply(*ch); !r) {
    if (conn_ && channels_[*ch]) (void)closeChannel(*ch);
    return r;
  }
  pubCh_ = *ch;
  chanBase_ = sent_;
  return {};
}

bool rabbitClient::writeQueued() {
  wakePending_.store(false, std::memory_order_release);
  wantWrite_ = false;
  if (!conn_) return false;
  uint64_t end;
  {
    std::lock_guard q(qmu_);
    end = tail_;
  }
  if (sent_ >= end) return false;
  if (pubCh_ == 0) {
    auto r = openPublishing();
    if (!r) {
      // A lost connection has failed everything already; a refused channel fails what waits.
      if (conn_) {
        settleRange(sent_, end, &r.error());
        sent_ = end;
      }
      return false;
    }
  }
  amqp_basic_properties_t props{};
  props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
  props.content_type = amqp_cstring_bytes("text/plain");
  props.delivery_mode = 1;  // transient
  for (int n = 0; sent_ < end && n < kWriteBatch; ++n) {
    if (!writable()) {
      wantWrite_ = true;
      return false;
    }
    Slot& s = slot(sent_);
    int st = amqp_basic_publish(conn_, pubCh_, bytes(s.exchange), bytes(s.key), /*mandatory=*/0,
                                /*immediate=*/0, &props, bytes(s.body));
    ++sent_;
    if (st != AMQP_STATUS_OK) {
      lost(amqp_error_string2(st));
      return false;
    }
  }
  return sent_ < end;
}

void rabbitClient::onConfirm(uint64_t tag, bool multiple, bool ack) {
  if (pubCh_ == 0 || sent_ == chanBase_) return;
  // Tag 0 with "multiple" covers everything written on the channel so far.
  uint64_t last = tag == 0 ? sent_ - 1 : chanBase_ + tag - 1;
  if (last >= sent_ || (tag == 0 && !multiple)) return;
  if (ack) {
    settleRange(multiple ? 0 : last, last + 1, nullptr);
    return;
  }
  utils::Error nack("rabbitmq 服务端拒绝了消息 (basic.nack)");
  settleRange(multiple ? 0 : last, last + 1, &nack);
}

void rabbitClient::publishingClosed(const utils::Error& why) {
  pubCh_ = 0;
  wantWrite_ = false;
  // The broker drops whatever reached the channel after it closed it: everything written and not
  // yet confirmed fails with its reason. Queued publications go on the next channel.
  settleRange(0, sent_, &why);
}

void rabbitClient::settleRange(uint64_t from, uint64_t to, const utils::Error* err) {
  std::lock_guard q(qmu_);
  for (uint64_t i = std::max(from, head_); i < to && i < tail_; ++i) settleOne(i, err);
  advanceHead();
}

void rabbitClient::failAll(const utils::Error& written, const utils::Error& queued) {
  uint64_t end;
  {
    std::lock_guard q(qmu_);
    end = tail_;
  }
  settleRange(0, sent_, &written);
  settleRange(sent_, end, &queued);
  sent_ = std::max(sent_, end);
  flushSettled();
}

void rabbitClient::settleOne(uint64_t index, const utils::Error* err) {
  Slot& s = slot(index);
  if (s.settled) return;
  s.settled = true;
  if (s.counted) {
    ++settled_.messages;
    settled_.bytes += s.bytes;
  }
  if (s.waiter) {
    s.waiter->done = true;
    if (err) {
      s.waiter->err = *err;
      if (s.waiter->abandoned) settled_.failures.emplace_back(s.key, err->Text());
    }
    settled_.notify = true;
    s.waiter.reset();
  } else if (err) {
    settled_.failures.emplace_back(s.key, err->Text());
  }
}

void rabbitClient::advanceHead() {
  constexpr size_t kKeepCapacity = 64 * 1024;  // a rare large body does not stay resident
  while (head_ < tail_) {
    Slot& s = slot(head_);
    if (!s.settled) break;
    queuedBytes_ -= s.bytes;
    if (s.body.capacity() > kKeepCapacity) std::string().swap(s.body);
    ++head_;
  }
}

void rabbitClient::flushSettled() {
  if (settled_.messages > 0 || settled_.bytes > 0) {
    if (loop_) loop_->ReleaseFlow(settled_.messages, settled_.bytes);
    settled_.messages = 0;
    settled_.bytes = 0;
  }
  if (settled_.notify) {
    settled_.notify = false;
    outcomeCv_.notify_all();
  }
  for (const auto& [key, why] : settled_.failures)
    logger::Errorf("rabbitmq 发布失败, 丢弃: routingKey:{}, {}", key, why);
  settled_.failures.clear();
}

}  // namespace mq::rabbit
