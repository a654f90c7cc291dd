/*
 * Checks when BatchedLog holds lines back and when it hands them to the wrapped glog logger. The
 * first line passes straight through; later ones collect until a drain, a forced line, a flush or
 * too large a backlog writes them as one call. A fake logger records the calls, and a counter
 * records how often the full-batch callback ran.
 */
#include "logging/batch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvic::logging {
namespace {

// glog's file writer as the batching sees it: what it was handed, in order.
struct FakeFile final : google::base::Logger {
  struct Call {
    std::string what;  // "write" or "flush"
    bool force = false;
    time_t stamp = 0;
    std::string text;
  };
  std::vector<Call> calls;

  // Copies len bytes, so the record needs neither a terminator nor the caller's buffer to stay
  // unchanged.
  void Write(bool force, time_t stamp, const char* message, size_t len) override {
    calls.push_back({"write", force, stamp, std::string(message, len)});
  }
  void Flush() override { calls.push_back({"flush", false, 0, {}}); }
  google::uint32 LogSize() override { return 7; }
};

class Batched : public ::testing::Test {
 protected:
  void Line(const std::string& text, time_t stamp = 100, bool force = false) {
    log.Write(force, stamp, text.data(), text.size());
  }
  FakeFile file;
  int fulls = 0;
  // Declared last, so it is destroyed before the file and the counter it refers to. A batch counts
  // as full at 16 bytes.
  BatchedLog log{&file, 16, [this] { ++fulls; }};
};

TEST_F(Batched, FirstLineGoesThroughLaterLinesWaitForADrain) {
  Line("a\n", 10);
  ASSERT_EQ(file.calls.size(), 1u);
  EXPECT_EQ(file.calls[0].text, "a\n");
  EXPECT_FALSE(file.calls[0].force);
  Line("b\n", 11);
  Line("c\n", 12);
  EXPECT_EQ(file.calls.size(), 1u);
  log.Drain();
  ASSERT_EQ(file.calls.size(), 2u);
  EXPECT_EQ(file.calls[1].what, "write");
  EXPECT_EQ(file.calls[1].text, "b\nc\n");
  EXPECT_EQ(file.calls[1].stamp, 11) << "the batch carries its first line's time";
  log.Drain();
  EXPECT_EQ(file.calls.size(), 2u) << "nothing pending, nothing written";
}

// Each line is 11 bytes: one stays below 16, the second makes 22 and signals, and the third makes
// 33 without a new signal. The drain re-arms it.
TEST_F(Batched, AFullBatchIsSignalledOnceUntilDrained) {
  Line("first\n");
  Line("0123456789\n");
  EXPECT_EQ(fulls, 0);
  Line("0123456789\n");
  Line("0123456789\n");
  EXPECT_EQ(fulls, 1);
  log.Drain();
  Line("0123456789\n");
  Line("0123456789\n");
  EXPECT_EQ(fulls, 2);
  EXPECT_EQ(file.calls.size(), 2u) << "only the drain writes a full batch";
}

// The one signal comes with the first 16 bytes. With nobody draining, the call that brings the
// backlog to 128 bytes writes it all, unforced.
TEST_F(Batched, EightBatchesPendingAreWrittenByTheWriterItself) {
  Line("first\n");
  const std::string line(15, 'x');
  for (int i = 0; i < 8; ++i) Line(line + "\n");  // 128 bytes: eight batches of 16
  ASSERT_EQ(file.calls.size(), 2u) << "no log thread drained them";
  EXPECT_EQ(file.calls[1].text.size(), 128u);
  EXPECT_FALSE(file.calls[1].force);
  EXPECT_EQ(fulls, 1);
}

TEST_F(Batched, AForcedLineComesOutAtOnceAfterThePendingOnes) {
  Line("first\n");
  Line("info\n", 20);
  Line("error\n", 21, /*force=*/true);
  ASSERT_EQ(file.calls.size(), 2u);
  EXPECT_EQ(file.calls[1].text, "info\nerror\n");
  EXPECT_TRUE(file.calls[1].force);
  EXPECT_EQ(file.calls[1].stamp, 20);
}

TEST_F(Batched, FlushWritesThePendingLinesThenFlushesTheFile) {
  Line("first\n");
  Line("later\n");
  log.Flush();
  ASSERT_EQ(file.calls.size(), 3u);
  EXPECT_EQ(file.calls[1].text, "later\n");
  EXPECT_EQ(file.calls[2].what, "flush");
  // With nothing pending, only the flush is passed on, without an empty write before it.
  log.Flush();
  ASSERT_EQ(file.calls.size(), 4u);
  EXPECT_EQ(file.calls[3].what, "flush");
  EXPECT_EQ(log.LogSize(), 7u);
}

}  // namespace
}  // namespace tarvic::logging
