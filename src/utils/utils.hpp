#pragma once

// Small helpers shared by the socket protocol, the events API and webhooks.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvic::utils {

// HMAC-SHA256 of `message` under `key`, as 64 lowercase hexadecimal digits.
std::string HashMAC(std::string_view message, std::string_view key);

// Compares two texts in time that does not depend on where they differ.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

// A socket ID: two draws of the process-wide generator from [0, 2^31 - 1),
// as "%d.%d".
std::string GenerateSessionID();

// Channel kinds and client events, decided by the name alone.
bool IsPresenceChannel(std::string_view channel);
bool IsPrivateChannel(std::string_view channel);
// "private-encrypted-": a private channel whose data only the application
// and its clients can read.
bool IsEncryptedChannel(std::string_view channel);
// "cache-", "private-cache-", "private-encrypted-cache-", "presence-cache-":
// a channel that keeps its last published event for the next subscriber.
bool IsCacheChannel(std::string_view channel);
bool IsClientEvent(std::string_view event);

// One or more of A-Z a-z 0-9 _ - = @ , . ; and nothing else.
bool IsChannelNameValid(std::string_view channel);

// A decimal integer as written: an optional sign and digits only, leading
// zeros allowed, within 64 bits.
std::optional<std::int64_t> ParseInt64(std::string_view text);

// The value of one hexadecimal digit, or -1.
int HexValue(char c);

// Decodes every %XX ("+" stays "+"); nullopt on a malformed escape.
std::optional<std::string> PercentDecode(std::string_view text);

// Lowercase hexadecimal MD5 of the bytes.
std::string MD5Hex(std::string_view bytes);

// The text with its first letter in lowercase, as an error reads after a
// colon: "Address already in use" -> "address already in use".
std::string LowerFirst(std::string text);

// Removes Unicode white space at both ends of a UTF-8 text.
std::string_view TrimSpace(std::string_view text);

}  // namespace tarvic::utils
