/*
 * Writes the broken property, its place and, when one is set, the input's name to stderr, flushing
 * before the trap ends the process.
 */
#include "targets/targets.hpp"

#include <cstdio>

namespace tarvic::fuzz {
namespace {
const char* inputName = nullptr;
}

void SetInputName(const char* name) { inputName = name; }

void Violation(const char* property, const char* file, int line) {
  std::fprintf(stderr, "fuzz property violated: %s\n  at %s:%d\n", property, file, line);
  if (inputName != nullptr) std::fprintf(stderr, "  input: %s\n", inputName);
  std::fflush(stderr);
  __builtin_trap();
}

}  // namespace tarvic::fuzz
