#pragma once

// The per-application limits (config::AppLimits) as the application applies
// them: the bounds of a presence channel's members, and what a socket that
// one of them refuses is told. The connection quota is in Connect, the
// client event rate in the socket's handler, the authorization deadline in
// endpoint/authorize.hpp.

#include "app/app.hpp"
#include "core/channel.hpp"
#include "core/frame.hpp"

#include <string_view>

namespace tarvic::app {

core::MemberLimits MemberLimitsOf(const Settings& settings);

// A "pusher:error" with code null and `message`: a refused subscription
// whose socket stays open.
core::Frame RefusalFrame(std::string_view message);

}  // namespace tarvic::app
