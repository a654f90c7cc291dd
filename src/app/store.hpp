#pragma once

// The application store: every configured application for the life of the
// process, found by application ID (the events API) or by key (the socket
// endpoint). Filled at start-up; a reload adds and removes applications.

#include "app/app.hpp"

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tarvic::app {

// A looked-up application, or the error text when there is none.
struct Found {
  std::shared_ptr<Application> application;
  std::string error;  // "app not found" when application is null
};

class Storage {
 public:
  virtual ~Storage() = default;
  // Returns an error text, empty when the application was added.
  virtual std::string AddApp(std::shared_ptr<Application> application) = 0;
  // Takes the application of that ID out of the look-ups. It is kept alive
  // for the process's life: its sockets and webhook runs may outlast it.
  virtual void RemoveApp(std::string_view appID) = 0;
  virtual Found GetAppByAppID(std::string_view appID) const = 0;
  virtual Found GetAppByKey(std::string_view key) const = 0;
  // Every application, in the order added.
  virtual std::vector<std::shared_ptr<Application>> Applications() const = 0;

  // The sockets refused for a key that no application has (4001): counted
  // here, since they belong to none.
  core::CloseCounts unknownKeyCloses;
};

// Applications in the order they were added; a lookup returns the first that
// matches, compared byte for byte.
class InMemory final : public Storage {
 public:
  std::string AddApp(std::shared_ptr<Application> application) override;
  void RemoveApp(std::string_view appID) override;
  Found GetAppByAppID(std::string_view appID) const override;
  Found GetAppByKey(std::string_view key) const override;
  std::vector<std::shared_ptr<Application>> Applications() const override;

 private:
  mutable std::shared_mutex lock_;
  std::vector<std::shared_ptr<Application>> Apps;
  std::vector<std::shared_ptr<Application>> retired_;
};

std::shared_ptr<InMemory> NewInMemory();

}  // namespace tarvic::app
