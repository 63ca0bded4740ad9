// Child processes on Windows: CreateProcessW with the quoted command line,
// only the output pipe (and NUL as input) inherited, the child in a job object
// that kills it and everything it started when the context ends.
#include <windows.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>

#include "core/command.hpp"
#include "platform/cmdline.hpp"
#include "platform/wide_windows.hpp"

namespace qv {

namespace {

using platform::systemErrorText;

struct Owned {
  HANDLE h = nullptr;
  Owned() = default;
  explicit Owned(HANDLE v) : h(v == INVALID_HANDLE_VALUE ? nullptr : v) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { reset(); }
  void reset() {
    if (h) CloseHandle(h);
    h = nullptr;
  }
};

std::string startError(const std::string& program, DWORD err) {
  bool bare = program.find_first_of("\\/") == std::string::npos;
  if (bare && (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND))
    return "exec: \"" + program + "\": executable file not found in %PATH%";
  return "fork/exec " + program + ": " + systemErrorText(err);
}

// A job whose processes all end when it is terminated or its last handle closes.
HANDLE killOnCloseJob() {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (!job) return nullptr;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    CloseHandle(job);
    return nullptr;
  }
  return job;
}

class WindowsRunner final : public CommandRunner {
 public:
  RunOutput run(const Context& ctx, const Argv& argv) override {
    RunOutput out;
    if ((out.error = refusedRun(ctx, argv))) return out;

    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE r = nullptr, w = nullptr;
    if (!CreatePipe(&r, &w, &inherit, 0)) {
      out.error = Error{"pipe: " + systemErrorText(GetLastError())};
      return out;
    }
    Owned readEnd(r), writeEnd(w);
    SetHandleInformation(readEnd.h, HANDLE_FLAG_INHERIT, 0);
    Owned nul(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                          nullptr));
    Owned job(killOnCloseJob());
    if (!nul.h || !job.h) {
      out.error = Error{"fork/exec " + argv[0] + ": " + systemErrorText(GetLastError())};
      return out;
    }

    // Only these two handles reach the program, however many others of ours
    // are inheritable at this moment (another thread may be starting a
    // program of its own): a tool that leaves a daemon behind must not keep
    // our pipes, sockets or files open.
    HANDLE inherited[2] = {writeEnd.h, nul.h};
    SIZE_T attrSize = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
    std::string attrBuf(attrSize, '\0');
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
    if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize) ||
        !UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited, nullptr,
                                   nullptr)) {
      out.error = Error{"fork/exec " + argv[0] + ": " + systemErrorText(GetLastError())};
      return out;
    }
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = nul.h;
    si.StartupInfo.hStdOutput = writeEnd.h;
    si.StartupInfo.hStdError = writeEnd.h;
    si.lpAttributeList = attrs;

    std::wstring commandLine = platform::widen(platform::windowsCommandLine(argv));
    PROCESS_INFORMATION pi{};
    // The cancel kills the job from the cancelling thread itself, so once a
    // context's cancel() returns its programs are gone. A cancel during the
    // start waits for it; a cancel that came first keeps the program from starting.
    std::mutex starting;
    bool started = false;
    Owned stopped(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    auto killJob = [&] {
      std::lock_guard lock(starting);
      if (started) TerminateJobObject(job.h, 1);
      SetEvent(stopped.h);
    };
    std::optional<std::stop_callback<decltype(killJob)>> onStop;
    onStop.emplace(ctx.token(), killJob);
    DWORD startErr = 0;
    bool ended;
    {
      std::lock_guard lock(starting);
      auto deadline = ctx.deadline();
      ended = ctx.token().stop_requested() || (deadline && SteadyClock::now() >= *deadline);
      if (!ended) {
        // Suspended until it is in the job, so nothing it starts escapes.
        DWORD flags = CREATE_SUSPENDED | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT;
        if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                            &si.StartupInfo, &pi)) {
          startErr = GetLastError();
        } else if (!AssignProcessToJobObject(job.h, pi.hProcess)) {
          startErr = GetLastError();
          TerminateProcess(pi.hProcess, 1);
        } else {
          started = true;
          ResumeThread(pi.hThread);
        }
      }
    }
    DeleteProcThreadAttributeList(attrs);
    Owned process(pi.hProcess), thread(pi.hThread);
    std::optional<Error> endedFirst;
    if (ended) endedFirst = ctx.err();
    if (endedFirst || startErr != 0) {
      onStop.reset();
      out.error = endedFirst ? *endedFirst : Error{startError(argv[0], startErr)};
      return out;
    }
    writeEnd.reset();
    nul.reset();

    // The pipe is read on a thread of its own; it ends when every writer
    // (the program and anything it started) is gone.
    std::thread reader([&out, h = readEnd.h] {
      char buf[4096];
      DWORD n = 0;
      while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) out.output.append(buf, n);
    });

    bool killed = false;
    for (;;) {
      if (auto e = ctx.err()) {
        TerminateJobObject(job.h, 1);
        WaitForSingleObject(process.h, INFINITE);
        out.error = *e;
        killed = true;
        break;
      }
      HANDLE waits[2] = {process.h, stopped.h};
      auto left = std::chrono::ceil<std::chrono::milliseconds>(ctx.wakeTime() - SteadyClock::now()).count();
      DWORD timeout = static_cast<DWORD>(std::clamp<long long>(left, 0, 60'000));
      DWORD w = WaitForMultipleObjects(2, waits, FALSE, timeout);
      if (w == WAIT_OBJECT_0) {
        if (auto e = ctx.err()) {  // it ended because the context did
          out.error = *e;
          killed = true;
        }
        break;
      }
    }
    // libstdc++ 12 on MinGW can miss the wake-up when a stop_callback is
    // destroyed while its callback still runs on the cancelling thread (the
    // destructor's semaphore wait never returns). Let the callback finish
    // first: it sets `stopped` as its last step.
    if (ctx.token().stop_requested()) WaitForSingleObject(stopped.h, INFINITE);
    onStop.reset();
    // What the program started and left running ends with it: the job's
    // processes are gone, so the reader sees the pipe's end.
    TerminateJobObject(job.h, 1);
    reader.join();
    DWORD code = 0;
    GetExitCodeProcess(process.h, &code);
    if (!killed && code != 0) out.error = Error{"exit status " + std::to_string(code)};
    return out;
  }
};

}  // namespace

CommandRunner& systemCommandRunner() {
  static WindowsRunner runner;
  return runner;
}

}  // namespace qv
