#include <atomic>

#include "platform/win32/win32.h"

namespace quillfeed::platform {
namespace {

using win32::Handle;

// How long output may keep arriving after the child has ended.
constexpr DWORD READ_GRACE_MS = 2000;

struct Pipe {
  Handle read, write;
};

// A pipe whose write end the child inherits and whose read end it does not.
Pipe make_pipe() {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  if (!CreatePipe(&r, &w, &inherit, 0)) win32::fail("CreatePipe failed");
  Pipe p{Handle(r), Handle(w)};
  SetHandleInformation(p.read.get(), HANDLE_FLAG_INHERIT, 0);
  return p;
}

Handle null_device() {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle nul(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                         OPEN_EXISTING, 0, nullptr));
  if (!nul) win32::fail("cannot open the null device");
  return nul;
}

// Reads one pipe to its end on a thread of its own, so that a child filling
// one pipe never waits on a parent blocked reading the other.
class Reader {
 public:
  Reader(HANDLE pipe, std::string* into) : pipe_(pipe), into_(into) {
    thread_ = Handle(CreateThread(nullptr, 0, &Reader::run, this, 0, nullptr));
    if (!thread_) win32::fail("CreateThread failed");
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader() { finish(INFINITE); }

  // Waits up to `grace` ms for the end of the pipe; past it, the read is
  // cancelled, since a grandchild may still hold the pipe's write end.
  void finish(DWORD grace) {
    if (!thread_) return;
    if (WaitForSingleObject(thread_.get(), grace) == WAIT_TIMEOUT) {
      stop_ = true;
      while (WaitForSingleObject(thread_.get(), 50) == WAIT_TIMEOUT)
        CancelSynchronousIo(thread_.get());
    }
    thread_.reset();
  }

 private:
  static DWORD WINAPI run(void* self) {
    auto* r = static_cast<Reader*>(self);
    char buffer[65536];
    DWORD got = 0;
    while (!r->stop_ && ReadFile(r->pipe_, buffer, sizeof buffer, &got, nullptr) && got > 0)
      r->into_->append(buffer, got);
    return 0;
  }

  HANDLE pipe_;
  std::string* into_;
  std::atomic<bool> stop_{false};
  Handle thread_;
};

// The attribute list that limits what the child inherits to its three
// standard handles, so that children started at the same time from other
// threads never receive each other's pipe ends.
class InheritOnly {
 public:
  explicit InheritOnly(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!InitializeProcThreadAttributeList(list_, 1, 0, &size))
      win32::fail("InitializeProcThreadAttributeList failed");
    if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                   handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      DeleteProcThreadAttributeList(list_);
      win32::fail("UpdateProcThreadAttribute failed");
    }
  }
  ~InheritOnly() { DeleteProcThreadAttributeList(list_); }
  InheritOnly(const InheritOnly&) = delete;
  InheritOnly& operator=(const InheritOnly&) = delete;
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<HANDLE> handles_;
  std::vector<char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

}  // namespace

// The C runtime's rule (CommandLineToArgvW): an argument with a space, tab,
// line break or vertical tab, or an empty one, goes in double quotes; a quote
// is escaped with a backslash, and backslashes are doubled only where they
// precede a quote or the closing quote.
ChildResult run_child(const std::vector<std::string>& argv, const ChildOptions& options) {
  if (argv.empty()) throw OsError("no program to run", ERROR_INVALID_PARAMETER);
  Pipe out = make_pipe();
  Pipe err = make_pipe();
  Handle input = options.null_input ? null_device() : Handle();
  HANDLE stdin_handle = input ? input.get() : GetStdHandle(STD_INPUT_HANDLE);

  std::vector<HANDLE> inherited{out.write.get(), err.write.get()};
  if (input) inherited.push_back(input.get());
  InheritOnly attributes(inherited);

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = stdin_handle;
  startup.StartupInfo.hStdOutput = out.write.get();
  startup.StartupInfo.hStdError = err.write.get();
  startup.lpAttributeList = attributes.get();

  std::wstring command = win32::widen(windows_command_line(argv));
  DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT;
  if (options.no_window) flags |= CREATE_NO_WINDOW;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                      &startup.StartupInfo, &info))
    win32::fail(argv[0]);
  Handle process(info.hProcess);
  Handle thread(info.hThread);
  // Only the child may hold the write ends now, so the reads end with it.
  out.write.reset();
  err.write.reset();
  input.reset();

  ChildResult result;
  Reader out_reader(out.read.get(), &result.out);
  Reader err_reader(err.read.get(), &result.err);
  DWORD wait_ms = options.time_limit ? static_cast<DWORD>(options.time_limit->count()) : INFINITE;
  if (WaitForSingleObject(process.get(), wait_ms) == WAIT_TIMEOUT) {
    result.timed_out = true;
    TerminateProcess(process.get(), 1);
    WaitForSingleObject(process.get(), INFINITE);
  }
  out_reader.finish(READ_GRACE_MS);
  err_reader.finish(READ_GRACE_MS);
  DWORD code = 0;
  GetExitCodeProcess(process.get(), &code);
  result.exit_code = static_cast<int>(code);
  return result;
}

}  // namespace quillfeed::platform
