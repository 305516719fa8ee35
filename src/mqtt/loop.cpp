#include "mqtt/loop.h"

#include <arpa/inet.h>
#include <mosquitto.h>
#include <netdb.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>

#include "logger/logger.h"

namespace mqtt {

namespace {

using namespace std::chrono_literals;

constexpr int kMaxEvents = 256;
// Host lookups that may run at once (each blocks its thread in getaddrinfo).
constexpr size_t kResolvers = 3;
constexpr auto kTick = 1s;

// Every connection holds three descriptors (its socket and the library's wake-up pair): a
// thousand sessions need more than the usual soft limit of 1024.
void raiseFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

void libraryInit() {
  static const bool done = [] {
    mosquitto_lib_init();
    raiseFileLimit();
    return true;
  }();
  (void)done;
}

bool isNumeric(const std::string& host) {
  in6_addr a6{};
  in_addr a4{};
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

utils::Result<std::string> lookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0) {
    return utils::Fail(fmt::format("lookup {}: {}", host, gai_strerror(rc)));
  }
  std::string out;
  // IPv4 first: brokers on dual-stack names usually listen there.
  for (int family : {AF_INET, AF_INET6}) {
    for (addrinfo* p = res; p && out.empty(); p = p->ai_next) {
      if (p->ai_family != family) continue;
      char buf[INET6_ADDRSTRLEN] = {};
      const void* a =
          family == AF_INET
              ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr)
              : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr);
      if (inet_ntop(family, a, buf, sizeof buf)) out = buf;
    }
  }
  freeaddrinfo(res);
  if (out.empty()) return utils::Fail(fmt::format("lookup {}: no address", host));
  return out;
}

}  // namespace

Loop::Loop() : Loop(Options{}) {}

Loop::Loop(Options opts)
    : opts_(opts), time_(opts.time ? opts.time : &utils::RealTime()), flow_(opts.flow) {
  libraryInit();
  epfd_ = epoll_create1(EPOLL_CLOEXEC);
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = wakeFd_;
  epoll_ctl(epfd_, EPOLL_CTL_ADD, wakeFd_, &ev);
  flow_.OnChange([this](bool paused) {
    // A copy: a watcher may leave the list while it is told.
    std::vector<Watcher*> gated = gated_;
    for (Watcher* w : gated) w->OnFlow(paused);
  });
  nextTick_ = std::chrono::steady_clock::now() + kTick;
  thread_ = std::thread([this] { run(); });
}

Loop::~Loop() {
  Stop();
  close(wakeFd_);
  close(epfd_);
}

void Loop::Stop() {
  {
    std::lock_guard lk(postMu_);
    if (stopping_ && !thread_.joinable()) return;
    stopping_ = true;
  }
  wake();
  if (thread_.joinable()) thread_.join();
  std::vector<std::thread> resolvers;
  {
    std::lock_guard lk(resolveMu_);
    resolveStop_ = true;
    resolvers.swap(resolvers_);
  }
  resolveCv_.notify_all();
  for (auto& t : resolvers) t.join();
}

void Loop::wake() {
  uint64_t one = 1;
  // A full counter still wakes the loop: the write can only fail when a wake is pending.
  [[maybe_unused]] ssize_t n = write(wakeFd_, &one, sizeof one);
}

void Loop::Post(std::function<void()> fn) {
  bool first;
  {
    std::lock_guard lk(postMu_);
    if (stopping_) return;
    first = posts_.empty();
    posts_.push_back(std::move(fn));
  }
  if (first) wake();
}

void Loop::ReleaseFlow(size_t messages, size_t bytes) {
  if (InLoop()) {
    flow_.Done(messages, bytes);
    return;
  }
  releaseBytes_.fetch_add(bytes, std::memory_order_relaxed);
  releaseMessages_.fetch_add(messages, std::memory_order_release);
  if (releasePosted_.exchange(true, std::memory_order_acq_rel)) return;
  Post([this] {
    // Cleared first: a release that comes in while this runs posts again.
    releasePosted_.store(false, std::memory_order_release);
    size_t m = releaseMessages_.exchange(0, std::memory_order_acquire);
    size_t b = releaseBytes_.exchange(0, std::memory_order_relaxed);
    if (m || b) flow_.Done(m, b);
  });
}

void Loop::Call(const std::function<void()>& fn) {
  if (InLoop()) {
    fn();
    return;
  }
  // The task owns the promise: a task dropped by a stopping loop breaks it, which ends the wait.
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  Post([&fn, done = std::move(done)] {
    fn();
    done->set_value();
  });
  fut.wait();
}

std::unique_ptr<Alarm> Loop::After(std::chrono::milliseconds d, std::function<void()> fn) {
  auto live = std::make_shared<bool>(true);
  auto timer = time_->After(d, [this, live, fn = std::move(fn)]() mutable {
    Post([live = std::move(live), fn = std::move(fn)] {
      if (*live) fn();
    });
  });
  return std::make_unique<Alarm>(std::move(live), std::move(timer));
}

void Loop::Resolve(const std::string& host, std::weak_ptr<void> token,
                   std::function<void(utils::Result<std::string>)> done) {
  if (isNumeric(host)) {
    Post([host, token = std::move(token), done = std::move(done)] {
      if (!token.expired()) done(host);
    });
    return;
  }
  {
    std::lock_guard lk(resolveMu_);
    if (resolveStop_) return;
    auto [it, first] = waiting_.try_emplace(host);
    it->second.push_back(Waiter{std::move(token), std::move(done)});
    // A lookup of this name already queued or running answers this waiter too.
    if (!first) return;
    lookups_.push_back(host);
    // Made as needed (brokers given by address never need one): while more names wait than
    // resolvers are idle, a blocked lookup would hold up the names queued behind it.
    if (lookups_.size() > resolversIdle_ && resolvers_.size() < kResolvers) {
      resolvers_.emplace_back([this] { resolveRun(); });
    }
  }
  resolveCv_.notify_one();
}

void Loop::resolveRun() {
  std::unique_lock lk(resolveMu_);
  for (;;) {
    ++resolversIdle_;
    resolveCv_.wait(lk, [&] { return resolveStop_ || !lookups_.empty(); });
    --resolversIdle_;
    if (resolveStop_) return;
    std::string host = std::move(lookups_.front());
    lookups_.pop_front();
    lk.unlock();
    auto r = opts_.lookup ? opts_.lookup(host) : lookup(host);
    lk.lock();
    auto node = waiting_.extract(host);
    if (node.empty()) continue;
    Post([r = std::move(r), waiters = std::move(node.mapped())]() {
      for (const Waiter& w : waiters) {
        if (!w.token.expired()) w.done(r);
      }
    });
  }
}

void Loop::Watch(int fd, Watcher* w, uint32_t events) {
  if (fd < 0) return;
  if (size_t(fd) >= byFd_.size()) byFd_.resize(size_t(fd) + 64, nullptr);
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = fd;
  if (epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0 && errno == EEXIST) {
    epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &ev);
  }
  byFd_[size_t(fd)] = w;
}

void Loop::Modify(int fd, Watcher* w, uint32_t events) {
  if (fd < 0 || size_t(fd) >= byFd_.size() || byFd_[size_t(fd)] != w) return;
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = fd;
  epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &ev);
}

void Loop::Unwatch(int fd, Watcher* w) {
  if (fd < 0 || size_t(fd) >= byFd_.size() || byFd_[size_t(fd)] != w) return;
  byFd_[size_t(fd)] = nullptr;
  // Fails harmlessly when the socket is already closed (the kernel dropped it from the set).
  epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
}

void Loop::AddGated(Watcher* w) { gated_.push_back(w); }
void Loop::RemoveGated(Watcher* w) { std::erase(gated_, w); }
void Loop::AddTicked(Watcher* w) {
  if (tickedAt_.emplace(w, ticked_.size()).second) ticked_.push_back(w);
}
void Loop::RemoveTicked(Watcher* w) {
  if (auto it = tickedAt_.find(w); it != tickedAt_.end()) {
    const size_t at = it->second;
    tickedAt_.erase(it);
    if (ticking_) {
      ticked_[at] = nullptr;
      tickHoles_ = true;
    } else {
      Watcher* last = ticked_.back();
      ticked_[at] = last;
      if (last != w) tickedAt_[last] = at;
      ticked_.pop_back();
    }
  }
  std::erase_if(soon_, [w](const Soon& s) { return s.w == w; });
  std::erase(roundEnd_, w);
  std::replace(ending_.begin(), ending_.end(), w, static_cast<Watcher*>(nullptr));
}
void Loop::AtRoundEnd(Watcher* w) { roundEnd_.push_back(w); }

void Loop::endRound() {
  // Swapped out first: a call may ask for the next round's.
  ending_.swap(roundEnd_);
  for (Watcher* w : ending_) {
    if (w) w->OnRoundEnd();
  }
  ending_.clear();
}

void Loop::TickSoon(Watcher* w, std::chrono::milliseconds d) {
  soon_.push_back(Soon{std::chrono::steady_clock::now() + d, w});
}

void Loop::tickSoon(std::chrono::steady_clock::time_point now) {
  for (size_t i = 0; i < soon_.size();) {
    if (soon_[i].at > now) {
      ++i;
      continue;
    }
    Watcher* w = soon_[i].w;
    soon_.erase(soon_.begin() + std::ptrdiff_t(i));  // before the call, which may add one
    w->OnTick();
  }
}

void Loop::drainPosts() {
  {
    std::lock_guard lk(postMu_);
    running_.swap(posts_);
  }
  for (auto& fn : running_) {
    // A task that throws loses itself, never the loop.
    try {
      fn();
    } catch (const std::exception& e) {
      logger::Errorf("事件循环任务异常: {}", e.what());
    } catch (...) {
      logger::Errorf("事件循环任务异常: unknown exception");
    }
  }
  running_.clear();
}

void Loop::tick() {
  // Watchers added by a tick wait for the next one; those removed by it are skipped.
  ticking_ = true;
  const size_t n = ticked_.size();
  for (size_t i = 0; i < n; ++i) {
    if (Watcher* w = ticked_[i]) w->OnTick();
  }
  ticking_ = false;
  if (tickHoles_) {
    tickHoles_ = false;
    std::erase(ticked_, nullptr);
    for (size_t i = 0; i < ticked_.size(); ++i) tickedAt_[ticked_[i]] = i;
  }
}

void Loop::run() {
  loopId_.store(std::this_thread::get_id());
  epoll_event events[kMaxEvents];
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    auto wake = nextTick_;
    for (const Soon& s : soon_) wake = std::min(wake, s.at);
    int timeout = int(std::chrono::ceil<std::chrono::milliseconds>(wake - now).count());
    int n = epoll_wait(epfd_, events, kMaxEvents, std::max(timeout, 0));
    // The log lines of one round (a burst of reports) reach the log in one write, before the
    // loop waits again.
    logger::LineBatch lines;
    if (n < 0 && errno != EINTR) {
      logger::Errorf("事件循环等待失败: {}", std::strerror(errno));
      continue;
    }
    now = std::chrono::steady_clock::now();
    if (now >= nextTick_) {
      tick();
      nextTick_ = now + kTick;
    }
    if (!soon_.empty()) tickSoon(now);
    bool posted = false;
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == wakeFd_) {
        uint64_t v;
        [[maybe_unused]] ssize_t r = read(wakeFd_, &v, sizeof v);
        posted = true;
        continue;
      }
      // Looked up per event: an earlier event of this batch may have closed the connection.
      Watcher* w = size_t(fd) < byFd_.size() ? byFd_[size_t(fd)] : nullptr;
      if (!w) continue;
      try {
        w->OnReady(events[i].events);
      } catch (const std::exception& e) {
        logger::Errorf("事件循环任务异常: {}", e.what());
      } catch (...) {
        logger::Errorf("事件循环任务异常: unknown exception");
      }
    }
    if (posted) {
      {
        std::lock_guard lk(postMu_);
        if (stopping_) break;
      }
      drainPosts();
    }
    if (!roundEnd_.empty()) endRound();
    lastRound_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  }
  std::lock_guard lk(postMu_);
  posts_.clear();
}

}  // namespace mqtt
