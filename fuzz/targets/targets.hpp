// The bodies of the fuzz targets. Each takes one input of any size and
// returns 0; a broken property stops the process (Violation below), so the
// same body serves libFuzzer and the corpus replay in the unit tests.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarvic::fuzz {

int FuzzWebsocketFrame(const std::uint8_t* data, std::size_t size);
int FuzzHttpPath(const std::uint8_t* data, std::size_t size);
int FuzzJsonDecode(const std::uint8_t* data, std::size_t size);
int FuzzConfig(const std::uint8_t* data, std::size_t size);
int FuzzChannelData(const std::uint8_t* data, std::size_t size);

// Names the input being run, for the report of a violation; the replay
// sets it to the corpus file's path. Not owned: it must outlive the run.
void SetInputName(const char* name);

// Reports the broken property and stops with a trap, which libFuzzer and
// the test runner both see as a crash.
[[noreturn]] void Violation(const char* property, const char* file, int line);

}  // namespace tarvic::fuzz

// Checks a property of the code under test (not of the input).
#define FUZZ_CHECK(condition)                                                   \
  do {                                                                          \
    if (!(condition)) ::tarvic::fuzz::Violation(#condition, __FILE__, __LINE__); \
  } while (false)
