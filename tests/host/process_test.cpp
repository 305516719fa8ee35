// The host as a process: identity and bus failures at start, the stop signals, and the profiling
// endpoint, observed from outside through a small driver program (app_child.cpp).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/ports.h"
#include "utils/json.h"

// Starts the host program as a child process with a settings file and environment variables, then
// judges it by its output, log lines and exit status. Each test writes the settings, starts a
// Child and usually waits for "ready" before it sends a signal or a request, since only then is
// the host known to be up. Two reader threads collect the child's output under one mutex while the
// test polls it. Wait joins those threads, so output read after a successful Wait is complete.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A child process with its standard output and error captured.
class Child {
 public:
  // Variables in env replace inherited ones of the same name. The first of args is the path of the
  // program; it is executed as it stands, without a PATH search.
  Child(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    int out[2], err[2];
    // Close-on-exec makes the original pipe ends vanish when a program is started, while the dup2
    // copies stay open. A write end leaked into another process would keep the reader from ever
    // seeing end of file.
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    std::vector<std::string> envText;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      // Comparing the name before "=" leaves out overridden variables, so no name appears twice.
      if (!env.count(kv.substr(0, kv.find('=')))) envText.push_back(kv);
    }
    for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
    // These arrays point into the strings of args and envText, so envText must be complete before
    // its pointers are taken. All of it happens before the fork, because allocating in the child
    // of a threaded process can deadlock.
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : envText) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      dup2(err[1], STDERR_FILENO);
      execve(argv[0], argv.data(), envp.data());
      // Reached only if execve failed. _exit skips the exit handlers and stdio buffers copied from
      // the test process; 127 is the shell's status for a command that could not be run.
      _exit(127);
    }
    // The parent has to drop its write ends, or the readers would never reach end of file and
    // joining them would hang.
    close(out[1]);
    close(err[1]);
    // Each pipe has its own thread, so a child that fills one of them is not blocked while the
    // other is being read.
    readers_.emplace_back([this, fd = out[0]] { Read(fd, out_); });
    readers_.emplace_back([this, fd = err[0]] { Read(fd, err_); });
  }

  ~Child() {
    // A negative status means the child was not reaped yet. After a successful Wait the pid may
    // belong to another process and must not be signalled.
    if (status_ < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (auto& t : readers_) t.join();
  }

  void Signal(int sig) { kill(pid_, sig); }

  // Waits until the standard output holds `text`; false on time-out.
  bool WaitStdout(const std::string& text, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock l(mu_);
    // The search covers everything written so far, so a text that arrived before the call is found
    // at once.
    return cv_.wait_for(l, timeout, [&] { return out_.find(text) != std::string::npos; });
  }

  // The exit status, or -1 when the process did not end in time (it is then killed); a process
  // ended by a signal gives 128 + the signal.
  int Wait(std::chrono::milliseconds timeout = 20s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      int st = 0;
      // waitpid has no time limit of its own, so the child is polled without blocking every 10 ms.
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        // Joining here ensures that the last output is stored before the caller looks at it.
        // Clearing the list keeps the destructor from joining the threads again.
        for (auto& t : readers_) t.join();
        readers_.clear();
        return status_;
      }
      std::this_thread::sleep_for(10ms);
    }
    // The status stays negative, which leaves killing and reaping the child to the destructor.
    return -1;
  }

  std::string Stdout() {
    std::lock_guard l(mu_);
    return out_;
  }
  std::string Stderr() {
    std::lock_guard l(mu_);
    return err_;
  }

 private:
  void Read(int fd, std::string& into) {
    char buf[4096];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof(buf));
      // End of file and a read error both end the loop. The lock is taken only after the read, so
      // a silent child does not block Stdout or WaitStdout.
      if (n <= 0) break;
      std::lock_guard l(mu_);
      into.append(buf, size_t(n));
      cv_.notify_all();
    }
    close(fd);
  }

  pid_t pid_ = -1;
  int status_ = -1;
  // Guards out_ and err_, which the reader threads extend while the test reads them.
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  std::vector<std::thread> readers_;
};

using support::FreePort;

// The messages of the JSON log lines of a text, with their levels: "LEVEL msg".
std::vector<std::string> LogMessages(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    // Plain lines such as "ready" are mixed with the log on standard output and are skipped.
    if (!line.starts_with("{")) continue;
    auto doc = json::Parse(line);
    if (!doc) continue;
    std::string_view level, msg;
    // The getters return an error code, so a line lacking either member is left out. The views
    // point into the parsed document and are copied into strings while it still exists.
    if ((*doc)["level"].get_string().get(level) || (*doc)["msg"].get_string().get(msg)) continue;
    out.push_back(std::string(level) + " " + std::string(msg));
  }
  return out;
}

// Gives v.size() when the text is absent, so "less than size" means found and "equal to size"
// means not logged.
size_t IndexOf(const std::vector<std::string>& v, const std::string& s) {
  return size_t(std::find(v.begin(), v.end(), s) - v.begin());
}

class HostProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests running in parallel out of each other's settings.
    dir_ = fs::temp_directory_path() /
           fmt::format("host-process-{}-{}", getpid(),
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Settings with a full identity, JSON debug lines on stdout, a driver manager that is not
  // there and an MQTT bus on `mqttPort`; `extra` is appended as it is.
  void WriteSettings(const std::string& identity, int mqttPort, const std::string& extra = "") {
    // The mq block comes last on purpose: an extra text indented by two spaces continues it, as
    // closeTimeout does, and one starting at the margin opens a new section, as pprof does.
    std::ofstream f(dir_ / "config.yaml");
    f << identity << "log:\n  level: 5\n  format: json\n  output: stdout\n"
      << "driverGrpc:\n  host: 127.0.0.1\n  port: " << grpcPort_ << "\n  waitTime: 1s\n"
      << "mq:\n  type: mqtt\n  mqtt:\n    host: 127.0.0.1\n    port: " << mqttPort
      << "\n    password: pw\n"
      << extra;
  }
  static std::string FullIdentity() {
    return "serviceId: s1\nproject: p1\ndriver:\n  id: d1\n  name: n1\n";
  }
  std::vector<std::string> Args() const {
    return {HOST_APP_CHILD, "--config=" + dir_.string() + "/"};
  }

  fs::path dir_;
  // Chosen once per test, so the settings and the later search for the link's channel use the same
  // port.
  int grpcPort_ = FreePort();
};

TEST_F(HostProcess, MissingIdentityExitsTwoAfterTheVersionLine) {
  struct Case {
    std::string identity, text;
  };
  // The first case leaves the service id out, the second has a driver name that is present but
  // empty; both count as missing.
  const Case cases[] = {
      {"project: p1\ndriver:\n  id: d1\n  name: n1\n", "服务id不能为空"},
      {"serviceId: s1\ndriver:\n  id: d1\n  name: \"\"\n", "驱动id或name不能为空"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    WriteSettings(c.identity, FreePort());
    Child child(Args(), {});
    EXPECT_EQ(child.Wait(), 2);
    EXPECT_EQ(child.Stderr(), "host-child version test\n" + c.text + "\n");
    EXPECT_EQ(child.Stdout(), "");  // nothing was opened, nothing logged
  }
}

#ifdef RAVO_DRIVER_BIN
TEST_F(HostProcess, TheProgramWritesItsVersionThenRefusesAMissingServiceId) {
  WriteSettings("project: p1\ndriver:\n  id: d1\n  name: n1\n", FreePort());
  Child child({RAVO_DRIVER_BIN, "--config=" + dir_.string() + "/"}, {});
  EXPECT_EQ(child.Wait(), 2);
  EXPECT_EQ(child.Stderr(), std::string(RAVO_DRIVER_VERSION) + "\n服务id不能为空\n");
  EXPECT_EQ(child.Stdout(), "");
}
#endif

TEST_F(HostProcess, BusThatCannotBeOpenedExitsTwo) {
  WriteSettings(FullIdentity(), FreePort());  // nobody listens there
  Child child(Args(), {});
  // Allows the failing connection attempt more time than the default 20 s.
  EXPECT_EQ(child.Wait(40s), 2);
  std::string err = child.Stderr();
  EXPECT_TRUE(err.starts_with("host-child version test\n初始化消息队列错误,")) << err;
  EXPECT_EQ(err.back(), '\n');
  EXPECT_EQ(child.Stdout().find("ready"), std::string::npos);
}

TEST_F(HostProcess, TerminateStopsDriverLinkAndBusThenExitsZero) {
  WriteSettings(FullIdentity(), FreePort());
  Child child(Args(), {{"HOST_CHILD_BUS", "fake"}, {"HOST_CHILD_STOP_MS", "400"}});
  ASSERT_TRUE(child.WaitStdout("ready\n"));
  child.Signal(SIGTERM);
  // Waiting for the driver's own line makes sure that the next two signals arrive after the
  // shutdown has begun.
  ASSERT_TRUE(child.WaitStdout("driver stop\n"));
  // More signals during the shutdown change nothing.
  child.Signal(SIGTERM);
  child.Signal(SIGINT);
  EXPECT_EQ(child.Wait(), 0) << child.Stderr();

  std::string out = child.Stdout();
  auto logs = LogMessages(out);
  size_t link = IndexOf(logs, "INFO 停止驱动管理连接");
  size_t closing = IndexOf(logs, "DEBUG 关闭服务: 信号=terminated");
  // An absent message has the index logs.size(), so both are checked for presence before their
  // order is compared.
  ASSERT_LT(link, logs.size()) << out;
  ASSERT_LT(closing, logs.size()) << out;
  EXPECT_LT(link, closing);
  // find gives the largest size_t for a missing text. As the closing message is known to be there,
  // a missing "bus closed" would fail the second comparison.
  EXPECT_LT(out.find("driver stop\n"), out.find("bus closed\n"));
  EXPECT_LT(out.find("bus closed\n"), out.find("关闭服务"));
  EXPECT_EQ(out.find("driver stop with deadline"), std::string::npos);
}

// A bus whose close hangs: the drain of a stop signal is cut off two seconds (the driver's own
// stop delay) plus mq.closeTimeout after the signal, with one error line naming the step, and the
// process still ends with status 0.
TEST_F(HostProcess, TerminateWithAHangingBusCloseIsCutOffAtTheBound) {
  // One second here plus the driver's two gives the 3 s that the error line and the time checks
  // expect.
  WriteSettings(FullIdentity(), FreePort(), "  closeTimeout: 1s\n");
  Child child(Args(), {{"HOST_CHILD_BUS", "fake"}, {"HOST_CHILD_CLOSE_MS", "60000"}});
  ASSERT_TRUE(child.WaitStdout("ready\n"));
  const auto sent = std::chrono::steady_clock::now();
  child.Signal(SIGTERM);
  EXPECT_EQ(child.Wait(30s), 0) << child.Stderr();
  const auto took = std::chrono::steady_clock::now() - sent;
  std::cout << "SIGTERM with a hanging bus close: exit after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  // The lower bound shows that the shutdown was really waited for, not given up at once.
  EXPECT_GE(took, 3s - 100ms);
  EXPECT_LT(took, 3s + 5s);  // generous: a loaded machine, a sanitizer build

  const std::string out = child.Stdout();
  auto logs = LogMessages(out);
  EXPECT_LT(IndexOf(logs,
                    "ERROR 关闭超时: 关闭消息队列在 3s 内未完成 (mq.closeTimeout), 强制退出: "
                    "未确认的消息数未知"),
            logs.size())
      << out;
  // The forced exit skips the rest of the shutdown, so neither the bus's own line nor the usual
  // closing message appears.
  EXPECT_EQ(out.find("bus closed"), std::string::npos);
  EXPECT_EQ(IndexOf(logs, "DEBUG 关闭服务: 信号=terminated"), logs.size());
}

TEST_F(HostProcess, InterruptWithAFailingDriverStop) {
  WriteSettings(FullIdentity(), FreePort());
  Child child(Args(), {{"HOST_CHILD_BUS", "fake"}, {"HOST_CHILD_STOP_ERROR", "boom"}});
  ASSERT_TRUE(child.WaitStdout("ready\n"));
  child.Signal(SIGINT);
  EXPECT_EQ(child.Wait(), 0) << child.Stderr();
  auto logs = LogMessages(child.Stdout());
  // A driver that fails to stop is only worth a warning: the shutdown goes on to its closing
  // message and the status stays 0.
  size_t warn = IndexOf(logs, "WARN 驱动停止: boom");
  size_t closing = IndexOf(logs, "DEBUG 关闭服务: 信号=interrupt");
  ASSERT_LT(warn, logs.size()) << child.Stdout();
  ASSERT_LT(closing, logs.size()) << child.Stdout();
  EXPECT_LT(warn, closing);
}

TEST_F(HostProcess, ProfilingEndpointAnswers) {
  int port = FreePort();
  WriteSettings(FullIdentity(), FreePort(),
                fmt::format("pprof:\n  enable: true\n  host: 127.0.0.1\n  port: \"{}\"\n", port));
  Child child(Args(), {{"HOST_CHILD_BUS", "fake"}});
  ASSERT_TRUE(child.WaitStdout("ready\n"));
  ASSERT_TRUE(child.WaitStdout(fmt::format("pprof启动: 地址=127.0.0.1:{}", port)));

  httplib::Client c("127.0.0.1", port);
  auto res = c.Get("/debug/pprof/cmdline");
  // The log line does not prove that the port already accepts connections, so the request is
  // repeated, with up to 4 s of pauses.
  for (int i = 0; i < 200 && !res; ++i) {
    std::this_thread::sleep_for(20ms);
    res = c.Get("/debug/pprof/cmdline");
  }
  ASSERT_TRUE(res);
  std::string want;
  // Every argument is followed by a NUL byte, the last one included.
  for (const auto& a : Args()) want += a + '\0';
  EXPECT_EQ(res->body, want);

  // The link's channel to the (absent) driver manager shows in the gRPC runtime's channel list.
  std::string target = "127.0.0.1:" + std::to_string(grpcPort_);
  std::string channels;
  // The channel may be listed later than the endpoint starts to answer, so the page is fetched
  // again until it names the target.
  for (int i = 0; i < 100 && channels.find(target) == std::string::npos; ++i) {
    if (i) std::this_thread::sleep_for(50ms);
    if (auto z = c.Get("/debug/channelz")) channels = z->body;
  }
  EXPECT_NE(channels.find(target), std::string::npos) << channels;
  EXPECT_TRUE(json::Parse(channels).has_value());

  child.Signal(SIGTERM);
  EXPECT_EQ(child.Wait(), 0) << child.Stderr();
}

TEST_F(HostProcess, ProfilingPortInUseLogsOnceAndPointsStillFlow) {
  // The test itself listens on the port and closes it only after the child has ended, so the child
  // cannot bind it at any time.
  auto [fd, port] = support::ListenOnFreePort();
  ASSERT_GE(fd, 0);

  WriteSettings(FullIdentity(), FreePort(),
                fmt::format("pprof:\n  enable: true\n  host: 127.0.0.1\n  port: \"{}\"\n", port));
  Child child(Args(), {{"HOST_CHILD_BUS", "fake"}, {"HOST_CHILD_POINTS", "1"}});
  std::string prefix = fmt::format("pprof启动: 地址=127.0.0.1:{}. ", port);
  ASSERT_TRUE(child.WaitStdout(prefix));
  // The output only grows, so searching from this offset finds just the points published after the
  // failure was logged.
  size_t after = child.Stdout().size();
  // Points keep flowing after the endpoint gave up.
  for (int i = 0; i < 200 && child.Stdout().find("point published", after) == std::string::npos;
       ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(child.Stdout().find("point published", after), std::string::npos);
  child.Signal(SIGTERM);
  EXPECT_EQ(child.Wait(), 0) << child.Stderr();
  close(fd);

  int errors = 0;
  // Counted over the whole output after the exit, so a repeated error at any later time would
  // show.
  for (const auto& m : LogMessages(child.Stdout())) {
    if (m.find("pprof启动") == std::string::npos) continue;
    if (m.starts_with("ERROR ")) {
      ++errors;
      EXPECT_TRUE(m.starts_with("ERROR " + prefix + "listen tcp ")) << m;
    }
  }
  EXPECT_EQ(errors, 1);
}

}  // namespace
