// The program killed (SIGKILL), interrupted or terminated at many moments of
// a profile download: the configuration and the tunnel files are always
// either the old or the new file, whole, and only a kill can leave a
// temporary copy, which the next write removes.
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <thread>

#include "store/config.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string oldConfig(const std::string& origin, int i) {
  return R"({"api_origin": ")" + origin + R"(", "policy_url": ")" + origin +
         R"(/v1/policy", "probe_target": "192.0.2.)" + std::to_string(i) +
         R"(", "routes": [{"name": "OLD"}]})";
}

// Names in `folder` that the program did not mean to leave there.
std::vector<std::string> strays(const std::string& folder, const std::set<std::string>& expected) {
  std::vector<std::string> out;
  if (!fs::exists(folder)) return out;
  for (const auto& e : fs::directory_iterator(folder))
    if (!expected.count(e.path().filename().string())) out.push_back(e.path().filename().string());
  return out;
}

// Waits until an inotify event of `kind` arrives, or the program `pid` ends.
void awaitEvent(int fd, std::uint32_t kind, pid_t pid) {
  int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  alignas(inotify_event) char buf[4096];
  for (bool seen = false; !seen;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {pidFd, POLLIN, 0}};
    if (::poll(p, 2, 30000) <= 0 || p[1].revents) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    for (ssize_t off = 0; off < n && !seen;) {
      auto* ev = reinterpret_cast<inotify_event*>(buf + off);
      seen = ev->mask & kind;
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
  ::close(pidFd);
}

// A development backend, an enrolled device and one undisturbed download:
// the tunnel files it writes and how long a download takes.
class ConfigRewrite : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(
        backend.waitFor([](const std::string& out,
                           const std::string&) { return out.find('\n') != std::string::npos; },
                        30s));
    std::smatch m;
    std::string line = backend.out();
    ASSERT_TRUE(
        std::regex_match(line, m, std::regex("listening on (http://127\\.0\\.0\\.1:\\d+)\n")));
    origin = m[1];
    // The configuration in a folder of its own, so that its events are the rewrite's.
    fs::create_directories(dir.file("cfg"));
    dir.write("cfg/config.json", oldConfig(origin, 0));
    ASSERT_EQ(
        test::runToEnd({test::builtProgram("quorvex"), "-config", configPath, "-enroll", "CODE"}, env)
            .status,
        0);
    identity = dir.read("Quorvex/identity.json");
    auto start = std::chrono::steady_clock::now();
    {
      test::Child whole = connect();
      auto e = whole.wait(60s);
      ASSERT_TRUE(e && e->status == 0) << (e ? e->err : "still running");
    }
    runTime = std::chrono::steady_clock::now() - start;
    for (const auto& n : tunnelNames) tunnelText[n] = dir.read("Quorvex/tunnels/" + n);
    inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(inotifyFd, 0);
    ASSERT_GE(::inotify_add_watch(inotifyFd, dir.file("cfg").c_str(),
                                  IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO),
              0);
  }
  void TearDown() override {
    if (inotifyFd >= 0) ::close(inotifyFd);
  }

  test::Child connect() {
    return test::Child({test::builtProgram("quorvex"), "-config", configPath, "-connect"}, env);
  }

  // Starts a download with config.json set to the i-th old text, and
  // signals it at a moment spread over a run (even i) or right as the
  // rewrite of config.json reaches one of its steps (odd i).
  std::unique_ptr<test::Child> disturb(int i, int runs, int sig) {
    dir.write("cfg/config.json", oldConfig(origin, i));
    char drain[4096];
    while (::read(inotifyFd, drain, sizeof drain) > 0) {
    }
    const std::uint32_t steps[] = {IN_CREATE, IN_MODIFY, IN_CLOSE_WRITE, IN_MOVED_TO};
    auto child = std::make_unique<test::Child>(
        std::vector<std::string>{test::builtProgram("quorvex"), "-config", configPath, "-connect"}, env);
    if (i % 2 == 0) {
      // A moment of the run, not a wait for something to happen.
      std::this_thread::sleep_for(runTime * (i / 2) / (runs / 2));
    } else {
      awaitEvent(inotifyFd, steps[(i / 2) % 4], child->pid());
    }
    child->signal(sig);
    return child;
  }

  // The old configuration or the new one, whole; the tunnel files and the
  // identity as they were. Counts which configuration was found.
  void expectWhole(int i) {
    std::string now = dir.read("cfg/config.json");
    if (now == oldConfig(origin, i)) {
      ++keptOld;
      return;
    }
    auto loaded = loadConfig(configPath);
    ASSERT_TRUE(loaded) << now;
    EXPECT_EQ(now, configText(*loaded));
    EXPECT_EQ(loaded->ProbeTarget, "192.0.2." + std::to_string(i));
    ASSERT_EQ(loaded->Routes.size(), 3u);
    EXPECT_EQ(loaded->Routes[2].Name, "AMS-1");
    ++gotNew;
    for (const auto& [name, text] : tunnelText)
      EXPECT_EQ(dir.read("Quorvex/tunnels/" + name), text) << name;
    EXPECT_EQ(dir.read("Quorvex/identity.json"), identity);
  }

  // Names in the two folders that the program did not mean to leave there.
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    for (const std::string& folder : {dir.file("cfg"), dir.file("Quorvex/tunnels")}) {
      auto expected = folder.ends_with("cfg") ? std::set<std::string>{"config.json"} : tunnelNames;
      for (const auto& name : strays(folder, expected)) out.push_back(folder + "/" + name);
    }
    return out;
  }

  test::TempDir dir;
  test::Child backend{{test::builtProgram("devbackend"), "--port", "0", "--invite", "CODE"}};
  std::string origin;
  const std::string configPath = dir.file("cfg/config.json");
  const test::EnvVars env{{"ProgramData", dir.path()}};
  const std::set<std::string> tunnelNames = {"qv-fra1.conf", "qv-ams1.conf"};
  std::map<std::string, std::string> tunnelText;
  std::string identity;
  std::chrono::steady_clock::duration runTime{};
  int inotifyFd = -1;
  int keptOld = 0, gotNew = 0;
};

TEST_F(ConfigRewrite, KilledAtManyMomentsLeavesTheOldOrTheNewFileWhole) {
  constexpr int kKills = 40;
  int leftTemporary = 0;
  for (int i = 1; i <= kKills; ++i) {
    SCOPED_TRACE("kill " + std::to_string(i));
    auto child = disturb(i, kKills, SIGKILL);
    ASSERT_TRUE(child->wait(30s));
    expectWhole(i);
    // A kill during a write may leave its temporary file behind; it is at
    // least as private as the file it stood for.
    for (const std::string& path : leftovers()) {
      EXPECT_EQ(test::modeOf(path), 0600u) << path;
      ++leftTemporary;
    }
  }
  // The next write in a folder removes what killed writers left there.
  test::Child whole = connect();
  ASSERT_TRUE(whole.wait(60s));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  std::cout << kKills << " kills: old config kept " << keptOld << ", new config " << gotNew
            << ", temporary files left " << leftTemporary << "\n";
}

// An interrupt or a termination ends the download as the signal would, but
// never between naming a temporary copy and renaming it: nothing is left.
TEST_F(ConfigRewrite, InterruptedAtManyMomentsLeavesNoTemporaryFile) {
  constexpr int kSignals = 30;
  for (int i = 1; i <= kSignals; ++i) {
    const int sig = i % 4 < 2 ? SIGINT : SIGTERM;
    SCOPED_TRACE("signal " + std::to_string(sig) + ", run " + std::to_string(i));
    auto child = disturb(i, kSignals, sig);
    auto exit = child->wait(30s);
    ASSERT_TRUE(exit);
    EXPECT_TRUE(exit->status == 0 || exit->status == 128 + sig) << exit->status << exit->err;
    expectWhole(i);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
  std::cout << kSignals << " signals: old config kept " << keptOld << ", new config " << gotNew << "\n";
}

}  // namespace
}  // namespace qv
