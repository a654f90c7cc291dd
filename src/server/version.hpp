#pragma once

// Build-time values shown on the banner's version line; set by the build.
namespace tarvic::server {
extern const char* const version;
extern const char* const buildstamp;
extern const char* const githash;
}  // namespace tarvic::server
