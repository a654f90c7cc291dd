#include "logging/log.hpp"

#include "logging/batch.hpp"
#include "logging/limit.hpp"
#include "logging/log_file.hpp"

#include <gflags/gflags.h>

#include <execinfo.h>
#include <fnmatch.h>
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace tarvic::logging {
namespace {

// ---- verbosity -------------------------------------------------------------

std::atomic<int32_t> g_v{0};
std::atomic<bool> g_has_items{false};

struct ItemsHolder {
  std::mutex mu;
  std::shared_ptr<const std::vector<VmoduleItem>> items;
};

// Never destroyed: verbose lines may still be checked while the process exits.
ItemsHolder& Items() {
  static ItemsHolder* holder = new ItemsHolder;
  return *holder;
}

bool IsShellPattern(std::string_view pattern) {
  return pattern.find_first_of("\\*?[]") != std::string_view::npos;
}

// ---- header ----------------------------------------------------------------

std::atomic<long> g_pid{0};

std::string_view BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Writes `value` in at least `width` digits, padded on the left with `pad`,
// as printf's %0Nd (pad '0') or %Nd (pad ' ') write a value that is not
// negative. Returns the end.
char* Decimal(char* p, unsigned long value, int width, char pad) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  for (int i = n; i < width; ++i) *p++ = pad;
  while (n > 0) *p++ = digits[--n];
  return p;
}

unsigned long Field(long value) { return value < 0 ? 0 : static_cast<unsigned long>(value); }

// Everything up to the "]"; glog itself writes the blank after a custom
// prefix. Written by hand in one piece: it runs for every line, and printf
// and the stream's number formatting cost more than the rest of the line
// (66 against 286 ns with snprintf; bench/README.md, "Why these pieces are
// our own").
// The fields are not negative (glog's time fields, a process ID, a line).
void AppendPrefix(std::string& out, const PrefixFields& f) {
  char head[64];
  char* p = head;
  *p++ = f.severity;
  p = Decimal(p, Field(f.month), 2, '0');
  p = Decimal(p, Field(f.day), 2, '0');
  *p++ = ' ';
  p = Decimal(p, Field(f.hour), 2, '0');
  *p++ = ':';
  p = Decimal(p, Field(f.minute), 2, '0');
  *p++ = ':';
  p = Decimal(p, Field(f.second), 2, '0');
  *p++ = '.';
  p = Decimal(p, Field(f.usec), 6, '0');
  *p++ = ' ';
  p = Decimal(p, Field(f.pid), 7, ' ');
  *p++ = ' ';
  out.append(head, static_cast<std::size_t>(p - head));
  out.append(BaseName(f.file));
  p = head;
  *p++ = ':';
  p = Decimal(p, Field(f.line), 0, ' ');
  *p++ = ']';
  out.append(head, static_cast<std::size_t>(p - head));
}

void GlogPrefix(std::ostream& out, const google::LogMessageInfo& info, void*) {
  PrefixFields f;
  f.severity = info.severity[0];
  f.month = info.time.month() + 1;
  f.day = info.time.day();
  f.hour = info.time.hour();
  f.minute = (info.time.min)();
  f.second = info.time.sec();
  f.usec = info.time.usec();
  f.pid = g_pid.load(std::memory_order_relaxed);
  f.file = info.filename;
  f.line = info.line_number;
  thread_local std::string text;
  text.clear();
  AppendPrefix(text, f);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// ---- FATAL -----------------------------------------------------------------

void WriteAll(int fd, const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
}

}  // namespace
}  // namespace tarvic::logging

// glog's ELF symbolizer (it reads the symbol tables, so it names functions of
// the executable without -rdynamic). Exported by libglog but declared only in
// a header glog does not install.
namespace google {
bool Symbolize(void* pc, char* out, size_t out_size);
}  // namespace google

namespace tarvic::logging {
namespace {

// "    @     0x55d0c1a2b3c4  tarvic::Start()" per frame, innermost first,
// starting at the caller of this function; with `pastLogging`, at the first
// frame that is neither glog's nor this unit's: the code that logged.
std::string StackTrace(bool pastLogging = false) {
  void* frames[128];
  int count = backtrace(frames, 128);
  char** fallback = backtrace_symbols(frames, count);
  std::string trace;
  bool logging = pastLogging;
  for (int i = 1; i < count; ++i) {
    char name[1024];
    // A return address points past the call; look up the call itself.
    void* pc = static_cast<char*>(frames[i]) - 1;
    const char* shown = "(unknown)";
    if (google::Symbolize(pc, name, sizeof name)) {
      shown = name;
    } else if (fallback != nullptr) {
      shown = fallback[i];
    }
    if (logging) {
      const std::string_view symbol = shown;
      logging = symbol.starts_with("google::") || symbol.starts_with("tarvic::logging::");
      if (logging) continue;
    }
    char line[1200];
    int n = std::snprintf(line, sizeof line, "    @ %18p  %s\n", frames[i], shown);
    trace.append(line, std::min(static_cast<size_t>(n), sizeof line - 1));
  }
  std::free(fallback);
  return trace;
}

// Called by glog after it has written the FATAL line to the log files and
// standard error, and flushed them. glog's own handler would abort (status
// 134), so the stack trace and the exit status are ours. The GNU attribute,
// not [[noreturn]]: glog's pointer type carries it, and clang only converts a
// function whose type has it too.
__attribute__((noreturn)) void OnFatal() {
  std::string trace = StackTrace();
  // glog has already put a heading on standard error.
  WriteAll(STDERR_FILENO, trace.data(), trace.size());
  if (!FLAGS_logtostderr) {
    std::string entry = "*** Check failure stack trace: ***\n" + trace;
    // The FATAL line went to every severity's file; so does its trace.
    for (int sev = google::GLOG_FATAL; sev >= google::GLOG_INFO; --sev) {
      if (google::base::Logger* logger = google::base::GetLogger(sev)) {
        logger->Write(true, std::time(nullptr), entry.data(), entry.size());
      }
    }
  }
  google::FlushLogFiles(google::GLOG_INFO);
  _exit(255);
}

// ---- -log_backtrace_at ------------------------------------------------------

// Set before any thread starts, read-only afterwards.
std::string g_backtrace_file;  // empty: off
int g_backtrace_line = 0;
// Each severity's file writer, as installed by Init (none with
// -logtostderr): glog's GetLogger takes the lock a sink is called under.
google::base::Logger* g_files[google::NUM_SEVERITIES] = {};

// glog calls its sinks for every line once it has written the line to the
// files and the console, under its process-wide lock: the trace goes right
// after the line, everywhere the line went.
class BacktraceSink final : public google::LogSink {
 public:
  void send(google::LogSeverity severity, const char*, const char* base_filename, int line,
            const google::LogMessageTime& time, const char*, size_t) override {
    if (line != g_backtrace_line || g_backtrace_file != base_filename) return;
    const std::string trace = StackTrace(/*pastLogging=*/true);
    for (int sev = severity; sev >= google::GLOG_INFO; --sev) {
      if (g_files[sev] != nullptr) {
        g_files[sev]->Write(severity > FLAGS_logbuflevel, time.timestamp(), trace.data(), trace.size());
      }
    }
    if (FLAGS_logtostderr || FLAGS_alsologtostderr || severity >= FLAGS_stderrthreshold) {
      WriteAll(STDERR_FILENO, trace.data(), trace.size());
    }
  }
};

// ---- the log thread ----------------------------------------------------------

// glog flushes a file only when a later line is written to it, so a quiet
// server would keep its last lines in memory: this thread flushes every 30
// seconds. It also writes the INFO file's batches (logging/batch.hpp) as
// they fill, and once a minute the count of lines the limits left out
// (logging/limit.hpp), with or without log files.
constexpr std::size_t kInfoBatchBytes = 32 * 1024;
constexpr auto kFlushPeriod = std::chrono::seconds(30);
constexpr auto kLeftOutPeriod = std::chrono::minutes(1);

struct LogThread {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  bool batchFull = false;
  BatchedLog* info = nullptr;  // with log files; glog owns it once installed
  std::thread thread;
};

LogThread* g_log_thread = nullptr;  // never destroyed

void StopLogThread() {
  {
    std::lock_guard lock(g_log_thread->mu);
    g_log_thread->stop = true;
  }
  g_log_thread->cv.notify_all();
  if (g_log_thread->thread.joinable()) g_log_thread->thread.join();
  WriteLeftOut();
  google::FlushLogFiles(google::GLOG_INFO);
}

void RunLogThread(LogThread* t) {
  std::unique_lock lock(t->mu);
  const auto start = std::chrono::steady_clock::now();
  auto nextFlush = start + kFlushPeriod;
  auto nextLeftOut = start + kLeftOutPeriod;
  while (!t->stop) {
    t->cv.wait_until(lock, std::min(nextFlush, nextLeftOut), [t] { return t->stop || t->batchFull; });
    if (t->stop) break;
    bool full = std::exchange(t->batchFull, false);
    lock.unlock();
    if (full) t->info->Drain();
    const auto now = std::chrono::steady_clock::now();
    if (now >= nextLeftOut) {
      WriteLeftOut();
      nextLeftOut = now + kLeftOutPeriod;
    }
    if (now >= nextFlush) {
      google::FlushLogFiles(google::GLOG_INFO);
      nextFlush = now + kFlushPeriod;
    }
    lock.lock();
  }
}

void StartLogThread(bool files) {
  auto* t = new LogThread;
  g_log_thread = t;
  if (files) {
    t->info = new BatchedLog(google::base::GetLogger(google::GLOG_INFO), kInfoBatchBytes, [t] {
      {
        std::lock_guard lock(t->mu);
        t->batchFull = true;
      }
      t->cv.notify_one();
    });
    google::base::SetLogger(google::GLOG_INFO, t->info);
  }
  t->thread = std::thread(RunLogThread, t);
  // Joined at a normal exit before glog's own statics go away, so no flush
  // runs into a torn-down library.
  std::atexit(StopLogThread);
}

// ---- INFO lines past glog ---------------------------------------------------

// Set once by Init, before any other thread runs: INFO lines go to the INFO
// file alone, so Info() may write them there itself.
bool g_direct_info = false;

// glog's longest line (its message buffer); a longer one goes through glog,
// which cuts it.
constexpr std::size_t kLongestLine = 30000;

std::string FlagValue(const char* name) {
  std::string value;
  gflags::GetCommandLineOption(name, &value);
  return value;
}

// What glog does with an INFO line under the current options, when it only
// writes it to the INFO file with the usual header: the same holds here.
bool InfoGoesToTheFileAlone() {
  return google::IsGoogleLoggingInitialized() && g_log_thread != nullptr && g_log_thread->info != nullptr &&
         !FLAGS_logtostderr &&
         !FLAGS_logtostdout && !FLAGS_alsologtostderr && FLAGS_stderrthreshold > google::GLOG_INFO &&
         FLAGS_minloglevel <= google::GLOG_INFO && FLAGS_log_prefix && g_backtrace_file.empty() &&
         std::atoi(FlagValue("logemaillevel").c_str()) > google::GLOG_INFO;
}

// The local time of the current second, worked out once a second per thread.
const std::tm& LocalTime(std::time_t second) {
  thread_local std::time_t made = -1;
  thread_local std::tm local{};
  if (second != made) {
    ::localtime_r(&second, &local);
    made = second;
  }
  return local;
}

// The header of a line written at `now` from `file`:`line`, past glog.
PrefixFields HeaderNow(char severity, const timespec& now, const char* file, int line) {
  const std::tm& local = LocalTime(now.tv_sec);
  PrefixFields f;
  f.severity = severity;
  f.month = local.tm_mon + 1;
  f.day = local.tm_mday;
  f.hour = local.tm_hour;
  f.minute = local.tm_min;
  f.second = local.tm_sec;
  f.usec = static_cast<int>(now.tv_nsec / 1000);
  f.pid = g_pid.load(std::memory_order_relaxed);
  f.file = file;
  f.line = line;
  return f;
}

// ---- log files -------------------------------------------------------------

// Set before any thread starts, read-only afterwards.
int32_t g_files_kept = 10;
// Read on every publish, by every worker.
std::atomic<bool> g_log_event_data{true};

std::string HostName() {
  utsname name{};
  if (::uname(&name) != 0) return "(unknown)";
  return name.nodename;
}

// As glog names the user in its file names.
std::string UserName() {
  if (const char* user = std::getenv("USER")) return user;
  passwd pwd{};
  passwd* found = nullptr;
  char buffer[1024];
  if (::getpwuid_r(::geteuid(), &pwd, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
      *found->pw_name != '\0') {
    return found->pw_name;
  }
  return "uid" + std::to_string(::geteuid());
}

// Our writer for every severity's file, in place of glog's (its preamble
// misdescribes our lines).
void InstallLogFiles(const char* argv0) {
  LogFileNames names;
  names.dir = FLAGS_log_dir;
  names.program = std::string(BaseName(argv0 == nullptr ? "" : argv0));
  names.host = HostName();
  names.user = UserName();
  names.pid = g_pid.load(std::memory_order_relaxed);
  names.started = std::time(nullptr);
  const LogFileLimits limits{static_cast<std::size_t>(FLAGS_max_log_size) << 20,
                             static_cast<unsigned>(std::max<int32_t>(g_files_kept, 0))};
  for (int sev = google::GLOG_INFO; sev < google::NUM_SEVERITIES; ++sev) {
    names.severity = google::LogSeverityNames[sev];
    google::base::SetLogger(sev, new LogFile(names, limits));
  }
}

// ---- log directory ---------------------------------------------------------

// Empty when a file can be created (and removed) in dir, else the reason.
std::string ProbeDir(const std::string& dir) {
  std::string path = dir + "/.tarvic-log-probe-XXXXXX";
  int fd = ::mkstemp(path.data());
  if (fd < 0) return std::error_code(errno, std::generic_category()).message();
  ::close(fd);
  ::unlink(path.c_str());
  return {};
}

// The fallback from an unwritable -log_dir is worth one WARNING wherever an
// operator looks: the files, and standard error even when WARNING lines do
// not go there.
void WarnOfFallback(const std::string& warning) {
  if (FLAGS_minloglevel > google::GLOG_WARNING) return;
  const int line = __LINE__ + 1;
  google::LogMessage(__FILE__, line, google::GLOG_WARNING).stream() << warning;
  const bool onConsole = FLAGS_logtostderr || FLAGS_alsologtostderr || FLAGS_stderrthreshold <= google::GLOG_WARNING;
  if (onConsole) return;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::string text = FormatPrefix(HeaderNow('W', now, __FILE__, line)) + warning + "\n";
  WriteAll(STDERR_FILENO, text.data(), text.size());
}

}  // namespace

void SetLogFilesKept(int32_t kept) { g_files_kept = kept; }

void SetLogEventData(bool on) { g_log_event_data.store(on, std::memory_order_relaxed); }

bool LogEventData() { return g_log_event_data.load(std::memory_order_relaxed); }

void SetBacktraceAt(std::string_view fileLine) {
  const std::size_t colon = fileLine.rfind(':');
  if (colon == std::string_view::npos) {
    g_backtrace_file.clear();
    return;
  }
  g_backtrace_file = std::string(fileLine.substr(0, colon));
  g_backtrace_line = std::atoi(std::string(fileLine.substr(colon + 1)).c_str());
}

void SetVerbosity(int32_t v, std::vector<VmoduleItem> items) {
  auto shared = std::make_shared<const std::vector<VmoduleItem>>(std::move(items));
  bool has = !shared->empty();
  {
    std::lock_guard lock(Items().mu);
    Items().items = std::move(shared);
  }
  g_v.store(v, std::memory_order_relaxed);
  g_has_items.store(has, std::memory_order_release);
}

std::string_view ModuleName(std::string_view file) {
  std::string_view base = BaseName(file);
  size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? base : base.substr(0, dot);
}

bool PatternMatches(std::string_view pattern, std::string_view module) {
  if (!IsShellPattern(pattern)) return pattern == module;
  return ::fnmatch(std::string(pattern).c_str(), std::string(module).c_str(), 0) == 0;
}

bool VerboseOn(int level, const char* file) {
  if (g_v.load(std::memory_order_relaxed) >= level) return true;
  if (!g_has_items.load(std::memory_order_acquire)) return false;
  std::shared_ptr<const std::vector<VmoduleItem>> items;
  {
    std::lock_guard lock(Items().mu);
    items = Items().items;
  }
  if (!items) return false;
  std::string_view module = ModuleName(file == nullptr ? "" : file);
  for (const VmoduleItem& item : *items) {
    if (PatternMatches(item.pattern, module)) return item.level >= level;
  }
  return false;
}

std::string FormatPrefix(const PrefixFields& fields) {
  std::string out;
  AppendPrefix(out, fields);
  out.push_back(' ');
  return out;
}

LogDirChoice ChooseLogDir(std::string_view log_dir, const char* tmpdir) {
  std::vector<std::string> candidates;
  if (!log_dir.empty()) candidates.emplace_back(log_dir);
  candidates.emplace_back(tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp");
  LogDirChoice choice;
  std::string failures;
  for (const std::string& dir : candidates) {
    std::string reason = ProbeDir(dir);
    if (reason.empty()) {
      choice.ok = true;
      choice.dir = dir;
      if (!failures.empty()) choice.warning = failures + "; logging to " + dir + " instead";
      return choice;
    }
    failures += failures.empty() ? "log: cannot create log file in " : "; nor in ";
    failures += dir + ": " + reason;
  }
  choice.error = failures;
  return choice;
}

void Init(const char* argv0) {
  if (google::IsGoogleLoggingInitialized()) return;
  // Every log line works out the zone offset with mktime, and glibc checks
  // the zone file on every such call unless TZ is set. Naming the system's
  // default zone keeps the same times without a file system call per line.
  // (Before any thread starts: setenv is not thread-safe.)
  ::setenv("TZ", ":/etc/localtime", /*overwrite=*/0);
  std::string fallback;
  if (!FLAGS_logtostderr) {
    LogDirChoice choice = ChooseLogDir(FLAGS_log_dir, std::getenv("TMPDIR"));
    if (!choice.ok) {
      std::string line = choice.error + "\n";
      WriteAll(STDERR_FILENO, line.data(), line.size());
      std::exit(2);
    }
    // Set even when it was given: glog must not look for a directory of its
    // own (it tries more places than we do).
    FLAGS_log_dir = choice.dir;
    fallback = choice.warning;
  }
  // Log lines name sockets, channels and what was published on them: the
  // files are for the server's user and its group, not for everyone.
  FLAGS_logfile_mode = 0640;
  g_pid.store(static_cast<long>(::getpid()), std::memory_order_relaxed);
  google::InitGoogleLogging(argv0, &GlogPrefix, nullptr);
  // After InitGoogleLogging, which installs glog's own (aborting) handler.
  google::InstallFailureFunction(&OnFatal);
  const bool files = !FLAGS_logtostderr;
  if (files) InstallLogFiles(argv0);
  StartLogThread(files);
  if (files) {
    for (int sev = google::GLOG_INFO; sev < google::NUM_SEVERITIES; ++sev) g_files[sev] = google::base::GetLogger(sev);
  }
  if (!g_backtrace_file.empty()) google::AddLogSink(new BacktraceSink);  // never removed
  g_direct_info = InfoGoesToTheFileAlone();
  if (!fallback.empty()) WarnOfFallback(fallback);
}

void Flush() {
  WriteLeftOut();
  google::FlushLogFiles(google::GLOG_INFO);
}

void Info(const char* file, int line, std::string_view message) {
  if (FLAGS_minloglevel > google::GLOG_INFO) return;
  if (!g_direct_info) {
    google::LogMessage(file, line).stream() << message;
    return;
  }
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  thread_local std::string text;
  text.clear();
  AppendPrefix(text, HeaderNow('I', now, file, line));
  text.push_back(' ');
  text.append(message);
  if (text.size() >= kLongestLine) {
    google::LogMessage(file, line).stream() << message;
    return;
  }
  if (text.back() != '\n') text.push_back('\n');
  g_log_thread->info->Write(google::GLOG_INFO > FLAGS_logbuflevel, now.tv_sec, text.data(), text.size());
}

}  // namespace tarvic::logging
