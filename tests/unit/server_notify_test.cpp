// The readiness datagram reaches a socket named by a path and one in the
// abstract namespace ("@name"), as systemd hands out both.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "server/notify.hpp"

namespace tarvic::server {
namespace {

// A datagram socket bound to `name` ('@' for abstract), with a receive
// deadline far past any machine's pace.
int Bound(const std::string& name) {
  int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, name.data(), name.size());
  socklen_t length = offsetof(sockaddr_un, sun_path) + name.size();
  if (name[0] == '@') {
    address.sun_path[0] = '\0';
  } else {
    ++length;
  }
  timeval limit{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0) << std::strerror(errno);
  return fd;
}

std::string Received(int fd) {
  char buffer[256];
  ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
  return n < 0 ? "nothing" : std::string(buffer, static_cast<std::size_t>(n));
}

TEST(Notify, ReachesPathAndAbstractSockets) {
  const std::string path = std::filesystem::temp_directory_path() / ("tarvic-notify-" + std::to_string(::getpid()));
  const std::string abstract = "@tarvic-notify-" + std::to_string(::getpid());
  for (const std::string& name : {path, abstract}) {
    int fd = Bound(name);
    std::string error;
    EXPECT_TRUE(NotifyTo(name, "READY=1", error)) << error;
    EXPECT_EQ(Received(fd), "READY=1") << name;
    ::close(fd);
  }
  std::remove(path.c_str());
}

TEST(Notify, NoSocketSendsNothingAndAMissingOneIsAnError) {
  std::string error;
  EXPECT_TRUE(NotifyTo("", "READY=1", error));
  EXPECT_FALSE(NotifyTo("/nonexistent/notify", "READY=1", error));
  EXPECT_NE(error.find("/nonexistent/notify"), std::string::npos) << error;
  EXPECT_FALSE(NotifyTo(std::string(200, 'x'), "READY=1", error));
}

TEST(Notify, ReloadingCarriesTheMonotonicClock) {
  EXPECT_TRUE(ReloadingState().starts_with("RELOADING=1\nMONOTONIC_USEC=")) << ReloadingState();
  const auto usec = std::stoll(ReloadingState().substr(std::strlen("RELOADING=1\nMONOTONIC_USEC=")));
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  EXPECT_LE(usec, static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000);
  EXPECT_GT(usec, 0);
}

}  // namespace
}  // namespace tarvic::server
