// libFuzzer entry; the body is shared with the corpus replay test.
#include "targets/targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return tarvic::fuzz::FuzzChannelData(data, size);
}
