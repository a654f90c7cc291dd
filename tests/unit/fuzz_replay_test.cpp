// Replays every input of the fuzz corpus (fuzz/corpus/<target>/) through the
// same target bodies the libFuzzer binaries run, so that the seeds and every
// input that once broke a property are checked on each test run, with no
// clang needed. A broken property stops the process and names the file.

#include "targets/targets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tarvic::fuzz {
namespace {

struct Target {
  const char* name;  // the corpus folder
  int (*body)(const std::uint8_t*, std::size_t);
};

void PrintTo(const Target& t, std::ostream* os) { *os << "corpus " << t.name; }

class FuzzReplay : public testing::TestWithParam<Target> {};

TEST_P(FuzzReplay, EveryCorpusInputKeepsTheProperties) {
  const std::filesystem::path dir = std::filesystem::path(TARVIC_FUZZ_CORPUS_DIR) / GetParam().name;
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty()) << "no corpus in " << dir;

  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    ASSERT_TRUE(in) << file;
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string name = file.string();
    SetInputName(name.c_str());
    EXPECT_EQ(GetParam().body(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 0) << file;
  }
  SetInputName(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Corpus, FuzzReplay,
                         testing::Values(Target{"websocket_frame", &FuzzWebsocketFrame},
                                         Target{"http_path", &FuzzHttpPath},
                                         Target{"json_decode", &FuzzJsonDecode},
                                         Target{"config", &FuzzConfig},
                                         Target{"channel_data", &FuzzChannelData}),
                         [](const testing::TestParamInfo<Target>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarvic::fuzz
