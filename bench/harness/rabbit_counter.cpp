/*
 * Counts messages from a RabbitMQ exchange on a background thread. run calls session again and
 * again until stop_ is set; each session sets up a connection and a queue, then feeds the
 * deliveries to count. Callers see the tally and the last error under mu_, and the ready flag and
 * data count through atomics.
 */
#include "harness/rabbit_counter.h"

#include <amqp.h>
#include <amqp_framing.h>
#include <amqp_tcp_socket.h>

namespace bench {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Nothing is copied: the text must outlive the call that uses the result. The cast is needed
// because amqp_bytes_t holds a non-const pointer.
amqp_bytes_t Bytes(std::string_view s) {
  return amqp_bytes_t{s.size(), const_cast<char*>(s.data())};
}

std::string_view View(amqp_bytes_t b) {
  return std::string_view(static_cast<const char*>(b.bytes), b.len);
}

// Tells the outcome of the latest synchronous call on the connection, so it must follow that call
// directly.
bool Ok(amqp_connection_state_t c) {
  return amqp_get_rpc_reply(c).reply_type == AMQP_RESPONSE_NORMAL;
}

}  // namespace

// thread_ is declared last in the class, so every member that run uses exists before it starts.
RabbitCounter::RabbitCounter(int port, std::string exchange)
    : port_(port), exchange_(std::move(exchange)), thread_([this] { run(); }) {}

RabbitCounter::~RabbitCounter() {
  stop_ = true;
  thread_.join();
}

bool RabbitCounter::WaitReady(std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  while (!ready_ && Clock::now() < until) std::this_thread::sleep_for(5ms);
  if (ready_) return true;
  std::lock_guard l(mu_);
  // A reason left by session is more precise and is kept.
  if (why_.empty()) why_ = "the RabbitMQ counter's queue was not bound in time";
  return false;
}

std::string RabbitCounter::Why() const {
  std::lock_guard l(mu_);
  return why_;
}

void RabbitCounter::Reset() {
  std::lock_guard l(mu_);
  tally_.Reset();
  data_ = 0;
}

ArrivalCounts RabbitCounter::Take() {
  std::lock_guard l(mu_);
  return tally_.Take();
}

void RabbitCounter::run() {
  while (!stop_) {
    session();
    if (stop_) break;
    std::this_thread::sleep_for(200ms);
  }
}

void RabbitCounter::session() {
  amqp_connection_state_t c = amqp_new_connection();
  amqp_socket_t* s = amqp_tcp_socket_new(c);
  auto fail = [&](const std::string& why) {
    std::lock_guard l(mu_);
    why_ = "rabbitmq counter: " + why;
  };
  // Each step runs only if the ones before it succeeded; up carries that through the whole setup.
  bool up = s && amqp_socket_open(s, "127.0.0.1", port_) == AMQP_STATUS_OK &&
            amqp_login(c, "/", 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, "guest", "guest").reply_type ==
                AMQP_RESPONSE_NORMAL;
  up = up && amqp_channel_open(c, 1) && Ok(c);
  if (up) {
    amqp_exchange_declare(c, 1, Bytes(exchange_), amqp_cstring_bytes("topic"), 0, 1, 0, 0,
                          amqp_empty_table);
    up = Ok(c);
  }
  amqp_bytes_t queue{};
  if (up) {
    // The queue is exclusive and auto-deleted, so it doesn't outlive this connection and the next
    // session declares a new one.
    auto* q = amqp_queue_declare(c, 1, amqp_empty_bytes, 0, 0, 1, 1, amqp_empty_table);
    up = q && Ok(c);
    // The reply's memory belongs to the connection and may be reused by later calls, hence the
    // copy.
    if (up) queue = amqp_bytes_malloc_dup(q->queue);
  }
  for (const char* key : {"data.#", "logs.#"}) {
    if (!up) break;
    amqp_queue_bind(c, 1, queue, Bytes(exchange_), amqp_cstring_bytes(key), amqp_empty_table);
    up = Ok(c);
  }
  if (up) {
    amqp_basic_consume(c, 1, queue, amqp_empty_bytes, 0, /*no_ack=*/1, 0, amqp_empty_table);
    up = Ok(c);
  }
  if (!up) {
    fail("cannot consume from the exchange");
  } else {
    // exchange returns the old value: false for the first session, true for later ones, which
    // count as reconnects. ready_ stays true after a loss.
    if (ready_.exchange(true)) ++reconnects_;
    while (!stop_) {
      // Without this, the memory of decoded frames would pile up over a long run.
      amqp_maybe_release_buffers(c);
      amqp_envelope_t env;
      // Waits at most 100 ms, so that stop_ is noticed on a quiet bus.
      timeval tv{0, 100000};
      amqp_rpc_reply_t r = amqp_consume_message(c, &env, &tv, 0);
      if (r.reply_type == AMQP_RESPONSE_NORMAL) {
        count(View(env.routing_key), View(env.message.body));
        amqp_destroy_envelope(&env);
        continue;
      }
      // A time-out only means that nothing came; other failures end the session and run dials
      // again.
      if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && r.library_error == AMQP_STATUS_TIMEOUT)
        continue;
      fail("connection lost");
      break;
    }
  }
  // Still zero-initialised if the declaration failed, and freeing that does nothing.
  amqp_bytes_free(queue);
  if (up && stop_) amqp_connection_close(c, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(c);
}

void RabbitCounter::count(std::string_view routingKey, std::string_view body) {
  const bool isData = routingKey.starts_with("data.");
  std::lock_guard l(mu_);
  tally_.Add(isData, routingKey, body);
  if (isData) ++data_;
}

}  // namespace bench
