/*
 * Keeps distinct names in one of two forms; many_, when set, is the one in use. Add moves the
 * names out of few_ when a ninth arrives, and Remove returns to the string only once the set is
 * empty. Nothing here locks, so callers must serialise access.
 */
#include "core/joined.hpp"

#include <algorithm>

namespace tarvic::core {

std::size_t JoinedChannels::FindFew(std::string_view name) const {
  std::string_view few = few_;
  for (std::size_t at = 0; at < few.size();) {
    std::size_t end = few.find('\0', at);
    // Compares whole names, so "ab" does not match inside "abc".
    if (few.substr(at, end - at) == name) return at;
    at = end + 1;
  }
  return std::string_view::npos;
}

bool JoinedChannels::Add(std::string_view name) {
  if (many_) return many_->emplace(name).second;
  if (FindFew(name) != std::string_view::npos) return false;
  if (size() < kFew) {
    few_.append(name);
    few_.push_back('\0');
    return true;
  }
  auto set = std::make_unique<Set>();
  set->reserve(kFew * 2);
  // Names must run before many_ is set, or it would read the set instead of few_.
  for (auto& n : Names()) set->emplace(std::move(n));
  set->emplace(name);
  many_ = std::move(set);
  std::string().swap(few_);
  return true;
}

bool JoinedChannels::Remove(std::string_view name) {
  if (many_) {
    auto it = many_->find(name);
    if (it == many_->end()) return false;
    many_->erase(it);
    if (many_->empty()) many_.reset();
    return true;
  }
  std::size_t at = FindFew(name);
  if (at == std::string_view::npos) return false;
  // The extra byte is the name's NUL; left behind, it would count as an empty name.
  few_.erase(at, name.size() + 1);
  if (few_.empty()) few_.shrink_to_fit();
  return true;
}

bool JoinedChannels::Contains(std::string_view name) const {
  if (many_) return many_->find(name) != many_->end();
  return FindFew(name) != std::string_view::npos;
}

std::size_t JoinedChannels::size() const {
  if (many_) return many_->size();
  return static_cast<std::size_t>(std::count(few_.begin(), few_.end(), '\0'));
}

std::vector<std::string> JoinedChannels::Names() const {
  std::vector<std::string> names;
  if (many_) {
    names.assign(many_->begin(), many_->end());
    return names;
  }
  std::string_view few = few_;
  for (std::size_t at = 0; at < few.size();) {
    std::size_t end = few.find('\0', at);
    names.emplace_back(few.substr(at, end - at));
    at = end + 1;
  }
  return names;
}

}  // namespace tarvic::core
