/*
 * Prepares and runs the Windows build under Wine for one test instance. The constructor copies the
 * program, its DLLs and the tool doubles into a folder of its own. It also builds the environment
 * that points %ProgramData%, %ProgramFiles%, the tool log and the tool state into that folder.
 * Every run goes through wine-run.sh with that environment. Afterwards, toolRuns and
 * installedTunnels read back what the doubles recorded. DevBackend starts the Linux backend
 * separately and learns its origin from the backend's first output line.
 */
#include "wine_program.hpp"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>

namespace qv::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string kBuild = QV_WINDOWS_BINARY_DIR;
const std::string kDoubles = kBuild + "/tests/doubles/";

// Beside the program: its DLLs, the capture stand-in (optional) and the
// tools it runs by bare name.
const char* const kProgramFiles[] = {"quorvex.exe", "libgcrypt-20.dll", "libgpg-error-0.dll"};
// wireguard.exe is not listed here because it goes under Program Files instead of beside the
// program.
const char* const kBareTools[] = {"ping.exe", "sc.exe", "powershell.exe"};

std::string wineRun() {
  return std::string(QV_SOURCE_DIR) + "/scripts/wine-run.sh";
}

// Whether the prefix expands %ProgramData% from QV_PROGRAMDATA (set up by
// scripts/wine-prefix.sh); asked once per test program.
bool prefixTakesProgramData() {
  // The static initializer runs the Wine probe only on the first call. It passes only if cmd
  // echoes the probe value back in place of %ProgramData%.
  static const bool takes = [] {
    const std::string probe = "Z:\\qv-prefix-check";
    Exit e = runToEnd({wineRun(), "cmd", "/c", "echo %ProgramData%"}, {{"QV_PROGRAMDATA", probe}});
    return e.status == 0 && e.out.find(probe) != std::string::npos;
  }();
  return takes;
}

}  // namespace

std::string wineProgramMissing() {
  std::vector<std::string> needed;
  // Files are checked in order, and the first missing one is reported. The Wine probe runs only
  // after every file exists.
  for (const char* f : kProgramFiles) needed.push_back(kBuild + "/" + f);
  needed.push_back(kBuild + "/tests/WinDivert.dll");
  for (const char* t : {"ping", "sc", "wireguard", "powershell"})
    needed.push_back(kDoubles + t + ".exe");
  for (const std::string& f : needed)
    if (!fs::exists(f))
      return f +
             " is missing: build the Windows preset first (cmake --preset windows && "
             "cmake --build --preset windows)";
  if (!prefixTakesProgramData())
    return "the Wine prefix does not take %ProgramData% from QV_PROGRAMDATA: start it with "
           "scripts/wine-prefix.sh";
  return "";
}

DevBackend::DevBackend(const std::vector<std::string>& args) {
  // Port 0 lets the backend pick a free port. Its first stdout line announces which one.
  std::vector<std::string> argv{builtProgram("devbackend"), "--port", "0"};
  argv.insert(argv.end(), args.begin(), args.end());
  child_ = std::make_unique<Child>(argv);
  const std::string prefix = "listening on ";
  if (!child_->waitFor([](const std::string& out,
                          const std::string&) { return out.find('\n') != std::string::npos; },
                       30s))
    return;
  std::string line = child_->out();
  // Only the first line counts: "listening on X" gives origin X. If that line does not appear
  // within 30 s or does not start with the prefix, origin_ stays empty.
  line = line.substr(0, line.find('\n'));
  if (line.starts_with(prefix)) origin_ = line.substr(prefix.size());
}

DevBackend::~DevBackend() {
  child_->signal(SIGTERM);
  child_->wait(10s);
}

WineProgram::WineProgram(bool withCapture) {
  // copy_file does not create parent folders, so every target folder is made first.
  for (const char* f : {"program", "ProgramData", "Program Files/WireGuard", "services"})
    fs::create_directories(dir_.file(f));
  for (const char* f : kProgramFiles)
    fs::copy_file(kBuild + "/" + f, dir_.file(std::string("program/") + f));
  for (const char* t : kBareTools)
    fs::copy_file(kDoubles + t, dir_.file(std::string("program/") + t));
  fs::copy_file(kDoubles + "wireguard.exe", wireguardPath());
  // Without this DLL, the service starts with a capture error instead of capturing.
  if (withCapture)
    fs::copy_file(kBuild + "/tests/WinDivert.dll", dir_.file("program/WinDivert.dll"));
  // The program reads these values as Windows paths, so they go through windowsPath.
  env_ = {{"QV_PROGRAMDATA", windowsPath(dir_.file("ProgramData"))},
          {"QV_PROGRAMFILES", windowsPath(dir_.file("Program Files"))},
          {"QV_TOOL_LOG", windowsPath(dir_.file("tools.log"))},
          {"QV_TOOL_STATE", windowsPath(dir_.file("services"))},
          // Wine's own ping, sc and powershell come first otherwise.
          {"WINEDLLOVERRIDES", "ping.exe,sc.exe,powershell.exe=n"},
          // Wine reads arguments, variables and file names in the locale's
          // character set: UTF-8, as the program's own texts are.
          {"LC_ALL", "C.UTF-8"}};
}

std::string WineProgram::windowsPath(const std::string& path) {
  // Wine maps Z: to the Linux root, so "/tmp/a/b" becomes "Z:\tmp\a\b".
  std::string out = "Z:" + path;
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

std::string WineProgram::dataFile(const std::string& name) const {
  return dir_.file("ProgramData/Quorvex/" + name);
}

void WineProgram::writeConfig(const std::string& text) const {
  // write needs the Quorvex folder to exist already.
  fs::create_directories(dir_.file("ProgramData/Quorvex"));
  dir_.write("ProgramData/Quorvex/config.json", text);
}

std::vector<std::string> WineProgram::command(const std::vector<std::string>& args) const {
  // The program path stays a Linux path here, because wine-run.sh receives it on the Linux side.
  std::vector<std::string> argv{wineRun(), programPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

Exit WineProgram::run(const std::vector<std::string>& args) const {
  return runToEnd(command(args), env_);
}

std::unique_ptr<Child> WineProgram::startService() const {
  auto child = std::make_unique<Child>(command({}), env_);
  // Nothing announces readiness: ask until the server answers, within bounds.
  for (auto until = std::chrono::steady_clock::now() + 60s;
       std::chrono::steady_clock::now() < until;) {
    // The deadline is checked only between attempts. Any stderr output ends the wait early, and
    // the child is returned either way so the caller can inspect it.
    if (request("GET", "/health")) break;
    if (child->waitFor([](const std::string&, const std::string& err) { return !err.empty(); },
                       100ms))
      break;
  }
  return child;
}

std::vector<std::vector<std::string>> WineProgram::toolRuns() const {
  std::vector<std::vector<std::string>> runs;
  std::ifstream in(dir_.file("tools.log"));
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> argv;
    // An undecodable line is kept as a one-element record so that comparisons show it. A missing
    // log gives an empty result.
    if (!json::decode(line, argv)) argv = {"unreadable record: " + line};
    runs.push_back(std::move(argv));
  }
  return runs;
}

std::vector<std::string> WineProgram::installedTunnels() const {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_.file("services")))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<HttpResult> WineProgram::request(const std::string& method, const std::string& path,
                                               const std::string& body) {
  // The port is fixed and static, so only one service can be reached at a time.
  return httpRequest(kPort, method, path, body, {{"Host", "127.0.0.1:17890"}}, 30s);
}

json::Value WineProgram::health() {
  auto r = request("GET", "/health");
  json::Value v;
  // A non-200 answer, no answer, or an undecodable body leaves v in its default state.
  if (r && r->status == 200) (void)json::decode(r->body, v);
  return v;
}

}  // namespace qv::test
