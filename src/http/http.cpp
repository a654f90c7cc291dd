/*
 * Header fields sit in one flat list that lookups scan from the front, so repeated names survive;
 * returned views point into it and may dangle once the list changes.
 */
#include "http/http.hpp"

#include <strings.h>

namespace tarvic::http {
namespace {

bool SameName(std::string_view a, std::string_view b) {
  // Equal sizes come first, as the one length passed bounds the reads of both views.
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

void Headers::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Set(std::string name, std::string value) {
  // Runs before `name` is moved from; the replaced field goes to the end of the list.
  std::erase_if(fields_, [&](const auto& f) { return SameName(f.first, name); });
  fields_.emplace_back(std::move(name), std::move(value));
}

std::string_view Headers::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (SameName(n, name)) return v;
  }
  // A field present with an empty value reads the same; Has tells them apart.
  return {};
}

bool Headers::Has(std::string_view name) const {
  for (const auto& f : fields_) {
    if (SameName(f.first, name)) return true;
  }
  return false;
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : fields_) {
    if (SameName(n, name)) out.push_back(v);
  }
  return out;
}

Response TextResponse(unsigned status, std::string body) {
  Response r;
  r.status = status;
  r.headers.Set("Content-Type", "text/plain; charset=utf-8");
  r.headers.Set("X-Content-Type-Options", "nosniff");
  r.body = std::move(body);
  return r;
}

}  // namespace tarvic::http
