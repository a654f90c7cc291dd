// The service manager's end of the readiness protocol, for the end-to-end
// tests (Node has no Unix datagram sockets): binds a datagram socket at the
// path given, prints "listening" once bound, then each datagram received on
// a line of its own, its line feeds written as "\n". Runs until it is
// killed, or standard output closes.
// usage: tarvic_notify_listener PATH

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2 || std::strlen(argv[1]) >= sizeof(sockaddr_un{}.sun_path)) {
    std::fprintf(stderr, "usage: tarvic_notify_listener PATH\n");
    return 2;
  }
  int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, argv[1]);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("bind");
    return 1;
  }
  std::printf("listening\n");
  std::fflush(stdout);
  char buffer[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0) return 1;
    std::string line;
    for (ssize_t i = 0; i < n; ++i) line += buffer[i] == '\n' ? std::string("\\n") : std::string(1, buffer[i]);
    if (std::printf("%s\n", line.c_str()) < 0 || std::fflush(stdout) != 0) return 0;
  }
}
