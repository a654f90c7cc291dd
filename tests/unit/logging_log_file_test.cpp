/*
 * Checks the log file writer on a real temporary directory: the preamble, the file name, the link
 * to the newest file, and the switch to a new file at the size limit. The fixture gives fixed
 * names, number and start time, so expected file names can be built from a line's time stamp
 * alone.
 */
#include "logging/log_file.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace tarvic::logging {
namespace {

namespace fs = std::filesystem;

TEST(LogFilePreamble, SaysWhenWhereHowLongAndTheLineFormat) {
  std::tm created{};
  // tm counts years from 1900 and months from 0, so 11 is December. The duration of 3725 seconds
  // is 3600 + 2 * 60 + 5, hence 1:02:05.
  created.tm_year = 2026 - 1900;
  created.tm_mon = 11;
  created.tm_mday = 5;
  created.tm_hour = 7;
  created.tm_min = 8;
  created.tm_sec = 9;
  EXPECT_EQ(Preamble(created, "node-1", 3725),
            "Log file created at: 2026/12/05 07:08:09\n"
            "Running on machine: node-1\n"
            "Running duration (h:mm:ss): 1:02:05\n"
            "Log line format: [IWEF]mmdd hh:mm:ss.uuuuuu processid file:line] msg\n");
}

class LogFileInDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char pattern[] = "/tmp/tarvic-log-file-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
    names = {dir, "tarvic", "host", "user", "ERROR", 4242, started};
  }
  void TearDown() override {
    // The flag is global to the process. Its value was saved when the fixture was built, before a
    // test body could change it.
    FLAGS_max_log_size = savedMaxSize;
    fs::remove_all(dir);
  }
  static std::string Read(const fs::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Local time of `stamp` as the file names write it.
  static std::string NameStamp(time_t stamp) {
    // Uses the local time zone, so the expected names hold wherever the test runs.
    std::tm tm{};
    ::localtime_r(&stamp, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &tm);
    return text;
  }

  const time_t started = 1'700'000'000;
  const google::uint32 savedMaxSize = FLAGS_max_log_size;
  std::string dir;
  LogFileNames names;
};

TEST_F(LogFileInDir, MakesTheFileOnTheFirstLineWithItsPreambleAndLink) {
  LogFile file(names);
  EXPECT_TRUE(fs::is_empty(dir)) << "no file before a line";
  file.Write(false, 0, "", 0);
  EXPECT_TRUE(fs::is_empty(dir)) << "an empty write makes no file";

  const std::string line = "E1114 22:13:30.000000    4242 x.cpp:1] one\n";
  // The file is named after this line's time, not the start time, and the 30 seconds between them
  // appear as the duration 0:00:30.
  file.Write(false, started + 30, line.data(), line.size());
  const std::string name = "tarvic.host.user.log.ERROR." + NameStamp(started + 30) + ".4242";
  ASSERT_TRUE(fs::exists(fs::path(dir) / name));
  // The link holds the bare file name, without the directory.
  EXPECT_EQ(fs::read_symlink(fs::path(dir) / "tarvic.ERROR"), name);
  // The first line of a file is out at once.
  const std::string text = Read(fs::path(dir) / name);
  EXPECT_TRUE(text.ends_with("Running duration (h:mm:ss): 0:00:30\n"
                             "Log line format: [IWEF]mmdd hh:mm:ss.uuuuuu processid file:line] msg\n" + line))
      << text;
  // The size includes the preamble, not just the logged line.
  EXPECT_EQ(file.LogSize(), text.size());
}

TEST_F(LogFileInDir, StartsANewFileWithItsOwnPreambleOnceTheMaximumSizeIsReached) {
  // glog counts this flag in megabytes, so the 1 << 20 bytes below reach the limit with a single
  // write. The next line then opens the second file. It is stamped one second later because names
  // only resolve seconds, and an equal stamp would give an equal name.
  FLAGS_max_log_size = 1;
  LogFile file(names);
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

}  // namespace
}  // namespace tarvic::logging
