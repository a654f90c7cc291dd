/*
 * Exercises LogFile on a real temporary directory: lines go in with chosen timestamps, and the
 * tests then read back the files, the link to the newest one and the directory's contents. The
 * write time matters twice, since it gives the stamp in a new file's name and, less the start time
 * in LogFileNames, the running duration in the preamble. Size limits are small enough for one
 * write to fill a file, so the next write with a later second starts another.
 */
#include "logging/log_file.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tarvic::logging {
namespace {

namespace fs = std::filesystem;

TEST(LogFilePreamble, SaysWhenWhereHowLongAndTheLineFormat) {
  std::tm created{};
  // std::tm counts years from 1900 and months from zero, so 11 is December, printed as 12.
  created.tm_year = 2026 - 1900;
  created.tm_mon = 11;
  created.tm_mday = 5;
  created.tm_hour = 7;
  created.tm_min = 8;
  created.tm_sec = 9;
  // 3725 seconds are 1 hour (3600), 2 minutes (120) and 5 seconds; the hours are not padded.
  EXPECT_EQ(Preamble(created, "node-1", 3725),
            "Log file created at: 2026/12/05 07:08:09\n"
            "Running on machine: node-1\n"
            "Running duration (h:mm:ss): 1:02:05\n"
            "Log line format: [IWEF]mmdd hh:mm:ss.uuuuuu processid file:line] msg\n");
}

class LogFileInDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tarvic-log-file-test-XXXXXX";
    // mkdtemp fills in the X's in place, hence the writable array. dir is set after this check, so
    // on failure TearDown gets an empty path and removes nothing.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
    names = {dir, "tarvic", "host", "user", "ERROR", 4242, started};
  }
  void TearDown() override { fs::remove_all(dir); }
  // A file that cannot be opened reads as empty text, so a missing log file fails the content
  // checks instead of throwing.
  static std::string Read(const fs::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Local time of `stamp` as the file names write it.
  static std::string NameStamp(time_t stamp) {
    std::tm tm{};
    ::localtime_r(&stamp, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &tm);
    return text;
  }

  // A fixed start time makes every duration predictable, and file names are built as offsets from
  // it.
  const time_t started = 1'700'000'000;
  std::string dir;
  LogFileNames names;
};

TEST_F(LogFileInDir, MakesTheFileOnTheFirstLineWithItsPreambleAndLink) {
  LogFile file(names, {});
  EXPECT_TRUE(fs::is_empty(dir)) << "no file before a line";
  file.Write(false, 0, "", 0);
  EXPECT_TRUE(fs::is_empty(dir)) << "an empty write makes no file";

  const std::string line = "E1114 22:13:30.000000    4242 x.cpp:1] one\n";
  file.Write(false, started + 30, line.data(), line.size());
  const std::string name = "tarvic.host.user.log.ERROR." + NameStamp(started + 30) + ".4242";
  ASSERT_TRUE(fs::exists(fs::path(dir) / name));
  // The link holds the bare file name, not a path, so it still resolves if the directory is moved.
  EXPECT_EQ(fs::read_symlink(fs::path(dir) / "tarvic.ERROR"), name);
  // The first line of a file is out at once.
  const std::string text = Read(fs::path(dir) / name);
  EXPECT_TRUE(text.ends_with("Running duration (h:mm:ss): 0:00:30\n"
                             "Log line format: [IWEF]mmdd hh:mm:ss.uuuuuu processid file:line] msg\n" + line))
      << text;
  // The size counts the preamble as well as the line.
  EXPECT_EQ(file.LogSize(), text.size());
}

TEST_F(LogFileInDir, StartsANewFileWithItsOwnPreambleOnceTheMaximumSizeIsReached) {
  LogFile file(names, {.maxBytes = 1 << 20, .kept = 0});
  // This one write takes the file to the maximum by itself, so the next line must go to a new
  // file.
  const std::string big(1 << 20, 'x');
  file.Write(false, started, big.data(), big.size());
  const std::string line = "E1114 22:13:31.000000    4242 x.cpp:2] two\n";
  file.Write(true, started + 1, line.data(), line.size());

  const std::string second = "tarvic.host.user.log.ERROR." + NameStamp(started + 1) + ".4242";
  EXPECT_EQ(fs::read_symlink(fs::path(dir) / "tarvic.ERROR"), second);
  const std::string text = Read(fs::path(dir) / second);
  EXPECT_TRUE(text.starts_with("Log file created at: ")) << text;
  EXPECT_TRUE(text.ends_with("file:line] msg\n" + line)) << text;
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}), 3) << "two files, one link";
}

// A file's name has a stamp of whole seconds: a full file takes more lines
// until the second changes, rather than lose them to a name already taken.
TEST_F(LogFileInDir, AFullFileKeepsItsLinesUntilTheNextSecond) {
  // 16 bytes is less than the preamble alone, so the file is full from its first line on.
  LogFile file(names, {.maxBytes = 16, .kept = 0});
  const std::string line = "E1114 22:13:30.000000    4242 x.cpp:1] a line longer than the limit\n";
  // The time stays the same for all three writes, so a new file would need the name already in
  // use.
  for (int i = 0; i < 3; ++i) file.Write(false, started, line.data(), line.size());
  // The later lines were written without a forced flush and may still be buffered, so they must be
  // pushed out before the file is read.
  file.Flush();
  const std::string name = "tarvic.host.user.log.ERROR." + NameStamp(started) + ".4242";
  EXPECT_TRUE(Read(fs::path(dir) / name).ends_with(line + line + line));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}), 2) << "one file, one link";
}

// Rolling with a tiny size keeps the newest files of its severity, and
// leaves everything else in the directory alone.
TEST_F(LogFileInDir, RollingRemovesTheOldestOfItsOwnFilesOnly) {
  const fs::path d(dir);
  const std::string older = "tarvic.host.user.log.ERROR.20000101-000000.1";  // an earlier run
  const std::vector<std::string> others = {
      "tarvic.host.user.log.INFO.20000101-000000.1",       // another severity
      "tarvic.otherhost.user.log.ERROR.20000101-000000.1", // another host's
      "other.host.user.log.ERROR.20000101-000000.1",       // another program's
      "tarvic.host.user.log.ERROR.20000101-000000.1.gz",   // not of the pattern
      "notes.txt",
  };
  std::ofstream(d / older) << "old";
  for (const std::string& name : others) std::ofstream(d / name) << "kept";
  // Named like an old log file, but a link and a directory: never followed nor removed.
  std::ofstream(d / "target.txt") << "the link's target";
  fs::create_symlink("target.txt", d / "tarvic.host.user.log.ERROR.20000101-000000.2");
  fs::create_directory(d / "tarvic.host.user.log.ERROR.20000101-000000.3");

  // The pattern matches five regular files in the end: the earlier run's and one for each of the
  // four writes below. Keeping 2 leaves those of the last two writes.
  LogFile file(names, {.maxBytes = 16, .kept = 2});
  const std::string line = "E1114 22:13:30.000000    4242 x.cpp:1] a line longer than the limit\n";
  // Each write comes a second later and finds the file full, so each makes a file with its own
  // stamp.
  for (int i = 0; i < 4; ++i) file.Write(true, started + i, line.data(), line.size());

  auto stamped = [&](int i) { return "tarvic.host.user.log.ERROR." + NameStamp(started + i) + ".4242"; };
  EXPECT_FALSE(fs::exists(d / older)) << "the earlier run's file went first";
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(fs::exists(d / stamped(i))) << i;
  for (int i = 2; i < 4; ++i) EXPECT_TRUE(fs::exists(d / stamped(i))) << i;
  EXPECT_EQ(fs::read_symlink(d / "tarvic.ERROR"), stamped(3));
  for (const std::string& name : others) EXPECT_TRUE(fs::exists(d / name)) << name;
  EXPECT_TRUE(fs::is_symlink(d / "tarvic.host.user.log.ERROR.20000101-000000.2"));
  // Following the link when removing or writing would have damaged this text.
  EXPECT_EQ(Read(d / "target.txt"), "the link's target");
  EXPECT_TRUE(fs::is_directory(d / "tarvic.host.user.log.ERROR.20000101-000000.3"));
}

}  // namespace
}  // namespace tarvic::logging
