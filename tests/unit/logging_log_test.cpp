/*
 * Checks verbosity, line formats, whole-line output and the choice of a log directory. The
 * formatters, ModuleName and PatternMatches are tested as plain functions of their arguments, with
 * fixed times where a time is needed. The rest touches real state: the verbosity setting shared by
 * the process, the standard error descriptor and directories under /tmp. Each of those has a
 * fixture or guard object that puts things back, even when an ASSERT leaves the test early.
 */
#include "logging/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logging/plain.hpp"

namespace tarvic::logging {
namespace {

// VerboseOn reads process-wide state; every test starts and ends with it off.
class LoggingVerbose : public ::testing::Test {
 protected:
  void SetUp() override { SetVerbosity(0, {}); }
  void TearDown() override { SetVerbosity(0, {}); }
};

TEST_F(LoggingVerbose, OffByDefaultAndOnByV) {
  EXPECT_FALSE(VerboseOn(1, "src/webhooks/webhooks.cpp"));
  // Level 0 is on even at verbosity 0: a line is on when its level is no higher than the one in
  // force.
  EXPECT_TRUE(VerboseOn(0, "src/webhooks/webhooks.cpp"));
  SetVerbosity(2, {});
  EXPECT_TRUE(VerboseOn(1, "x.cpp"));
  EXPECT_TRUE(VerboseOn(2, "x.cpp"));
  EXPECT_FALSE(VerboseOn(3, "x.cpp"));
}

TEST(LoggingModuleName, BaseNameWithoutExtension) {
  EXPECT_EQ(ModuleName("src/webhooks/webhooks.cpp"), "webhooks");
  // Just the last dot of the base name starts the extension, and the dot in the directory name
  // does not count, as the next case shows too.
  EXPECT_EQ(ModuleName("/abs/dir.d/a.test.cpp"), "a.test");
  EXPECT_EQ(ModuleName("dir.d/noext"), "noext");
  EXPECT_EQ(ModuleName("plain"), "plain");
}

TEST(LoggingPatternMatches, LiteralAndShellPatterns) {
  struct Case {
    const char* pattern;
    const char* module;
    bool want;
  };
  const Case cases[] = {
      {"webhooks", "webhooks", true},
      {"webhook", "webhooks", false},    // literal: whole name only
      {"web.+", "webhooks", false},      // not a regular expression
      {"web*", "webhooks", true},
      {"*hooks", "webhooks", true},
      {"webhook?", "webhooks", true},
      {"webhook?", "webhook", false},
      {"[wx]ebhooks", "webhooks", true},
      {"[!w]ebhooks", "webhooks", false},
      {"a\\*b", "a*b", true},            // escaped star matches itself only
      {"a\\*b", "axb", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PatternMatches(c.pattern, c.module), c.want) << c.pattern << " vs " << c.module;
  }
}

TEST_F(LoggingVerbose, VmoduleGivesFileItsLevel) {
  // webhooks.cpp gets level 2 by its exact name and socket.cpp level 1 by the pattern; app.cpp
  // matches neither and stays at the general level, 0.
  SetVerbosity(0, {{"webhooks", 2}, {"sock*", 1}});
  EXPECT_TRUE(VerboseOn(2, "src/webhooks/webhooks.cpp"));
  EXPECT_FALSE(VerboseOn(3, "src/webhooks/webhooks.cpp"));
  EXPECT_TRUE(VerboseOn(1, "src/endpoint/socket.cpp"));
  EXPECT_FALSE(VerboseOn(2, "src/endpoint/socket.cpp"));
  EXPECT_FALSE(VerboseOn(1, "src/app/app.cpp"));
  // The pattern sees the base name without extension, never the directory.
  EXPECT_FALSE(VerboseOn(1, "src/webhooks/app.cpp"));
}

TEST_F(LoggingVerbose, HigherOfVAndVmoduleWins) {
  SetVerbosity(3, {{"webhooks", 1}});
  EXPECT_TRUE(VerboseOn(3, "webhooks.cpp"));  // -v beats the smaller file level
  SetVerbosity(1, {{"webhooks", 4}});
  EXPECT_TRUE(VerboseOn(4, "webhooks.cpp"));
  EXPECT_FALSE(VerboseOn(2, "other.cpp"));
}

TEST_F(LoggingVerbose, FirstMatchingItemDecides) {
  // Order in the list decides, not how exact a pattern is: webhooks matches web* first and gets 1,
  // not 5.
  SetVerbosity(0, {{"web*", 1}, {"webhooks", 5}});
  EXPECT_TRUE(VerboseOn(1, "webhooks.cpp"));
  EXPECT_FALSE(VerboseOn(2, "webhooks.cpp"));  // the later, higher item is never reached
  SetVerbosity(0, {{"nomatch", 1}, {"webhooks", 5}});
  EXPECT_TRUE(VerboseOn(5, "webhooks.cpp"));
}

TEST_F(LoggingVerbose, MacroSkipsTheStreamWhenOff) {
  // Counts how often the streamed expression runs, which shows whether the macro evaluates its
  // operands.
  int evaluated = 0;
  auto touch = [&] { return ++evaluated; };
  TARVIC_VLOG(1) << touch();
  EXPECT_EQ(evaluated, 0);
  // Usable as the whole body of an unbraced if/else.
  if (evaluated == 0)
    TARVIC_VLOG(1) << touch();
  else
    evaluated = 100;
  // If the macro expanded to a bare if, the else above would bind to that one, run because
  // verbosity is off, and set this to 100.
  EXPECT_EQ(evaluated, 0);
  SetVerbosity(1, {});
  TARVIC_VLOG(1) << "verbose line from the unit tests " << touch();
  EXPECT_EQ(evaluated, 1);
}

TEST(LoggingPrefix, Format) {
  PrefixFields f;
  f.severity = 'E';
  f.month = 3;
  f.day = 7;
  f.hour = 4;
  f.minute = 5;
  f.second = 9;
  f.usec = 42;
  f.pid = 123;
  f.file = "webhooks.cpp";
  f.line = 88;
  // Microseconds are padded with zeros to six digits and the process ID with spaces to seven
  // columns, so 123 has four spaces of padding after the separating one. The month here counts
  // from 1, unlike tm_mon.
  EXPECT_EQ(FormatPrefix(f), "E0307 04:05:09.000042     123 webhooks.cpp:88] ");

  f.severity = 'I';
  f.month = 12;
  f.day = 31;
  f.hour = 23;
  f.minute = 59;
  f.second = 59;
  f.usec = 999999;
  f.pid = 4194304;  // seven digits fill the column
  f.file = "src/app/app.cpp";
  f.line = 1;
  EXPECT_EQ(FormatPrefix(f), "I1231 23:59:59.999999 4194304 app.cpp:1] ");

  f.pid = 12345678;  // a wider ID is not cut
  EXPECT_EQ(FormatPrefix(f), "I1231 23:59:59.999999 12345678 app.cpp:1] ");
}

TEST(LoggingPlain, Format) {
  std::tm t{};
  t.tm_year = 2024 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 2;
  t.tm_hour = 3;
  t.tm_min = 4;
  t.tm_sec = 5;
  EXPECT_EQ(FormatPlain(t, "http: TLS handshake error"),
            "2024/01/02 03:04:05 http: TLS handshake error\n");
  // A newline is added when the text does not already end in one, so each call ends its line
  // exactly once.
  EXPECT_EQ(FormatPlain(t, "already ended\n"), "2024/01/02 03:04:05 already ended\n");
  EXPECT_EQ(FormatPlain(t, ""), "2024/01/02 03:04:05 \n");
  // A newline inside the text stays as it is, and the second line gets no stamp.
  EXPECT_EQ(FormatPlain(t, "two\nlines"), "2024/01/02 03:04:05 two\nlines\n");
}

// Standard error redirected to a file for the life of the object.
class CapturedStderr {
 public:
  CapturedStderr() {
    char tmpl[] = "/tmp/tarvic-plain-XXXXXX";
    fd_ = ::mkstemp(tmpl);
    path_ = tmpl;
    // The real standard error must be duplicated before dup2 replaces it, or there would be
    // nothing to go back to.
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fd_, STDERR_FILENO);
  }
  // Restoring here covers a test that ends before Finish; after Finish it does nothing and just
  // the file is removed.
  ~CapturedStderr() { Restore(); ::unlink(path_.c_str()); }
  // Puts standard error back first, then returns what was written meanwhile. The file is read by
  // path through a new stream, so reading starts at its beginning. Threads that write must have
  // been joined by then, or their later lines go to the real standard error.
  std::string Finish() {
    Restore();
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  void Restore() {
    // A second call must not close the same descriptor numbers again, since they may belong to
    // something else by then.
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(fd_);
    saved_ = -1;
  }
  int fd_ = -1;
  int saved_ = -1;
  std::string path_;
};

TEST(LoggingPlain, ConcurrentLinesStayWhole) {
  constexpr int kThreads = 8, kLines = 50;
  const std::string body(20000, 'x');  // well over a pipe's atomic write size
  CapturedStderr capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is copied because the loop changes it while threads run; body can be
    // shared, as it outlives the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) Plain("t" + std::to_string(t) + " " + body);
    });
  }
  for (auto& th : threads) th.join();
  std::string out = capture.Finish();

  const std::regex stamp_re(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d t\d )");
  std::istringstream lines(out);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    // 23 characters come before the body: 19 of date and time, a space, and "t0 " with a one-digit
    // thread number. The check relies on kThreads being at most 10.
    ASSERT_EQ(line.size(), 23 + body.size()) << "line " << count << " is cut or mixed";
    ASSERT_TRUE(std::regex_match(line.substr(0, 23), stamp_re)) << line.substr(0, 40);
    ASSERT_EQ(line.compare(23, std::string::npos, body), 0) << "line " << count;
  }
  // 8 threads with 50 lines each give 400; a lost line would pass the checks in the loop and show
  // up here.
  EXPECT_EQ(count, kThreads * kLines);
}

class LoggingLogDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarvic-logdir-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // rmdir takes an empty directory only, so a test that puts something in dir_ must remove it
  // itself.
  void TearDown() override { ::rmdir(dir_.c_str()); }
  std::string dir_;
};

TEST_F(LoggingLogDir, UsesLogDirWhenWritable) {
  LogDirChoice c = ChooseLogDir(dir_, "/nonexistent-tmpdir");
  ASSERT_TRUE(c.ok) << c.error;
  EXPECT_EQ(c.dir, dir_);
  EXPECT_EQ(c.warning, "");
  // The probe leaves nothing behind (rmdir in TearDown would fail otherwise).
  EXPECT_EQ(::rmdir(dir_.c_str()), 0);
  // Made again so that the fixture has its directory to remove.
  ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
}

TEST_F(LoggingLogDir, FallsBackToTmpdirThenSlashTmp) {
  LogDirChoice c = ChooseLogDir("/nonexistent-logdir", dir_.c_str());
  ASSERT_TRUE(c.ok) << c.error;
  EXPECT_EQ(c.dir, dir_);
  // A -log_dir passed over is worth a warning that names both.
  EXPECT_EQ(c.warning, "log: cannot create log file in /nonexistent-logdir: No such file or directory; logging to " +
                           dir_ + " instead");

  c = ChooseLogDir("", dir_.c_str());
  ASSERT_TRUE(c.ok) << c.error;
  EXPECT_EQ(c.dir, dir_);
  EXPECT_EQ(c.warning, "") << "no -log_dir was given";

  // A null and an empty TMPDIR both count as unset. The cast gives the two list elements one type,
  // which the loop needs to deduce its list.
  for (const char* unset : {static_cast<const char*>(nullptr), ""}) {
    c = ChooseLogDir("", unset);
    ASSERT_TRUE(c.ok) << c.error;
    EXPECT_EQ(c.dir, "/tmp");
  }
}

TEST_F(LoggingLogDir, ReportsEveryFailedDirectory) {
  LogDirChoice c = ChooseLogDir("", "/nonexistent-tmpdir");
  EXPECT_FALSE(c.ok);
  EXPECT_EQ(c.error,
            "log: cannot create log file in /nonexistent-tmpdir: No such file or directory");

  // A regular file is not a directory; /tmp is not tried once TMPDIR is set.
  std::string file = dir_ + "/file";
  ::close(::open(file.c_str(), O_CREAT | O_WRONLY, 0600));
  // The temporary file has to be gone before TearDown, so it is removed as soon as the choice is
  // made.
  c = ChooseLogDir("/nonexistent-logdir", file.c_str());
  ::unlink(file.c_str());
  EXPECT_FALSE(c.ok);
  // Both failures are reported in the order tried, each with its own system error.
  EXPECT_EQ(c.error,
            "log: cannot create log file in /nonexistent-logdir: No such file or directory; "
            "nor in " + file + ": Not a directory");
}

}  // namespace
}  // namespace tarvic::logging
