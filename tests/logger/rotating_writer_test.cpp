/*
 * Tests a log file writer that starts a new file when the next line would pass the size limit,
 * renames the full one to a UTC-stamped backup, compresses it and deletes old backups. Each
 * fixture test works in its own directory and usually supplies its own clock, so backup names can
 * be predicted exactly. Compression and deletion are maintenance that may still be running when a
 * write returns, so tests call WaitMaintenance before they look at backups.
 */
#include "logger/rotating_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace logger {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace std::chrono_literals;

const system_clock::time_point kStart = sys_days(2024y / May / 6) + 2h + 11min + 12s + 345ms;

class RotatingWriterTest : public ::testing::Test {
 protected:
  // The process id and test name keep parallel runs apart. The directory is removed but not
  // created, so a test that needs it beforehand makes it itself, and the others rely on the writer
  // to do so.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("rotating_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A clock that moves on by `step` at every reading.
  std::function<system_clock::time_point()> SteppingClock(milliseconds step) {
    // The counter is shared so that copies of the returned function continue one sequence instead
    // of each starting over, and atomic so that readings from several threads stay distinct. The
    // first reading is exactly kStart.
    auto ticks = std::make_shared<std::atomic<int>>(0);
    return [ticks, step] { return kStart + step * ticks->fetch_add(1); };
  }

  std::set<std::string> Files() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
    return names;
  }

  static std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Failures come back as marker texts, so a comparison with the expected content fails and shows
  // why. A negative count from gzread means damaged data, and what was read up to then is
  // discarded.
  static std::string Gunzip(const fs::path& p) {
    gzFile gz = gzopen(p.c_str(), "rb");
    if (!gz) return "<cannot open>";
    std::string out;
    char buf[65536];
    int n;
    while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    gzclose(gz);
    return n < 0 ? "<cut short or corrupt>" : out;
  }

  fs::path dir_;
};

TEST(BackupName, UtcStampBeforeTheExtension) {
  EXPECT_EQ(RotatingWriter::BackupName("logs/driver.log", kStart),
            "logs/driver-2024-05-06T02-11-12.345.log");
  EXPECT_EQ(RotatingWriter::BackupName("driver", sys_days(2024y / January / 2) + 3h + 4min + 5s),
            "driver-2024-01-02T03-04-05.000");
  // Only the last dot starts the extension, so the stamp goes between "a.b" and ".txt".
  EXPECT_EQ(RotatingWriter::BackupName("/var/log/a.b.txt", kStart + 1h),
            "/var/log/a.b-2024-05-06T03-11-12.345.txt");
}

TEST(NewRotatingWriter, SizeInMegabytes) {
  Config cfg;
  cfg.OutputFile = "unused.log";
  cfg.RotationSize = 1;
  EXPECT_EQ(NewRotatingWriter(cfg)->MaxSize(), 1048576);
  // A size of 0 means the default of 100 MB, not an unlimited file.
  cfg.RotationSize = 0;
  EXPECT_EQ(NewRotatingWriter(cfg)->MaxSize(), 100 * 1048576);
}

// Steady logging into 1 MB files: the file stays within the limit, every backup is compressed
// under its UTC name, and only the newest three backups remain. The lines are random bytes, so a
// backup compresses to far more than the compressor's buffers hold at once.
TEST_F(RotatingWriterTest, RotatesCompressesAndKeepsTheNewest) {
  RotatingOptions opt;
  opt.filename = (dir_ / "logs" / "driver.log").string();
  opt.maxSize = RotatingWriter::kMegabyte;
  opt.maxBackups = 3;
  opt.now = SteppingClock(1s);
  RotatingWriter w(opt);

  // A fixed seed makes the "random" bytes the same in every run, so a failure can be repeated.
  uint64_t seed = 1;
  auto line = [&](int i) {
    std::string l(999, ' ');
    for (char& c : l) {
      seed = seed * 6364136223846793005u + 1442695040888963407u + uint64_t(i);
      c = char(seed >> 56);
      // A newline inside the data would split the record; with it replaced, each line is exactly
      // 999 + 1 = 1000 bytes.
      if (c == '\n') c = ' ';
    }
    return l + "\n";
  };
  // 1048 lines take 1,048,000 bytes and one more would pass 1,048,576. 5000 lines therefore fill
  // four files and leave 808 lines in the current one.
  const int total = 5000;  // 1048 lines fit in a file: four rotations
  std::string newestWritten;
  for (int i = 0; i < total; ++i) {
    const std::string l = line(i);
    if (i >= 3 * 1048 && i < 4 * 1048) newestWritten += l;
    ASSERT_TRUE(w.WriteLine(l).has_value());
    ASSERT_LE(fs::file_size(opt.filename), 1048576u);
  }
  w.WaitMaintenance();

  // The clock is read once per rotation: the rotations happened at +0s, +1s, +2s and +3s.
  EXPECT_EQ(Files(), (std::set<std::string>{"logs"}));
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_ / "logs")) {
    names.insert(e.path().filename().string());
  }
  // The backup stamped 12.345, from the rotation at +0s, is the fourth oldest and has been deleted
  // to keep three.
  EXPECT_EQ(names, (std::set<std::string>{
                       "driver.log",
                       "driver-2024-05-06T02-11-13.345.log.gz",
                       "driver-2024-05-06T02-11-14.345.log.gz",
                       "driver-2024-05-06T02-11-15.345.log.gz",
                   }));
  const fs::path newest = dir_ / "logs" / "driver-2024-05-06T02-11-15.345.log.gz";
  EXPECT_GT(fs::file_size(newest), 256u * 1024);
  // Compared inside EXPECT_TRUE so that a mismatch does not print a megabyte of binary data twice.
  EXPECT_TRUE(Gunzip(newest) == newestWritten)
      << "the newest backup does not hold what was written";
  // The backups are standard gzip files, whatever compressed them.
  EXPECT_EQ(std::system(("gzip -t " + newest.string()).c_str()), 0);
  EXPECT_EQ(fs::file_size(opt.filename), (total - 4 * 1048) * 1000u);
  EXPECT_EQ(w.Failures(), 0u);
}

TEST_F(RotatingWriterTest, LineLongerThanTheMaximumIsRefused) {
  RotatingOptions opt;
  opt.filename = (dir_ / "a.log").string();
  opt.maxSize = 100;
  std::vector<std::string> reported;
  opt.onError = [&](const utils::Error& e) { reported.push_back(e.Text()); };
  RotatingWriter w(opt);
  // WriteLine hands the error to its caller and leaves the failure counter and onError alone;
  // Write has no result, so it reports through those. That is why only the 200-byte line is
  // counted below.
  auto r = w.WriteLine(std::string(101, 'y'));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "write length 101 exceeds maximum file size 100");

  w.Write(std::string(200, 'z'));
  EXPECT_EQ(w.Failures(), 1u);
  EXPECT_EQ(reported, (std::vector<std::string>{"write length 200 exceeds maximum file size 100"}));
  ASSERT_TRUE(w.LastError().has_value());

  // A line of exactly the maximum still fits, and the writer goes on.
  w.Write(std::string(99, 'k') + "\n");
  EXPECT_EQ(Read(opt.filename), std::string(99, 'k') + "\n");
}

TEST_F(RotatingWriterTest, ContinuesAnExistingFile) {
  fs::create_directories(dir_);
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // writer opens the file.
  std::ofstream(dir_ / "a.log") << "old\n";
  RotatingOptions opt;
  opt.filename = (dir_ / "a.log").string();
  opt.maxSize = 10;
  opt.now = SteppingClock(1s);
  {
    RotatingWriter w(opt);
    // The 4 bytes already in the file count toward the limit: 4 + 4 = 8 fits within 10.
    w.Write("new\n");
    EXPECT_EQ(Read(opt.filename), "old\nnew\n");
    // 8 + 4 > 10: the next line starts a new file.
    w.Write("abc\n");
    w.WaitMaintenance();
    EXPECT_EQ(Read(opt.filename), "abc\n");
    EXPECT_EQ(Gunzip(dir_ / "a-2024-05-06T02-11-12.345.log.gz"), "old\nnew\n");
  }
  // A file already too full for the first line is rotated when it is opened.
  RotatingWriter again(opt);
  // The file still holds "abc\n", and 4 + 10 > 10, so it is moved aside first. That leaves the
  // current file and two backups, three in all.
  again.Write("0123456789");
  again.WaitMaintenance();
  EXPECT_EQ(Read(opt.filename), "0123456789");
  EXPECT_EQ(Files().size(), 3u);
}

TEST_F(RotatingWriterTest, RotationsWithinOneMillisecondKeepEveryBackup) {
  RotatingOptions opt;
  opt.filename = (dir_ / "d.log").string();
  opt.maxSize = 4;
  // The clock stands still, so the three rotations would all ask for the same name. The later ones
  // move on by a millisecond until the name is free, which also keeps the backups in order: .346
  // holds the second line.
  opt.now = [] { return kStart; };
  RotatingWriter w(opt);
  for (const char* s : {"aaa\n", "bbb\n", "ccc\n", "ddd\n"}) w.Write(s);
  w.WaitMaintenance();
  EXPECT_EQ(Files(), (std::set<std::string>{"d.log", "d-2024-05-06T02-11-12.345.log.gz",
                                            "d-2024-05-06T02-11-12.346.log.gz",
                                            "d-2024-05-06T02-11-12.347.log.gz"}));
  EXPECT_EQ(Gunzip(dir_ / "d-2024-05-06T02-11-12.346.log.gz"), "bbb\n");
}

// Thirty days before kStart is April 6, so the March 1 and April 1 backups go and the April 20 one
// stays. Files that lack a valid stamp, this prefix or this extension are not backups of d.log and
// must be left alone.
TEST_F(RotatingWriterTest, OldBackupsAreDeletedByAge) {
  fs::create_directories(dir_);
  for (const char* name : {"d-2024-03-01T00-00-00.000.log",     // older than 30 days
                           "d-2024-04-01T00-00-00.000.log.gz",  // older than 30 days
                           "d-2024-04-20T00-00-00.000.log",     // recent: compressed
                           "d-notes.log", "other.log", "d-2024-04-20T00-00-00.000.txt"}) {
    // Each file holds its own name, which later proves that the compressed backup contains the
    // right data.
    std::ofstream(dir_ / name) << name;
  }
  RotatingOptions opt;
  opt.filename = (dir_ / "d.log").string();
  opt.maxAgeDays = 30;
  opt.now = [] { return kStart; };
  RotatingWriter w(opt);
  // Nothing is rotated here; opening the file for the first write is enough to start the clean-up
  // of backups left from earlier.
  w.Write("first\n");
  w.WaitMaintenance();
  EXPECT_EQ(Files(),
            (std::set<std::string>{"d.log", "d-2024-04-20T00-00-00.000.log.gz", "d-notes.log",
                                   "other.log", "d-2024-04-20T00-00-00.000.txt"}));
  EXPECT_EQ(Gunzip(dir_ / "d-2024-04-20T00-00-00.000.log.gz"), "d-2024-04-20T00-00-00.000.log");
}

TEST_F(RotatingWriterTest, UnwritablePlaceReportsAndLosesTheLine) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "blocker") << "a file, not a directory";
  RotatingOptions opt;
  // A regular file stands where a parent directory is needed, so creating the directories fails
  // whatever the user's permissions are.
  opt.filename = (dir_ / "blocker" / "x.log").string();
  RotatingWriter w(opt);
  w.Write("lost\n");
  EXPECT_EQ(w.Failures(), 1u);
  ASSERT_TRUE(w.LastError().has_value());
  EXPECT_NE(w.LastError()->Text().find("can't make directories"), std::string::npos);
}

// The logger over the file: one line per record, in the configured form.
TEST_F(RotatingWriterTest, LoggerWritesThroughTheFile) {
  Config cfg;
  cfg.Format = "json";
  cfg.Output = "file";
  cfg.OutputFile = (dir_ / "x" / "driver.log").string();
  {
    // The logger and its writer live only inside this block, so the file is closed before it is
    // read back.
    Logger l = NewLogger(cfg, NewRotatingWriter(cfg));
    l.Infof("one");
    l.Errorf("two");
  }
  std::string text = Read(cfg.OutputFile);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  // The brace straight after the message shows that the record ends there, with no attributes
  // added.
  EXPECT_NE(text.find(R"("level":"ERROR","msg":"two"})"), std::string::npos);
}

}  // namespace
}  // namespace logger
