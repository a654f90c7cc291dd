#pragma once

// The locks of the shared state, and the one order they are taken in. A
// thread that holds one of them takes only locks further down the list,
// never one above it, and holds none across a suspension or any I/O:
//
//   1. the store's (app::InMemory): the applications by ID and key;
//   2. an application's (app::Application): its connections and channels
//      by name. It is taken alone: no channel lock is taken under it, and
//      it is never taken under a channel's;
//   3. a channel's (core::Channel): its subscriptions and members. A
//      fan-out holds it, shared, while it queues the frame on each
//      connection, or hands each worker a delivery;
//   4. a connection's write lock (core::Connection): its outbound
//      queue. Queuing may wake the connection's socket;
//   5. a worker's wake queue (core::WakeQueue): the sockets and the
//      deliveries handed to that worker. The worker runs what it takes out
//      with the queue's lock released.
//
// The webhook client's connection pools have a lock of their own, which is
// taken alone. An application's cache (app::Cache) is taken under a
// channel's lock, or alone, and takes none. So are the debug console's (feed/feed.hpp), the list of
// its watchers and each watcher's queue; a hook point notes with no other
// lock held.
