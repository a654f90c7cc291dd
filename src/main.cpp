// The program entry: command line, banner, start.

#include "logging/log.hpp"
#include "server/check_config.hpp"
#include "server/command_line.hpp"
#include "server/new_app.hpp"
#include "server/tarvic.hpp"
#include "server/version.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

namespace {

void WriteOut(std::string_view text) {
  while (!text.empty()) {
    // The kernel may take only part of the text, so the loop drops what was written and sends the
    // rest. An interrupted call is retried; any other error, or a write of zero bytes, abandons
    // the remainder silently.
    ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

constexpr std::string_view kPicture =
    " _____  _    ____  __     __ ___  ____ \n"
    "|_   _|/ \\  |  _ \\ \\ \\   / /|_ _|/ ___|\n"
    "  | | / _ \\ | |_) | \\ \\ / /  | || |    \n"
    "  | |/ ___ \\|  _ <   \\ V /   | || |___ \n"
    "  |_/_/   \\_\\_| \\_\\   \\_/   |___|\\____|\n";

std::string VersionText() {
  return std::string(tarvic::server::version) + "+" + tarvic::server::buildstamp + ".git." +
         tarvic::server::githash;
}

}  // namespace

// Six writes: red on, the picture, reset, the welcome line, the version line
// and the credit line.
void printBanner() {
  WriteOut("\033[31m");
  WriteOut(kPicture);
  WriteOut("\033[0m\n");
  WriteOut("\033[32mWelcome to Tarvic, real-time channels on your own servers\033[0m\n");
  WriteOut("\033[32mVersion " + VersionText() + "\033[0m\n");
  WriteOut("\033[33mBuilt by the Tarvic developers, speaking Pusher protocol 7\033[0m\n");
}

int main(int argc, char** argv) {
  // Comes before Init, because the parser stores the logging options that Init then acts on.
  tarvic::server::Options options = tarvic::server::ParseCommandLine(argc, argv);
  // These three answer and exit: no banner, no log files.
  if (options.version) {
    WriteOut("tarvic " + VersionText() + "\n");
    return 0;
  }
  if (!options.new_app.empty()) {
    WriteOut(tarvic::server::NewAppEntry(options.new_app));
    return 0;
  }
  // The result of the check becomes the exit status of the process.
  if (options.check_config) return tarvic::server::CheckConfig(options.config);
  // Goes ahead of the banner: when no log directory is usable, Init ends the process with status 2
  // and standard output stays empty.
  tarvic::logging::Init(argv[0]);
  printBanner();
  // What Start returns is the exit status.
  return tarvic::server::Start(options.config, options.port_file);
}
