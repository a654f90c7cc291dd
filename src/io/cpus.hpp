#pragma once

// How many CPUs this process may run on: the count a `workers: 0` takes.
// The host's core count overstates it under an affinity mask (taskset, a
// CPUSet of systemd) or a container's CPU quota, where a worker per core
// would only make threads that wait for each other's turn.

#include <optional>
#include <string>
#include <string_view>

namespace tarvic::io {

// The path of the process's own cgroup v2 from /proc/self/cgroup's text:
// the "0::PATH" line; nullopt without one (cgroup v1 alone).
std::optional<std::string> UnifiedCgroup(std::string_view procSelfCgroup);

// The CPUs a cgroup v2 cpu.max allows, "QUOTA PERIOD" in microseconds,
// rounded up ("150000 100000" is 2); nullopt for "max" (no quota) or text
// that is not of that form.
std::optional<unsigned> QuotaCPUs(std::string_view cpuMax);

// The smaller of the CPUs of the affinity mask and of the own cgroup's
// quota; at least 1.
unsigned UsableCPUs();

}  // namespace tarvic::io
