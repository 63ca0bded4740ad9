// Child processes on Windows: CreateProcessW with the quoted command line and
// an environment block of our own; only the two output pipes and NUL are
// handed over.
#include <windows.h>

#include <csignal>
#include <stdexcept>

#include "platform/cmdline.hpp"
#include "platform/wide_windows.hpp"
#include "support/os_process.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace qv::test {

const char* const kProgramSuffix = ".exe";

struct OsProcess::Handles {
  HANDLE process = nullptr;
  HANDLE reads[2] = {nullptr, nullptr};  // standard output, error
  ~Handles() {
    for (HANDLE h : {process, reads[0], reads[1]})
      if (h) CloseHandle(h);
  }
};

OsProcess::OsProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env)
    : h_(std::make_unique<Handles>()) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE writes[2] = {nullptr, nullptr};
  for (int i = 0; i < 2; ++i) {
    if (!CreatePipe(&h_->reads[i], &writes[i], &inherit, 0)) throw std::runtime_error("pipe");
    SetHandleInformation(h_->reads[i], HANDLE_FLAG_INHERIT, 0);
  }
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                           nullptr);

  // Only these reach the program, whatever else of ours is inheritable.
  HANDLE handed[3] = {writes[0], writes[1], nul};
  SIZE_T attrSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::string attrBuf(attrSize, '\0');
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize);
  UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handed, sizeof handed, nullptr, nullptr);
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nul;
  si.StartupInfo.hStdOutput = writes[0];
  si.StartupInfo.hStdError = writes[1];
  si.lpAttributeList = attrs;

  std::wstring block;
  for (const std::string& kv : env) block += platform::widen(kv) + L'\0';
  block += L'\0';
  std::wstring commandLine = platform::widen(platform::windowsCommandLine(argv));
  PROCESS_INFORMATION pi{};
  // No process group of its own: a new group ignores Ctrl+C.
  BOOL ok = CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE,
                           CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, block.data(), nullptr,
                           &si.StartupInfo, &pi);
  DWORD err = GetLastError();
  DeleteProcThreadAttributeList(attrs);
  for (HANDLE h : {writes[0], writes[1], nul}) CloseHandle(h);
  if (!ok) throw std::runtime_error("spawn " + argv[0] + ": " + platform::systemErrorText(err));
  CloseHandle(pi.hThread);
  h_->process = pi.hProcess;
}

OsProcess::~OsProcess() = default;

std::size_t OsProcess::read(int stream, char* buf, std::size_t size) {
  DWORD n = 0;
  if (!ReadFile(h_->reads[stream], buf, static_cast<DWORD>(size), &n, nullptr)) return 0;
  return n;
}

// Windows delivers a console event by starting kernel32's CtrlRoutine in the
// process; doing the same reaches a program that shares no console with us
// (under Wine the tests have none). CtrlRoutine lies at the same address in
// every process.
void OsProcess::signal(int sig) {
  DWORD event = sig == SIGINT ? CTRL_C_EVENT : sig == SIGBREAK ? CTRL_BREAK_EVENT : CTRL_CLOSE_EVENT;
  auto routine = reinterpret_cast<LPTHREAD_START_ROUTINE>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "CtrlRoutine")));
  if (!routine) return;
  HANDLE t = CreateRemoteThread(h_->process, nullptr, 0, routine, reinterpret_cast<void*>(static_cast<ULONG_PTR>(event)),
                                0, nullptr);
  if (t) CloseHandle(t);
}

void OsProcess::kill() { TerminateProcess(h_->process, 1); }

long OsProcess::id() const { return static_cast<long>(GetProcessId(h_->process)); }

std::optional<int> OsProcess::waitExit(std::chrono::milliseconds timeout) {
  if (WaitForSingleObject(h_->process, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  GetExitCodeProcess(h_->process, &code);
  return static_cast<int>(code);
}

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> all;
  wchar_t* block = GetEnvironmentStringsW();
  for (const wchar_t* p = block; p && *p; p += wcslen(p) + 1) all.push_back(platform::narrow(p));
  FreeEnvironmentStringsW(block);
  return all;
}

bool environmentIgnoresCase() { return true; }

// Windows' own handler ends the process with STATUS_CONTROL_C_EXIT; Wine's with 0.
bool processExists(long pid) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (!h) return false;
  bool running = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return running;
}

int endedBySignalStatus(int) { return underWine() ? 0 : static_cast<int>(STATUS_CONTROL_C_EXIT); }

}  // namespace qv::test
