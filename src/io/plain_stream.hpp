#pragma once

// A plain TCP client socket after an upgrade, on its worker's Poller rather
// than on Asio's reactor: it holds its descriptor, its waiter while it
// waits, and a write in progress only while the network is full.

#include "io/stream.hpp"

#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>

namespace tarvic::io {

// Takes `fd`, a connected socket, for the worker that runs `worker`. When
// it cannot be watched (or `fd` is -1) the stream is closed from the start:
// its reads and writes fail.
std::unique_ptr<Stream> NewPlainStream(boost::asio::io_context& worker, int fd, std::string remote);

}  // namespace tarvic::io
