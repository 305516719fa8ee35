// The spool's storage chosen by measurement, and its replay pacing.
//
//   spool_bench [--messages 200000] [--payload 300] [--runs 3] [--dir /var/tmp] [--no-sqlite]
//
// Storage: `messages` publications of `payload` bytes (a data point's JSON is 200-400 bytes) are
// appended in rounds of 100 (one round of the event loop), then read back oldest first and
// deleted as delivered. Each store runs `runs` times; the medians are printed, with a plain
// write() of the same bytes as the baseline of the same invocation, and the appending thread's
// own CPU time per message (write() calls included, the I/O thread's fsyncs not): the figure
// that holds on a machine shared with other work, where the rates follow its load:
//   - write()                      the floor: the bytes appended to one file, nothing else
//   - segments, sync none          this spool without fsync
//   - segments, sync interval      this spool, fsync every 100 ms (the default)
//   - segments, sync always        this spool, one fsync per round (group commit)
//   - SQLite WAL, synchronous=NORMAL    one transaction per round; fsync at checkpoints
//   - SQLite WAL, synchronous=FULL      one transaction per round, fsync per commit
// Replay: the spool in front of a bus that takes everything at once, on an event loop, paced at
// 5,000/s (the default) and 50,000/s: delivered records per second over the replay.
#include <fcntl.h>
#include <getopt.h>
#include <sqlite3.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bus/config.h"
#include "bus/spooled.h"
#include "harness/figures.h"
#include "mqtt/loop.h"
#include "spool/spool.h"
#include "utils/fdio.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Opts {
  int messages = 200000;
  int payload = 300;
  int runs = 3;
  std::string dir = "/var/tmp";
  bool sqlite = true;
};

const std::vector<std::string> kTopic = {"", "data", "p1", "table-1", "device-0001"};
constexpr int kRound = 100;

double seconds(Clock::time_point from) {
  return std::chrono::duration<double>(Clock::now() - from).count();
}

struct Figures {
  double appendPerS = 0, durablePerS = 0, readPerS = 0;
  double appendCpuNs = 0;  // the appending thread's CPU time per message
};

// CPU time of the calling thread, in ns.
double threadCpuNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e9 + double(ts.tv_nsec);
}

Figures rawWrite(const Opts& o, const std::string& dir) {
  const std::string path = dir + "/raw";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
  std::string payload(size_t(o.payload), 'x'), buf;
  auto t0 = Clock::now();
  const double c0 = threadCpuNs();
  for (int i = 0; i < o.messages; ++i) {
    for (const auto& p : kTopic) buf += p;
    buf += payload;
    if ((i + 1) % kRound == 0) {
      utils::WriteAll(fd, buf);
      buf.clear();
    }
  }
  utils::WriteAll(fd, buf);
  Figures f;
  f.appendPerS = o.messages / seconds(t0);
  f.appendCpuNs = (threadCpuNs() - c0) / o.messages;
  ::close(fd);
  return f;
}

Figures segments(const Opts& o, const std::string& dir, spool::Sync sync) {
  spool::Options so;
  so.dir = dir + "/spool";
  so.sync = sync;
  so.maxBytes = uint64_t(4) << 30;
  auto s = std::move(*spool::Spool::Open(so));
  std::string payload(size_t(o.payload), 'x');
  Figures f;
  auto t0 = Clock::now();
  const double c0 = threadCpuNs();
  for (int i = 0; i < o.messages; ++i) {
    if (!s->Append(kTopic, payload)) std::abort();
    if ((i + 1) % kRound == 0) s->Flush();
  }
  s->Flush();
  f.appendPerS = o.messages / seconds(t0);
  f.appendCpuNs = (threadCpuNs() - c0) / o.messages;
  if (sync != spool::Sync::None) {
    // Until the last record is fsynced.
    while (s->DurableSeq() < uint64_t(o.messages)) std::this_thread::sleep_for(100us);
    f.durablePerS = o.messages / seconds(t0);
  }
  auto t1 = Clock::now();
  spool::Record r;
  int n = 0;
  while (n < o.messages) {
    if (!s->Next(r)) continue;  // the read-ahead thread is behind: spin
    s->Ack(r.seq);
    ++n;
  }
  f.readPerS = o.messages / seconds(t1);
  s->Close();
  return f;
}

void exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite: %s: %s\n", sql, err);
    std::abort();
  }
}

Figures sqlite(const Opts& o, const std::string& dir, bool full) {
  sqlite3* db = nullptr;
  sqlite3_open((dir + "/spool.db").c_str(), &db);
  exec(db, "PRAGMA journal_mode=WAL");
  exec(db, full ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL");
  exec(db, "CREATE TABLE spool (seq INTEGER PRIMARY KEY, topic TEXT, payload BLOB)");
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO spool (seq, topic, payload) VALUES (?, ?, ?)", -1, &ins,
                     nullptr);
  std::string payload(size_t(o.payload), 'x');
  std::string topic;
  for (const auto& p : kTopic) topic += p + "/";
  Figures f;
  auto t0 = Clock::now();
  const double c0 = threadCpuNs();
  for (int i = 0; i < o.messages; ++i) {
    if (i % kRound == 0) exec(db, "BEGIN");
    sqlite3_bind_int64(ins, 1, i);
    sqlite3_bind_text(ins, 2, topic.data(), int(topic.size()), SQLITE_STATIC);
    sqlite3_bind_blob(ins, 3, payload.data(), int(payload.size()), SQLITE_STATIC);
    if (sqlite3_step(ins) != SQLITE_DONE) std::abort();
    sqlite3_reset(ins);
    if ((i + 1) % kRound == 0) exec(db, "COMMIT");
  }
  if (o.messages % kRound) exec(db, "COMMIT");
  f.appendPerS = o.messages / seconds(t0);
  f.appendCpuNs = (threadCpuNs() - c0) / o.messages;
  if (full) f.durablePerS = f.appendPerS;  // every commit is fsynced
  // Read oldest first in pages, delete what was "delivered" per page.
  sqlite3_stmt* sel = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT seq, topic, payload FROM spool WHERE seq >= ? ORDER BY seq LIMIT ?",
                     -1, &sel, nullptr);
  sqlite3_stmt* del = nullptr;
  sqlite3_prepare_v2(db, "DELETE FROM spool WHERE seq < ?", -1, &del, nullptr);
  auto t1 = Clock::now();
  int64_t next = 0;
  std::string t, p;
  while (next < o.messages) {
    sqlite3_bind_int64(sel, 1, next);
    sqlite3_bind_int(sel, 2, 1000);
    while (sqlite3_step(sel) == SQLITE_ROW) {
      next = sqlite3_column_int64(sel, 0) + 1;
      t.assign(reinterpret_cast<const char*>(sqlite3_column_text(sel, 1)));
      p.assign(static_cast<const char*>(sqlite3_column_blob(sel, 2)),
               size_t(sqlite3_column_bytes(sel, 2)));
    }
    sqlite3_reset(sel);
    exec(db, "BEGIN");
    sqlite3_bind_int64(del, 1, next);
    sqlite3_step(del);
    sqlite3_reset(del);
    exec(db, "COMMIT");
  }
  f.readPerS = o.messages / seconds(t1);
  sqlite3_finalize(ins);
  sqlite3_finalize(sel);
  sqlite3_finalize(del);
  sqlite3_close(db);
  return f;
}

// A bus that is always connected and delivers whatever it is handed at once.
class InstantBus final : public mq::MQ, public mq::Outlet {
 public:
  void Callback(std::shared_ptr<mq::Callback>) override {}
  utils::Result<void> Consume(const utils::Context&, const std::vector<std::string>&, int,
                              mq::Handler) override {
    return {};
  }
  utils::Result<void> Publish(const utils::Context&, const std::vector<std::string>&,
                              std::string_view) override {
    return {};
  }
  utils::Result<void> UnSubscription(const utils::Context&,
                                     const std::vector<std::string>&) override {
    return {};
  }
  void Attach(mq::DeliverySink* sink) override { sink_ = sink; }
  bool Online() override { return online; }
  utils::Result<bool> Forward(std::string_view, std::span<const std::string>, std::string_view,
                              uint64_t seq) override {
    sink_->Delivered(seq);
    return true;
  }
  bool online = true;

 private:
  mq::DeliverySink* sink_ = nullptr;
};

// Records spooled by a process whose bus was away, replayed by the next one at `rate`: the
// delivered records per second, measured between 10% and 90% of the backlog.
double replay(const Opts& o, const std::string& dir, int64_t rate, int backlog) {
  const std::string sdir = dir + "/replay";
  {
    spool::Options so;
    so.dir = sdir;
    auto s = std::move(*spool::Spool::Open(so));
    std::string payload(size_t(o.payload), 'x');
    for (int i = 0; i < backlog; ++i) (void)s->Append(kTopic, payload);
    s->Close();
  }
  mqtt::Loop loop;
  auto bus = std::make_shared<InstantBus>();
  mq::SpoolConfig cfg{.Dir = sdir, .ReplayRate = rate};
  spool::Options so;
  so.dir = sdir;
  auto [client, close] = mq::WithSpool(bus, nullptr, std::move(*spool::Spool::Open(so)), cfg, loop);
  Clock::time_point t10{}, t90{};
  for (;;) {
    auto st = *mq::SpoolStatsOf(*client);
    if (t10 == Clock::time_point{} && st.delivered >= uint64_t(backlog / 10)) t10 = Clock::now();
    if (st.delivered >= uint64_t(backlog * 9 / 10)) {
      t90 = Clock::now();
      break;
    }
    std::this_thread::sleep_for(1ms);
  }
  close();
  std::filesystem::remove_all(sdir);
  return (backlog * 0.8) / std::chrono::duration<double>(t90 - t10).count();
}

}  // namespace

int main(int argc, char** argv) {
  Opts o;
  static option longOpts[] = {
      {"messages", required_argument, nullptr, 'm'}, {"payload", required_argument, nullptr, 'p'},
      {"runs", required_argument, nullptr, 'r'},     {"dir", required_argument, nullptr, 'd'},
      {"no-sqlite", no_argument, nullptr, 'n'},      {nullptr, 0, nullptr, 0}};
  for (int c; (c = getopt_long(argc, argv, "", longOpts, nullptr)) != -1;) {
    switch (c) {
      case 'm':
        o.messages = std::stoi(optarg);
        break;
      case 'p':
        o.payload = std::stoi(optarg);
        break;
      case 'r':
        o.runs = std::stoi(optarg);
        break;
      case 'd':
        o.dir = optarg;
        break;
      case 'n':
        o.sqlite = false;
        break;
      default:
        return 2;
    }
  }
  struct Store {
    const char* name;
    std::function<Figures(const std::string&)> run;
    std::vector<double> append, durable, read, cpu;
  };
  std::vector<Store> stores = {
      {"write() (baseline)", [&](const std::string& d) { return rawWrite(o, d); }},
      {"segments, sync none",
       [&](const std::string& d) { return segments(o, d, spool::Sync::None); }},
      {"segments, sync interval",
       [&](const std::string& d) { return segments(o, d, spool::Sync::Interval); }},
      {"segments, sync always",
       [&](const std::string& d) { return segments(o, d, spool::Sync::Always); }},
  };
  if (o.sqlite) {
    stores.push_back({"SQLite WAL, synchronous=NORMAL",
                      [&](const std::string& d) { return sqlite(o, d, false); }});
    stores.push_back(
        {"SQLite WAL, synchronous=FULL", [&](const std::string& d) { return sqlite(o, d, true); }});
  }
  std::printf("%d messages of %d bytes, rounds of %d, %d runs (medians), in %s\n", o.messages,
              o.payload, kRound, o.runs, o.dir.c_str());
  for (int run = 0; run < o.runs; ++run) {
    for (auto& s : stores) {  // interleaved: a noisy moment hits every store alike
      char tmpl[4096];
      std::snprintf(tmpl, sizeof tmpl, "%s/spool-bench-XXXXXX", o.dir.c_str());
      const std::string d = ::mkdtemp(tmpl);
      Figures f = s.run(d);
      s.append.push_back(f.appendPerS);
      s.durable.push_back(f.durablePerS);
      s.read.push_back(f.readPerS);
      s.cpu.push_back(f.appendCpuNs);
      std::filesystem::remove_all(d);
    }
  }
  const double base = bench::Median(stores[0].append);
  bench::Table t({"store", "append msg/s", "vs write()", "append CPU ns/msg", "fsynced msg/s",
                  "read+delete msg/s"});
  for (auto& s : stores) {
    const double rd = bench::Median(s.read);
    const double du = bench::Median(s.durable);
    t.Row({s.name, bench::Fixed(bench::Median(s.append), 0),
           bench::Ratio(bench::Median(s.append), base), bench::Fixed(bench::Median(s.cpu), 0),
           du > 0 ? bench::Fixed(du, 0) : "-", rd > 0 ? bench::Fixed(rd, 0) : "-"});
  }
  t.Print();

  bench::Table r({"replay rate set", "delivered/s (median)", "runs"});
  for (int64_t rate : {int64_t(5000), int64_t(50000)}) {
    std::vector<double> got;
    std::string runs;
    for (int run = 0; run < o.runs; ++run) {
      char tmpl[4096];
      std::snprintf(tmpl, sizeof tmpl, "%s/spool-bench-XXXXXX", o.dir.c_str());
      const std::string d = ::mkdtemp(tmpl);
      got.push_back(replay(o, d, rate, int(rate * 3)));
      runs += (runs.empty() ? "" : " ") + bench::Fixed(got.back(), 0);
      std::filesystem::remove_all(d);
    }
    r.Row({std::to_string(rate), bench::Fixed(bench::Median(got), 0), runs});
  }
  r.Print();
}
