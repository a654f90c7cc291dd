#pragma once

// A redis-server of a test's own, on a loopback port it picks, stopped by
// its process ID; tests skip when Redis is not installed.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarvic::test {

using namespace std::chrono_literals;

// Every wait of these tests is bounded by this, far past any machine's pace.
constexpr auto kPatience = 30s;

inline std::optional<std::string> FindRedisServer() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/redis-server";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

// A loopback port that was free a moment ago.
inline std::uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

// Whether a Redis on `port` answers PING (or asks for a password).
inline bool Answers(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  timeval limit{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, "PING\r\n", 6, MSG_NOSIGNAL) == 6) {
    char reply[64];
    ssize_t n = ::recv(fd, reply, sizeof reply, 0);
    ok = n > 0 && (reply[0] == '+' || reply[0] == '-');
  }
  ::close(fd);
  return ok;
}

// A redis-server of the test's own, stopped by its pid.
class RedisServer {
 public:
  // Starts one; retries on another port when the one picked was taken.
  bool Start(const std::string& binary, std::vector<std::string> extra = {}) {
    char dir[] = "/tmp/tarvic-redis-XXXXXX";
    if (!::mkdtemp(dir)) return false;
    dir_ = dir;
    for (int attempt = 0; attempt < 10; ++attempt) {
      port_ = FreePort();
      std::vector<std::string> args = {binary, "--port", std::to_string(port_), "--bind", "127.0.0.1",
                                       "--save", "", "--appendonly", "no", "--dir", dir_,
                                       "--logfile", dir_ + "/redis.log", "--daemonize", "no"};
      args.insert(args.end(), extra.begin(), extra.end());
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      pid_ = ::fork();
      if (pid_ < 0) return false;
      if (pid_ == 0) {
        // Ends with the test, should the test itself crash.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::execv(binary.c_str(), argv.data());
        ::_exit(127);
      }
      for (auto deadline = std::chrono::steady_clock::now() + kPatience; std::chrono::steady_clock::now() < deadline;) {
        if (Answers(port_)) return true;
        int status;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) break;  // the port was taken: try another
        std::this_thread::sleep_for(20ms);
      }
      Stop();
    }
    return false;
  }

  // Ends it at once, as a crash would.
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (auto deadline = std::chrono::steady_clock::now() + kPatience; std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(10ms)) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
    }
    Kill();
  }

  ~RedisServer() {
    Stop();
    if (!dir_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(dir_, ignored);
    }
  }

  std::uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::string dir_;
};

}  // namespace tarvic::test
