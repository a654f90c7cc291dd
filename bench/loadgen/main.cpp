// tarvic_loadgen: the load generator of bench/. One process holds up to
// about 15,000 sockets (the per-process descriptor limit is 20,000);
// bench/run starts several and adds up their reports.
#include "runtime.hpp"

#include <cstdio>

int main(int argc, char** argv) {
  bench::Options o;
  std::string error;
  if (!bench::ParseOptions(argc, argv, o, error)) {
    std::fprintf(stderr, "tarvic_loadgen: %s\n%s", error.c_str(), bench::Usage().c_str());
    return 2;
  }
  if (o.mode == "subscribe" || o.mode == "idle") return bench::RunSubscribe(o);
  if (o.mode == "publish") return bench::RunPublish(o);
  if (o.mode == "presence") return bench::RunPresence(o);
  if (o.mode == "burst") return bench::RunBurst(o);
  std::fprintf(stderr, "tarvic_loadgen: unknown mode %s\n%s", o.mode.c_str(), bench::Usage().c_str());
  return 2;
}
