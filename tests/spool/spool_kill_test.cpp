// A process killed with SIGKILL in the middle of its writes: what it had been told was written
// (Sync::Interval: reached the kernel) or durable (Sync::Always: fsynced) is all there after a
// restart, intact, numbered without a gap, and nothing torn is replayed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "spool/spool.h"
#include "support/eventually.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;

struct Reported {
  uint64_t written = 0, durable = 0;
};

// The last whole report line of the child.
Reported lastReport(const std::string& file) {
  std::ifstream in(file);
  std::string line, last;
  while (std::getline(in, line))
    if (in.good() || in.eof()) last = line;
  Reported r;
  std::istringstream ls(last);
  std::string w, d;
  unsigned long long wv = 0, dv = 0;
  if (ls >> w >> wv >> d >> dv && w == "w" && d == "d") r = Reported{wv, dv};
  return r;
}

TEST(SpoolKillTest, NothingAcknowledgedIsLost) {
  const std::string child = std::string(std::getenv("RAVO_BUILD_DIR")) + "/tests/spool/spool_child";
  for (const char* mode : {"always", "interval"}) {
    SCOPED_TRACE(mode);
    const std::string dir = support::MakeTempDir("spool-kill");
    const std::string out = dir + ".out";
    for (int round = 0; round < 2; ++round) {  // the second run continues after a cut tail
      auto p = support::Process::Start({.argv = {child, dir + "/s", mode}, .output = out});
      ASSERT_GT(p.Pid(), 0);
      const uint64_t target = 5000 * uint64_t(round + 1);
      ASSERT_TRUE(support::Eventually(
          [&] {
            auto r = lastReport(out);
            return (std::string(mode) == "always" ? r.durable : r.written) >= target;
          },
          60s));
      p.Stop(9, 0ms);
      p.Wait(10s);
    }
    const Reported rep = lastReport(out);
    const uint64_t promised = std::string(mode) == "always" ? rep.durable : rep.written;

    auto s = spool::Spool::Open({.dir = dir + "/s", .sync = spool::Sync::None});
    ASSERT_TRUE(s) << s.error().Text();
    // The second run numbered on from what the first left; its records come after.
    uint64_t expect = 0, seen = 0;
    spool::Record r;
    bool ok = support::Eventually(
        [&] {
          while ((*s)->Next(r)) {
            const std::string n = r.payload.substr(0, r.payload.find(';'));
            if (r.payload.size() != 180 || r.topic.size() != 4) return true;  // fails below
            // Numbers restart at 0 with the second process; its seqs continue.
            if (n == "0") expect = 0;
            EXPECT_EQ(n, std::to_string(expect)) << "seq " << r.seq;
            ++expect;
            ++seen;
            if (r.seq + 1 >= promised && (*s)->Pending() == 0) return true;
          }
          return false;
        },
        30s);
    EXPECT_TRUE(ok) << "seen " << seen << " of at least " << promised;
    EXPECT_GE(seen, promised);
    EXPECT_EQ(r.payload.size(), 180u);
    (*s)->Close();
    support::RemoveAll(dir);
    std::remove(out.c_str());
  }
}

}  // namespace
