#include "spool/spool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/process.h"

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

TEST_F(SpoolTest, FailReadsAgainFromTheOldestUndelivered) {
  auto s = open(opts());
  append(*s, 0, 5);
  auto got = take(*s, 5);
  ASSERT_EQ(got.size(), 5u);
  s->Ack(0);
  s->Ack(2);
  s->Fail(1);
  auto again = take(*s, 4);
  ASSERT_EQ(again.size(), 4u);
  EXPECT_EQ(again[0].seq, 1u);
  EXPECT_EQ(again[1].seq, 2u);  // at least once: delivered after the failed one, sent again
  EXPECT_EQ(again[3].seq, 4u);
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
