// The publishing side of the RabbitMQ client: a bounded queue of publications that callers fill
// and the pump empties onto one long-lived channel in confirm mode, many publications in flight.
//
// A publication is taken into the queue (copied into a reused slot) and settled exactly once:
// confirmed by a basic.ack, refused by a basic.nack, failed with the broker's reason when the
// broker closes the publishing channel, with the loss when the connection goes, or with
// "rabbitmq客户端已关闭" at shutdown. Settling releases the loop's flow count (publications made on
// the loop), answers the waiting caller (off the loop) or logs the failure (when nobody waits).
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include "bus/rabbit_frames.h"
#include "bus/rabbit_internal.h"
#include "bus/topic.h"
#include "logger/logger.h"
#include "mqtt/loop.h"

namespace mq::rabbit {

Slot& rabbitClient::slot(uint64_t index) {
  return chunkOf_[(index / kSlotChunk) % chunkOf_.size()][index % kSlotChunk];
}

utils::Result<std::shared_ptr<Waiter>> rabbitClient::enqueue(const std::string* exchange,
                                                             std::span<const std::string> topic,
                                                             std::string_view payload, bool onLoop,
                                                             uint64_t spool) {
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
    // Both travel as short strings; the library refused longer ones with this text.
    if (exchange->size() > kShortStrMax || bytes - payload.size() > kShortStrMax + 1)
      return utils::Fail(amqp_error_string2(AMQP_STATUS_BAD_AMQP_DATA));
    size_t queued = static_cast<size_t>(tail_ - head_);
    if (queued >= maxQueued_ || queuedBytes_ + bytes > maxQueuedBytes_) {
      refused_.fetch_add(1, std::memory_order_relaxed);
      return utils::Fail(
          fmt::format("rabbitmq 发布队列已满: {} 条消息 {} 字节未确认 (上限 {} 条 {} 字节), 丢弃",
                      queued, queuedBytes_, maxQueued_, maxQueuedBytes_));
    }
    if (tail_ % kSlotChunk == 0) {
      Slot* chunk;
      if (!freeChunks_.empty()) {
        chunk = freeChunks_.back();
        freeChunks_.pop_back();
      } else {
        chunks_.push_back(std::make_unique<Slot[]>(kSlotChunk));
        chunk = chunks_.back().get();
      }
      chunkOf_[(tail_ / kSlotChunk) % chunkOf_.size()] = chunk;
    }
    Slot& s = slot(tail_);
    s.exchange.assign(*exchange);
    joinTo(s.key, topic, '.');
    s.body.assign(payload);
    s.bytes = bytes;
    s.counted = onLoop;
    s.settled = false;
    s.spool = spool;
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

namespace {

// Bytes the socket takes now without making the writer wait: its send buffer less what is still
// in it. The buffer size the kernel reports counts its own bookkeeping too: half of it is data.
size_t socketRoom(int fd) {
  int queued = 0, size = 0;
  socklen_t len = sizeof size;
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0 ||
      ::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &len) != 0)
    return 0;
  return size / 2 > queued ? static_cast<size_t>(size / 2 - queued) : 0;
}

bool pollWritable(int fd) {
  pollfd p{fd, POLLOUT, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) && !(p.revents & (POLLERR | POLLHUP));
}

// Writes all of `out`; a socket that takes nothing for kRpcLimit counts as dead. Null when done,
// else why not.
const char* writeAll(int fd, std::string_view out) {
  const auto deadline = Clock::now() + kRpcLimit;
  while (!out.empty()) {
    ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      out.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return amqp_error_string2(AMQP_STATUS_TIMEOUT);
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR)
        return amqp_error_string2(AMQP_STATUS_SOCKET_ERROR);
      continue;
    }
    return amqp_error_string2(AMQP_STATUS_SOCKET_ERROR);
  }
  return nullptr;
}

// Over TLS the bytes must go through rabbitmq-c's TLS socket, which takes frames, not bytes: the
// batch is sent publication by publication with the library's own publish. The encoded batch
// still sizes it to what the socket takes, with room for each TLS record's own bytes (one
// record per frame), so the pump does not wait on a full socket here either.
constexpr size_t kTlsRecordOverhead = 64;

const char* publishEach(amqp_connection_state_t conn, uint16_t channel,
                        const std::function<const Slot&(uint64_t)>& slotAt, uint64_t from,
                        uint64_t to) {
  amqp_basic_properties_t props{};
  props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
  props.content_type = amqp_cstring_bytes("text/plain");
  props.delivery_mode = 1;  // transient
  for (uint64_t i = from; i < to; ++i) {
    const Slot& s = slotAt(i);
    int st = amqp_basic_publish(conn, channel, bytes(s.exchange), bytes(s.key), 0, 0, &props,
                                bytes(s.body));
    if (st != AMQP_STATUS_OK) return amqp_error_string2(st);
  }
  return nullptr;
}

}  // namespace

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
  holdUntil_.reset();
  if (!conn_) return false;
  uint64_t end, head;
  {
    std::lock_guard q(qmu_);
    end = tail_;
    head = head_;
  }
  if (sent_ >= end) {
    holdSince_.reset();
    return false;
  }
  // A small batch waits while the last one is unconfirmed, as long as kHoldLimit: publications
  // made meanwhile join it, and the confirm paces the writes. Every call and every segment costs
  // both sides far more than its bytes, and the broker's confirms come in one round trip.
  if (sent_ > head && end - sent_ < kHoldCount && pubCh_ != 0) {
    const auto now = Clock::now();
    if (!holdSince_) holdSince_ = now;
    if (now - *holdSince_ < kHoldLimit) {
      holdUntil_ = *holdSince_ + kHoldLimit;
      // Callers need not wake the pump for what joins the batch: the confirm or the limit will.
      wakePending_.store(true, std::memory_order_release);
      return false;
    }
  }
  holdSince_.reset();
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
  // One write per batch, sized to what the socket takes at once: a broker that stops reading
  // leaves the publications queued here instead of the pump waiting on the socket.
  const int fd = amqp_get_sockfd(conn_);
  const size_t frameMax = static_cast<size_t>(std::max(amqp_get_frame_max(conn_), 0));
  // Looking at the socket costs two calls: done again only when what the last look found is used
  // up.
  size_t room = std::min(room_, kWriteBytes);
  bool looked = false;
  out_.clear();
  uint64_t next = sent_;
  const bool tls = cfg_.TLS.Enable;
  while (next < end && next - sent_ < static_cast<uint64_t>(kWriteBatch)) {
    const Slot& s = slot(next);
    size_t before = out_.size();
    appendPublish(out_, pubCh_, s.exchange, s.key, s.body, frameMax);
    // TLS: account for the records the frames travel in (what is written is not out_ then).
    if (tls) {
      size_t bodyFrames = frameMax > 0 ? s.body.size() / frameMax + 1 : 1;
      out_.append((2 + bodyFrames) * kTlsRecordOverhead, '\0');
    }
    if (out_.size() > room && !looked) {
      looked = true;
      room_ = socketRoom(fd);
      room = std::min(room_, kWriteBytes);
    }
    if (out_.size() > room) {
      if (before > 0) {
        out_.resize(before);
        break;
      }
      // Not even one fits: one goes once the socket says it has room, else the pump waits.
      if (!pollWritable(fd)) {
        wantWrite_ = true;
        return false;
      }
    }
    ++next;
  }
  const char* err =
      tls ? publishEach(
                conn_, pubCh_, [this](uint64_t i) -> const Slot& { return slot(i); }, sent_, next)
          : writeAll(fd, out_);
  sent_ = next;
  room_ -= std::min(room_, out_.size());
  if (out_.capacity() > 4 * kWriteBytes) std::string().swap(out_);
  if (err) {
    lost(err);
    return false;
  }
  return sent_ < end;
}

void rabbitClient::onConfirm(uint64_t tag, bool multiple, bool ack) {
  if (pubCh_ == 0 || sent_ == chanBase_) return;
  // Tag 0 with "multiple" covers everything written on the channel so far.
  uint64_t last = tag == 0 ? sent_ - 1 : chanBase_ + tag - 1;
  if (last >= sent_ || (tag == 0 && !multiple)) return;
  lastTaken_ = time_.Now();
  if (stalledSince_) {
    logger::Infof("rabbitmq 总线停滞结束: 停滞 {} 后服务端又确认了发布",
                  utils::FormatDuration(std::chrono::duration_cast<std::chrono::milliseconds>(
                      lastTaken_ - *stalledSince_)));
    stalledSince_.reset();
  }
  if (ack) {
    settleRange(multiple ? 0 : last, last + 1, nullptr);
    return;
  }
  // The broker refused these messages: the spool counts it against them (bus/spooled.h).
  utils::Error nack("rabbitmq 服务端拒绝了消息 (basic.nack)");
  settleRange(multiple ? 0 : last, last + 1, &nack, Fault::Record);
}

void rabbitClient::publishingClosed(const utils::Error& why, uint16_t code) {
  pubCh_ = 0;
  wantWrite_ = false;
  // The broker drops whatever reached the channel after it closed it: everything written and not
  // yet confirmed fails with its reason. Queued publications go on the next channel. A close for
  // a message's sake (403 ACCESS_REFUSED or 404 NOT_FOUND: its exchange; 406 PRECONDITION_FAILED:
  // above max_message_size) counts against each of those messages: the spool sends them again
  // one at a time, so only the guilty one is refused again.
  const bool record = code == 403 || code == 404 || code == 406;
  settleRange(0, sent_, &why, record ? Fault::Record : Fault::Bus);
}

void rabbitClient::settleRange(uint64_t from, uint64_t to, const utils::Error* err, Fault fault) {
  std::lock_guard q(qmu_);
  for (uint64_t i = std::max(from, head_); i < to && i < tail_; ++i) settleOne(i, err, fault);
  advanceHead();
}

void rabbitClient::failAll(const utils::Error& written, const utils::Error& queued) {
  uint64_t end;
  {
    std::lock_guard q(qmu_);
    end = tail_;
  }
  keeping_ = sink_.load(std::memory_order_acquire) != nullptr;
  settleRange(0, sent_, &written);
  settleRange(sent_, end, &queued);
  keeping_ = false;
  sent_ = std::max(sent_, end);
  flushSettled();
}

void rabbitClient::settleOne(uint64_t index, const utils::Error* err, Fault fault) {
  Slot& s = slot(index);
  if (s.settled) return;
  s.settled = true;
  if (err && keeping_ && !s.spool && !s.waiter) {
    // Live, and lost with the connection: the spool sends it later.
    if (s.counted) {
      ++settled_.messages;
      settled_.bytes += s.bytes;
    }
    settled_.kept.push_back({std::move(s.exchange), std::move(s.key), std::move(s.body)});
    return;
  }
  if (counters_) (err ? counters_->failed : counters_->sent)->Inc();
  if (s.counted) {
    ++settled_.messages;
    settled_.bytes += s.bytes;
  }
  if (s.spool) {
    // Not dropped when it fails: the spool reads it again.
    const bool record = err && fault == Fault::Record;
    settled_.spooled.push_back({s.spool - 1, err == nullptr, fault, record ? err->Text() : ""});
  } else if (s.waiter) {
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
    // A chunk left behind whole is the first one reused (its texts' capacity still warm).
    if (head_ % kSlotChunk == 0)
      freeChunks_.push_back(chunkOf_[((head_ - 1) / kSlotChunk) % chunkOf_.size()]);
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
  if (DeliverySink* sink = sink_.load(std::memory_order_acquire)) {
    for (const auto& o : settled_.spooled) {
      if (o.ok) {
        sink->Delivered(o.seq);
      } else {
        sink->Undelivered(o.seq, o.fault, o.why);
      }
    }
  }
  settled_.spooled.clear();
  if (!settled_.kept.empty()) {
    if (DeliverySink* sink = sink_.load(std::memory_order_acquire)) {
      for (const auto& [exchange, key, body] : settled_.kept)
        sink->Keep(exchange, std::span(&key, 1), body);  // the key is the joined topic
    }
    settled_.kept.clear();
  }
}

bool rabbitClient::Online() {
  std::lock_guard q(qmu_);
  return up_ && !closing_;
}

utils::Result<std::string> rabbitClient::Route(const utils::Context& ctx) {
  const std::string* exchange = name(ctx, "exchange", cfg_.Exchange);
  if (!exchange) return utils::Fail("context exchange not found");
  return *exchange;
}

utils::Result<bool> rabbitClient::Forward(std::string_view route,
                                          std::span<const std::string> topic,
                                          std::string_view payload, uint64_t seq) {
  const std::string exchange(route);
  auto taken = enqueue(&exchange, topic, payload, true, seq + 1);
  if (taken) return true;
  // Down or full: later. Anything else is the record's own fault.
  std::lock_guard q(qmu_);
  if (!up_ || closing_ || size_t(tail_ - head_) >= maxQueued_ / 2) return false;
  return std::unexpected(taken.error());
}

}  // namespace mq::rabbit
