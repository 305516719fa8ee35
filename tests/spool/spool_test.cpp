#include "spool/spool.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/small_fs.h"
#include "utils/time_source.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SpoolTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = support::MakeTempDir("spool-test"); }
  void TearDown() override { support::RemoveAll(dir_); }

  spool::Options opts() {
    spool::Options o;
    o.dir = dir_;
    o.sync = spool::Sync::None;
    return o;
  }
  std::unique_ptr<spool::Spool> open(const spool::Options& o) {
    auto s = spool::Spool::Open(o);
    EXPECT_TRUE(s) << s.error().Text();
    return s ? std::move(*s) : nullptr;
  }
  static void append(spool::Spool& s, int from, int to) {
    for (int i = from; i < to; ++i) {
      auto r = s.Append(std::vector<std::string>{"data", "p1", "t" + std::to_string(i)},
                        "payload-" + std::to_string(i));
      ASSERT_TRUE(r) << r.error().Text();
    }
    s.Flush();
  }
  // Every record the spool hands out within the time limit, until `n` have come.
  static std::vector<spool::Record> take(spool::Spool& s, size_t n) {
    std::vector<spool::Record> out;
    support::Eventually(
        [&] {
          spool::Record r;
          while (out.size() < n && s.Next(r)) out.push_back(r);
          return out.size() >= n;
        },
        5s);
    return out;
  }
  std::vector<std::string> segments() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_))
      if (e.path().extension() == ".seg") out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string dir_;
};

TEST(Crc32cTest, KnownValues) {
  EXPECT_EQ(spool::Crc32c(0, "123456789", 9), 0xE3069283u);
  EXPECT_EQ(spool::Crc32c(0, "", 0), 0u);
  // Continued over pieces it gives the same as in one go.
  std::string big(1000, 'x');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7);
  EXPECT_EQ(spool::Crc32c(spool::Crc32c(0, big.data(), 333), big.data() + 333, 667),
            spool::Crc32c(0, big.data(), big.size()));
}

// Records come back in order with their topic parts and payload; delivered ones are forgotten
// across a restart, the rest come again.
TEST_F(SpoolTest, ReadBackAckAndRestart) {
  {
    auto s = open(opts());
    append(*s, 0, 10);
    EXPECT_EQ(s->Messages(), 10u);
    auto got = take(*s, 10);
    ASSERT_EQ(got.size(), 10u);
    for (int i = 0; i < 10; ++i) {
      EXPECT_EQ(got[i].seq, uint64_t(i));
      EXPECT_EQ(got[i].topic, (std::vector<std::string>{"data", "p1", "t" + std::to_string(i)}));
      EXPECT_EQ(got[i].payload, "payload-" + std::to_string(i));
    }
    // Out of order: the head moves only over a delivered prefix.
    s->Ack(1);
    s->Ack(0);
    s->Ack(3);
    EXPECT_EQ(s->Messages(), 8u);
    EXPECT_EQ(s->Delivered(), 3u);
    s->Close();
  }
  auto s = open(opts());
  EXPECT_EQ(s->Messages(), 8u);
  auto got = take(*s, 8);
  ASSERT_EQ(got.size(), 8u);
  EXPECT_EQ(got.front().seq, 2u);  // 3 was delivered after an undelivered one: it comes again
  EXPECT_EQ(got.back().payload, "payload-9");
  for (const auto& r : got) s->Ack(r.seq);
  EXPECT_EQ(s->Messages(), 0u);
  // New records continue the numbering.
  append(*s, 10, 11);
  auto more = take(*s, 1);
  ASSERT_EQ(more.size(), 1u);
  EXPECT_EQ(more[0].seq, 10u);
}

// Whichever way a record fails, only that record comes again: those delivered or still in flight
// behind it do not. One the bus refuses for its own sake comes back with its count, and after
// maxAttempts refusals it goes to dead/ instead (one error line) and the replay is done.
TEST_F(SpoolTest, OnlyTheFailedRecordComesAgainAndARefusedOneEndsInDead) {
  support::LogCapture logs;
  auto o = opts();
  o.maxAttempts = 2;
  auto s = open(o);
  append(*s, 0, 6);
  auto got = take(*s, 6);
  ASSERT_EQ(got.size(), 6u);
  s->Ack(0);
  s->Ack(2);
  s->Fail(1);  // the bus was away: sent again, as often as it takes
  auto again = take(*s, 1);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].seq, 1u);
  EXPECT_EQ(again[0].attempts, 0u);
  s->Reject(3, "发送消息错误:Broker: Message size too large");
  again = take(*s, 1);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].seq, 3u);
  EXPECT_EQ(again[0].attempts, 1u);
  spool::Record extra;
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(s->Next(extra)) << extra.seq;  // 4 and 5 are still in flight
  s->Reject(3, "发送消息错误:Broker: Message size too large");
  ASSERT_TRUE(support::Eventually([&] {
    EXPECT_FALSE(s->Next(extra)) << extra.seq;  // buried when read again, never handed out
    return s->Dead() == 1;
  }));
  EXPECT_EQ(logs.Count({"移入死信", "seq=3", "topic=data/p1/t3", "Message size too large"}), 1)
      << logs.Dump();
  for (uint64_t seq : {1, 4, 5}) s->Ack(seq);
  EXPECT_EQ(s->Messages(), 0u);
  EXPECT_EQ(s->Delivered(), 5u);
  // dead/ holds it in the spool's own format.
  std::vector<std::string> dead;
  for (const auto& e : fs::directory_iterator(dir_ + "/dead")) dead.push_back(e.path());
  ASSERT_EQ(dead.size(), 1u);
  std::ifstream in(dead[0], std::ios::binary);
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  spool::SegmentReader reader(data, data.size());
  spool::Record r;
  ASSERT_TRUE(reader.Next(&r));
  EXPECT_EQ(r.seq, 3u);
  EXPECT_EQ(r.payload, "payload-3");
  EXPECT_FALSE(reader.Next(&r));
  EXPECT_EQ(reader.Stopped(), spool::SegmentReader::Stop::End);
}

// Segments rotate at their size; delivered ones are removed, and an emptied spool leaves no file.
TEST_F(SpoolTest, SegmentsRotateAndGoWhenDelivered) {
  auto o = opts();
  o.segmentBytes = 200;  // about four records each
  auto s = open(o);
  append(*s, 0, 20);
  EXPECT_GE(segments().size(), 4u);
  auto got = take(*s, 20);
  ASSERT_EQ(got.size(), 20u);
  for (int i = 0; i < 10; ++i) s->Ack(uint64_t(i));
  ASSERT_TRUE(support::Eventually([&] { return segments().size() <= 3; })) << segments().size();
  for (int i = 10; i < 20; ++i) s->Ack(uint64_t(i));
  EXPECT_EQ(s->Bytes(), 0u);
  ASSERT_TRUE(support::Eventually([&] { return segments().empty(); }));
}

// A tail damaged by a crash is cut off and logged; the records before it are intact and nothing
// of the damage is replayed.
TEST_F(SpoolTest, DamagedTailIsCutAndLogged) {
  struct Case {
    const char* name;
    std::function<void(const std::string& seg, size_t size)> damage;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"torn in the last record",
       [](const std::string& seg, size_t size) { fs::resize_file(seg, size - 3); },
       "有不完整的记录"},
      {"torn in the last header",
       [](const std::string& seg, size_t size) { fs::resize_file(seg, size - (size / 5) + 4); },
       "有不完整的记录"},
      {"payload bit flipped",
       [](const std::string& seg, size_t size) {
         int fd = ::open(seg.c_str(), O_RDWR);
         char c;
         ASSERT_EQ(::pread(fd, &c, 1, off_t(size - 2)), 1);
         c ^= 0x10;
         ASSERT_EQ(::pwrite(fd, &c, 1, off_t(size - 2)), 1);
         ::close(fd);
       },
       "有损坏的记录"},
      {"garbage appended",
       [](const std::string& seg, size_t) {
         std::ofstream(seg, std::ios::app) << std::string(40, '\x7f');
       },
       "有损坏的记录"},
      {"zeros appended (a length of 0)",
       [](const std::string& seg, size_t) {
         std::ofstream(seg, std::ios::app) << std::string(16, '\0');
       },
       "有损坏的记录"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::RemoveAll(dir_);
    fs::create_directories(dir_);
    {
      auto s = open(opts());
      append(*s, 0, 5);  // records of equal size: the damage hits only the last one
      s->Close();
    }
    auto segs = segments();
    ASSERT_EQ(segs.size(), 1u);
    const size_t size = fs::file_size(segs[0]);
    c.damage(segs[0], size);
    const bool lastLost = fs::file_size(segs[0]) <= size;
    support::LogCapture logs;
    auto s = open(opts());
    EXPECT_EQ(logs.Count({"截去", c.logged}), 1) << logs.Dump();
    const size_t want = lastLost ? 4 : 5;
    auto got = take(*s, want);
    ASSERT_EQ(got.size(), want);
    for (size_t i = 0; i < want; ++i) EXPECT_EQ(got[i].payload, "payload-" + std::to_string(i));
    spool::Record extra;
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(s->Next(extra)) << extra.payload;
    // The cut is permanent: the file now ends at the last good record.
    s->Close();
    support::LogCapture again;
    auto s2 = open(opts());
    EXPECT_EQ(again.Count({"截去"}), 0) << again.Dump();
  }
}

// A full spool drops its oldest segment with one error line per segment and counts the records;
// the other mode refuses the new record and keeps the old ones.
TEST_F(SpoolTest, FullDropsOldestOrRefuses) {
  auto o = opts();
  o.segmentBytes = 400;
  o.maxBytes = 1200;
  {
    support::LogCapture logs;
    auto s = open(o);
    append(*s, 0, 100);
    EXPECT_LE(s->Bytes(), o.maxBytes);
    EXPECT_GT(s->Dropped(), 0u);
    const int lines = logs.Count({"spool 已满", "丢弃最早的段"});
    EXPECT_GT(lines, 0) << logs.Dump();
    EXPECT_EQ(s->Messages() + s->Dropped(), 100u);
    auto got = take(*s, size_t(s->Messages()));
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().payload, "payload-99");  // the newest are kept
    EXPECT_EQ(got.front().seq, s->Dropped());
    s->Close();
  }
  support::RemoveAll(dir_);
  o.whenFull = spool::WhenFull::Refuse;
  auto s = open(o);
  int refused = 0;
  std::string text;
  for (int i = 0; i < 100; ++i) {
    auto r = s->Append(std::vector<std::string>{"data"}, "payload-" + std::to_string(i));
    if (!r) {
      ++refused;
      text = r.error().Text();
    }
  }
  EXPECT_GT(refused, 0);
  EXPECT_EQ(s->Refused(), uint64_t(refused));
  EXPECT_NE(text.find("spool 已满"), std::string::npos) << text;
  EXPECT_EQ(s->Dropped(), 0u);
  s->Flush();
  auto got = take(*s, size_t(s->Messages()));
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front().payload, "payload-0");  // the oldest are kept
}

// Records of equal size (48 bytes): with segmentBytes 480 each segment holds ten.
void appendFixed(spool::Spool& s, int from, int to) {
  for (int i = from; i < to; ++i) {
    auto r = s.Append(std::vector<std::string>{"data", "p1", fmt::format("t{:04}", i)},
                      fmt::format("p-{:04}", i));
    ASSERT_TRUE(r) << r.error().Text();
  }
  s.Flush();
}

// Takes and acknowledges what the spool hands out until `done`; the numbers in the payloads.
void drain(spool::Spool& s, std::vector<int>& got, const std::function<bool()>& done) {
  support::Eventually(
      [&] {
        spool::Record r;
        while (s.Next(r)) {
          got.push_back(std::stoi(r.payload.substr(2)));
          s.Ack(r.seq);
        }
        return done();
      },
      10s);
}

// The spool's I/O thread uses no CPU over a while: it waits, it does not spin.
void expectIdle() {
  const long before = support::ThreadCpuTicks("ravo-spool");
  ASSERT_GE(before, 0) << "no thread named ravo-spool";
  std::this_thread::sleep_for(300ms);
  EXPECT_LE(support::ThreadCpuTicks("ravo-spool") - before, 3);
}

// Damage met while the process runs: the rest of the segment is cut with one error line and
// counted, the reader goes on with the next segment, every other record is delivered, and the
// I/O thread is idle afterwards. Damage in the segment being written: what is appended after it
// goes to a new segment and is delivered.
TEST_F(SpoolTest, DamageAtRunTimeIsCutCountedAndPassed) {
  constexpr int kRecord = 48;
  auto writeAt = [](const std::string& seg, off_t at, const std::string& bytes) {
    int fd = ::open(seg.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), at), ssize_t(bytes.size()));
    ::close(fd);
  };
  struct Case {
    const char* name;
    size_t segment;  // which of the five segment files
    std::function<void(const std::string& seg)> damage;
    int lostFrom, lostTo;  // the record numbers that cannot come
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"a length pointing past the data", 2,
       [&](const std::string& seg) { writeAt(seg, 5 * kRecord, std::string("\x10\x27\0\0", 4)); },
       25, 30, "有不完整的记录"},
      {"a flipped payload byte", 2,
       [&](const std::string& seg) { writeAt(seg, 6 * kRecord - 1, "\x7f"); }, 25, 30,
       "有损坏的记录"},
      {"a file shorter than written", 2,
       [](const std::string& seg) { fs::resize_file(seg, 5 * kRecord + 20); }, 25, 30,
       "有不完整的记录"},
      {"a segment that cannot be opened", 1,
       [](const std::string& seg) {
         fs::remove(seg);
         fs::create_symlink(fs::path(seg).filename(), seg);  // ELOOP, for root too
       },
       10, 20, "无法读取 (Too many levels of symbolic links, 2 次)"},
      {"a segment that cannot be read", 1,
       [](const std::string& seg) {
         fs::remove(seg);
         fs::create_directory(seg);  // opens; every read fails with EISDIR
       },
       10, 20, "无法读取 (Is a directory, 2 次)"},
      {"damage in the segment being written", 4,
       [&](const std::string& seg) { writeAt(seg, 5 * kRecord + 4, std::string(1, '\0')); }, 45, 50,
       "有损坏的记录"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::RemoveAll(dir_);
    fs::create_directories(dir_);
    support::LogCapture logs;
    auto o = opts();
    o.segmentBytes = 10 * kRecord;
    o.readAheadRecords = 2;  // the reader stays in the first segment until records are taken
    o.readRetry = 10ms;
    o.readAttempts = 2;
    auto s = open(o);
    appendFixed(*s, 0, 50);
    auto segs = segments();
    ASSERT_EQ(segs.size(), 5u);
    c.damage(segs[c.segment]);
    std::vector<int> got;
    const uint64_t lost = uint64_t(c.lostTo - c.lostFrom);
    drain(*s, got, [&] { return s->Lost() == lost && s->Messages() == 0; });
    if (c.segment == 4) {
      appendFixed(*s, 50, 60);
      drain(*s, got, [&] { return s->Messages() == 0 && got.size() == 55; });
    }
    std::vector<int> want;
    for (int i = 0; i < (c.segment == 4 ? 60 : 50); ++i)
      if (i < c.lostFrom || i >= c.lostTo) want.push_back(i);
    EXPECT_EQ(got, want);
    EXPECT_EQ(s->Lost(), lost);
    EXPECT_EQ(s->Messages(), 0u);
    EXPECT_EQ(logs.Count({"截去其余", c.logged, fmt::format("{} 条消息", lost)}), 1) << logs.Dump();
    expectIdle();
    s->Close();
  }
}

// A segment that cannot be read at start is left as it is on disk (never cut); the run-time
// reader tries it, gives up with one line, counts its records, and the others are delivered.
TEST_F(SpoolTest, UnreadableAtStartIsKeptThenTriedAndCounted) {
  auto o = opts();
  o.segmentBytes = 480;
  o.readRetry = 10ms;
  o.readAttempts = 2;
  {
    auto s = open(o);
    appendFixed(*s, 0, 30);
    s->Close();
  }
  const std::string seg = segments()[1];
  fs::remove(seg);
  fs::create_symlink(fs::path(seg).filename(), seg);  // ELOOP, for root too
  support::LogCapture logs;
  auto s = open(o);
  EXPECT_EQ(logs.Count({"启动时无法读取", "Too many levels of symbolic links", "文件保留原样"}), 1)
      << logs.Dump();
  EXPECT_TRUE(fs::is_symlink(seg));
  std::vector<int> got;
  drain(*s, got, [&] { return s->Messages() == 0; });
  std::vector<int> want;
  for (int i = 0; i < 30; ++i)
    if (i < 10 || i >= 20) want.push_back(i);
  EXPECT_EQ(got, want);
  EXPECT_EQ(s->Lost(), 10u);
  EXPECT_EQ(logs.Count({"截去其余", "10 条消息"}), 1) << logs.Dump();
}

// Descriptors running out (EMFILE) pass by themselves: the reader logs, waits and tries again;
// nothing is cut.
TEST_F(SpoolTest, DescriptorsShortAreWaitedOut) {
  support::LogCapture logs;
  auto o = opts();
  o.segmentBytes = 480;
  o.readAheadRecords = 2;
  o.readRetry = 10ms;
  o.readAttempts = 1;  // would cut at once if the error were taken for damage
  auto s = open(o);
  appendFixed(*s, 0, 30);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  int highest = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd"))
    highest = std::max(highest, std::stoi(e.path().filename()));
  rlimit low = saved;
  low.rlim_cur = rlim_t(highest + 1);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> held;
  for (int fd; (fd = ::dup(0)) >= 0;) held.push_back(fd);
  std::vector<int> got;
  drain(*s, got, [&] { return logs.Count({"无法读取", "Too many open files"}) >= 2; });
  for (int fd : held) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  drain(*s, got, [&] { return s->Messages() == 0; });
  EXPECT_EQ(got.size(), 30u);
  EXPECT_EQ(s->Lost(), 0u);
  EXPECT_EQ(logs.Count({"截去"}), 0) << logs.Dump();
}

// The I/O thread's timers run on the spool's time source: with simulated time the records are
// fsynced when the time passes the sync interval, and a segment that cannot be opened is tried
// again when it passes readRetry, an hour each, however long the test takes in between.
TEST_F(SpoolTest, TimersFollowTheTimeSource) {
  utils::SimTimeSource sim;
  support::LogCapture logs;
  auto o = opts();
  o.time = &sim;
  o.sync = spool::Sync::Interval;
  o.syncInterval = 1h;
  o.segmentBytes = 480;
  o.readAheadRecords = 2;  // the reader stays in the first segment until records are taken
  o.readRetry = 1h;
  o.readAttempts = 2;
  auto s = open(o);
  // Parked on its first deadlines (taken from the time the thread started).
  ASSERT_TRUE(support::Eventually([&] { return sim.Waiting() == 1; }));
  appendFixed(*s, 0, 30);
  EXPECT_EQ(s->DurableSeq(), 0u);
  sim.Advance(1h);
  ASSERT_TRUE(support::Eventually([&] { return s->DurableSeq() == 30; })) << s->DurableSeq();

  const std::string seg = segments()[1];
  fs::remove(seg);
  fs::create_symlink(fs::path(seg).filename(), seg);  // ELOOP, for root too
  std::vector<int> got;
  drain(*s, got, [&] { return logs.Count({"无法读取", "第 1 次, 3600000ms 后重试"}) == 1; });
  EXPECT_EQ(got.size(), 10u);
  sim.Advance(59min);
  ASSERT_TRUE(support::Eventually([&] { return sim.Waiting() == 1; }));  // seen, and parked
  EXPECT_EQ(logs.Count({"截去"}), 0) << logs.Dump();
  sim.Advance(1min);
  drain(*s, got, [&] { return s->Messages() == 0; });
  EXPECT_EQ(logs.Count({"截去其余", "无法读取 (Too many levels of symbolic links, 2 次)"}), 1)
      << logs.Dump();
  EXPECT_EQ(got.size(), 20u);
  EXPECT_EQ(s->Lost(), 10u);
  s->Close();
}

// A full disk (a tmpfs of 1 MiB, the spool's own bound far above it): the disk's refusal is met
// at the Append. dropOldest frees the oldest segment (one line each, counted) and goes on;
// refuse answers the caller with the error and counts it. Either way nothing it took is lost.
TEST(SpoolDiskTest, FullDiskDropsOldestOrRefusesAndLosesNothingItTook) {
  for (auto mode : {spool::WhenFull::DropOldest, spool::WhenFull::Refuse}) {
    SCOPED_TRACE(mode == spool::WhenFull::DropOldest ? "dropOldest" : "refuse");
    support::SmallFs small(1 << 20);
    if (!small.Ok()) GTEST_SKIP() << small.Why();
    support::LogCapture logs;
    spool::Options o;
    o.dir = small.Dir() + "/spool";
    o.sync = spool::Sync::Interval;
    o.maxBytes = uint64_t{1} << 30;
    o.segmentBytes = 64 << 10;
    o.whenFull = mode;
    auto opened = spool::Spool::Open(o);
    ASSERT_TRUE(opened) << opened.error().Text();
    auto& s = **opened;
    constexpr int kN = 20000;
    const std::string pad(100, 'x');
    int taken = 0, refused = 0;
    std::string why;
    for (int i = 0; i < kN; ++i) {
      auto r = s.Append(std::vector<std::string>{"data", "p1", "t1", "d1"},
                        fmt::format("{:05}{}", i, pad));
      if (r) {
        ++taken;
      } else {
        ++refused;
        why = r.error().Text();
      }
      if (i % 100 == 99) s.Flush();
    }
    s.Flush();
    EXPECT_EQ(taken + refused, kN);
    EXPECT_EQ(s.Appended(), uint64_t(taken));
    EXPECT_EQ(s.Refused(), uint64_t(refused));
    EXPECT_EQ(s.Lost(), 0u);
    EXPECT_GT(s.WriteErrors(), 0u);
    std::vector<int> got;
    spool::Record r;
    support::Eventually(
        [&] {
          while (s.Next(r)) {
            got.push_back(std::stoi(r.payload.substr(0, 5)));
            s.Ack(r.seq);
          }
          return s.Messages() == 0;
        },
        10s);
    ASSERT_FALSE(got.empty());
    // A refusal leaves a gap too: said first, with its reason.
    if (mode == spool::WhenFull::DropOldest) {
      ASSERT_EQ(refused, 0) << why;
    }
    for (size_t i = 1; i < got.size(); ++i) ASSERT_EQ(got[i], got[i - 1] + 1) << i;
    if (mode == spool::WhenFull::DropOldest) {
      EXPECT_GT(s.Dropped(), 0u);
      EXPECT_EQ(got.size() + s.Dropped(), size_t(kN));
      EXPECT_EQ(got.back(), kN - 1);  // the newest are kept
      EXPECT_GT(logs.Count({"spool 磁盘空间不足 (No space left on device): 丢弃最早的段"}), 0)
          << logs.Dump();
    } else {
      EXPECT_GT(refused, 0);
      EXPECT_EQ(s.Dropped(), 0u);
      EXPECT_EQ(why.rfind("spool 磁盘空间不足, 拒绝新消息: ", 0), 0u) << why;
      EXPECT_NE(why.find("No space left on device"), std::string::npos) << why;
      EXPECT_EQ(got.size(), size_t(taken));  // everything it took, the oldest first
      EXPECT_EQ(got.front(), 0);
    }
    s.Close();
  }
}

// A segment dropped for room may still be open elsewhere (the I/O thread fsyncing it, the reader
// in it): an unlinked file keeps its blocks until its last descriptor closes, and a drop that
// frees nothing would end in a refusal. Here every segment stays open beside the spool.
TEST(SpoolDiskTest, ADroppedSegmentHeldOpenStillGivesItsRoom) {
  support::SmallFs small(1 << 20);
  if (!small.Ok()) GTEST_SKIP() << small.Why();
  support::LogCapture logs;
  spool::Options o;
  o.dir = small.Dir() + "/spool";
  o.sync = spool::Sync::None;
  o.maxBytes = uint64_t{1} << 30;
  o.segmentBytes = 64 << 10;
  o.whenFull = spool::WhenFull::DropOldest;
  auto opened = spool::Spool::Open(o);
  ASSERT_TRUE(opened) << opened.error().Text();
  auto& s = **opened;
  std::vector<int> held;
  std::set<std::string> seen;
  const std::string pad(100, 'x');
  int refused = 0;
  std::string why;
  for (int i = 0; i < 20000; ++i) {
    auto r = s.Append(std::vector<std::string>{"data", "p1"}, fmt::format("{:05}{}", i, pad));
    if (!r) {
      ++refused;
      why = r.error().Text();
    }
    if (i % 100 != 99) continue;
    s.Flush();
    for (const auto& e : std::filesystem::directory_iterator(o.dir)) {
      const std::string p = e.path().string();
      if (e.path().extension() != ".seg" || !seen.insert(p).second) continue;
      if (int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) held.push_back(fd);
    }
  }
  EXPECT_EQ(refused, 0) << why;
  EXPECT_GT(s.Dropped(), 0u);
  s.Close();
  for (int fd : held) ::close(fd);
}

// The segment reader's verdicts on the pieces it is given.
TEST(SegmentReaderTest, Stops) {
  using Stop = spool::SegmentReader::Stop;
  const std::vector<std::string> topic = {"data", "p1"};
  auto rec = [&](uint64_t seq, const std::string& payload) {
    std::string b(spool::RecordSize(topic, payload), '\0');
    spool::EncodeRecord(b.data(), seq, 1700000000000, topic, payload, b.size());
    return b;
  };
  const std::string a = rec(7, "first"), b = rec(8, "second"), older = rec(3, "older");
  std::string crc = a + b;
  crc.back() ^= 1;
  struct Case {
    const char* name;
    std::string piece;
    uint64_t written;
    size_t records;
    Stop stop;
    size_t offset;
  };
  const std::vector<Case> cases = {
      {"empty", "", 0, 0, Stop::End, 0},
      {"two whole records", a + b, a.size() + b.size(), 2, Stop::End, a.size() + b.size()},
      {"the piece ends in a record the file holds", a + b.substr(0, 10), a.size() + b.size(), 1,
       Stop::Short, a.size()},
      {"the piece ends in a header the file holds", a + b.substr(0, 3), a.size() + b.size(), 1,
       Stop::Short, a.size()},
      {"the file ends in a record", a + b.substr(0, 10), a.size() + 10, 1, Stop::Torn, a.size()},
      {"a length past the written data", a + std::string("\xff\xff\0\0", 4) + b.substr(4),
       a.size() + b.size(), 1, Stop::Torn, a.size()},
      {"a length of zero", a + std::string(16, '\0'), a.size() + 16, 1, Stop::Corrupt, a.size()},
      {"a CRC that does not match", crc, crc.size(), 1, Stop::Corrupt, a.size()},
      {"an older seq after a newer", a + older, a.size() + older.size(), 1, Stop::Corrupt,
       a.size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    spool::SegmentReader r(c.piece, c.written);
    spool::Record out;
    size_t n = 0;
    while (r.Next(&out)) ++n;
    EXPECT_EQ(n, c.records);
    EXPECT_EQ(r.Stopped(), c.stop) << spool::StopText(r.Stopped());
    EXPECT_EQ(r.Offset(), c.offset);
  }
  spool::SegmentReader r(a, a.size());
  spool::Record out;
  ASSERT_TRUE(r.Next(&out));
  EXPECT_EQ(out.seq, 7u);
  EXPECT_EQ(out.timeMs, 1700000000000);
  EXPECT_EQ(out.topic, topic);
  EXPECT_EQ(out.payload, "first");
}

TEST_F(SpoolTest, OneProcessPerDirectory) {
  auto first = open(opts());
  auto second = spool::Spool::Open(opts());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), "spool 目录 " + dir_ + " 正被另一个进程使用");
  first->Close();
  EXPECT_TRUE(spool::Spool::Open(opts()));
  // Another process holding the lock is refused the same way (flock works across processes).
  auto held = support::Process::Start(
      {.argv = {"/usr/bin/flock", "-x", dir_ + "/lock", "/bin/sleep", "30"}});
  ASSERT_TRUE(support::Eventually([&] { return !spool::Spool::Open(opts()); }));
  held.Stop(9, 0ms);
  EXPECT_TRUE(support::Eventually([&] { return bool(spool::Spool::Open(opts())); }));
}

TEST(SpoolSettingsTest, ParseTexts) {
  EXPECT_EQ(*spool::ParseSync("Always"), spool::Sync::Always);
  EXPECT_EQ(*spool::ParseSync("interval"), spool::Sync::Interval);
  EXPECT_EQ(*spool::ParseSync("NONE"), spool::Sync::None);
  EXPECT_FALSE(spool::ParseSync("sometimes"));
  EXPECT_EQ(*spool::ParseWhenFull("dropoldest"), spool::WhenFull::DropOldest);
  EXPECT_EQ(*spool::ParseWhenFull("refuse"), spool::WhenFull::Refuse);
  EXPECT_FALSE(spool::ParseWhenFull("block"));
}

}  // namespace
