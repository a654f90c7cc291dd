/*
 * Sends state datagrams to the service manager's socket. Notify looks the name up on each call and
 * hands it to NotifyTo, which opens a socket, sends once and closes it, so no descriptor is kept
 * between calls.
 */
#include "server/notify.hpp"

#include "logging/log.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace tarvic::server {

bool NotifyTo(std::string_view socketName, std::string_view state, std::string& error) {
  if (socketName.empty()) return true;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // `>=` keeps a byte for the terminating NUL: with Linux's 108-byte sun_path, the longest name
  // taken has 107 bytes.
  if (socketName.size() >= sizeof(address.sun_path)) {
    error = "NOTIFY_SOCKET is longer than a socket path";
    return false;
  }
  std::memcpy(address.sun_path, socketName.data(), socketName.size());
  // An abstract name has no terminating NUL: its length is all it has.
  if (address.sun_path[0] == '@') address.sun_path[0] = '\0';
  // Tests socketName, as the '@' in the address is already overwritten. "/run/n" counts 6 + 1
  // bytes after the offset, "@n" only 2: a counted NUL would be part of an abstract name.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketName.size() +
                                             (socketName[0] == '@' ? 0 : 1));
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  ssize_t sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address), length);
  // Saved before close, which may overwrite errno.
  const int sendError = errno;
  ::close(fd);
  if (sent != static_cast<ssize_t>(state.size())) {
    error = "send to " + std::string(socketName) + ": " + std::strerror(sendError);
    return false;
  }
  return true;
}

std::string ReloadingState() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // 2 s and 5000999 ns give 2005000: the odd nanoseconds are cut off.
  const auto usec = static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
  return "RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec);
}

void Notify(std::string_view state) {
  const char* name = std::getenv("NOTIFY_SOCKET");
  std::string error;
  if (name && !NotifyTo(name, state, error)) LOG(WARNING) << "service manager: " << error;
}

}  // namespace tarvic::server
