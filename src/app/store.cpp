/*
 * Scans a vector of applications under a shared lock for look-ups and takes the lock exclusively
 * to add or remove, handing out shared pointers that stay usable once the lock is released.
 */
#include "app/store.hpp"

#include <algorithm>
#include <mutex>

namespace tarvic::app {
namespace {

constexpr std::string_view kNotFound = "app not found";

}  // namespace

std::string InMemory::AddApp(std::shared_ptr<Application> application) {
  std::unique_lock hold(lock_);
  Apps.push_back(std::move(application));
  return {};
}

void InMemory::RemoveApp(std::string_view appID) {
  std::unique_lock hold(lock_);
  auto it = std::find_if(Apps.begin(), Apps.end(), [&](const auto& a) { return a->AppID == appID; });
  if (it == Apps.end()) return;
  retired_.push_back(std::move(*it));
  Apps.erase(it);
}

Found InMemory::GetAppByAppID(std::string_view appID) const {
  std::shared_lock hold(lock_);
  for (const auto& a : Apps) {
    if (a->AppID == appID) return {a, {}};
  }
  return {nullptr, std::string(kNotFound)};
}

Found InMemory::GetAppByKey(std::string_view key) const {
  std::shared_lock hold(lock_);
  for (const auto& a : Apps) {
    // The key is read from the settings in force at each look-up, so a reload that changes a key
    // needs no update here.
    if (a->Current()->Key == key) return {a, {}};
  }
  return {nullptr, std::string(kNotFound)};
}

std::vector<std::shared_ptr<Application>> InMemory::Applications() const {
  std::shared_lock hold(lock_);
  return Apps;
}

std::shared_ptr<InMemory> NewInMemory() { return std::make_shared<InMemory>(); }

}  // namespace tarvic::app
