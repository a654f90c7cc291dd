/*
 * Builds JSON text by appending to out_. Values, keys and opening brackets pass through Item,
 * which places commas by two flags: first_ for a container's start, afterKey_ for a pending value.
 * Callers pair each Begin with its End and follow each Key with one value.
 */
#include "json/writer.hpp"

#include "json/encode.hpp"

#include <utility>

namespace tarvic::json {

void Writer::Item() {
  if (afterKey_) {
    afterKey_ = false;
  } else if (!first_) {
    out_.push_back(',');
  }
  first_ = false;
}

Writer& Writer::BeginObject() {
  Item();
  out_.push_back('{');
  first_ = true;
  return *this;
}

Writer& Writer::EndObject() {
  out_.push_back('}');
  // The closed object was itself an item, so even after an empty one the next sibling takes a
  // comma: [{},1].
  first_ = false;
  return *this;
}

Writer& Writer::BeginArray() {
  Item();
  out_.push_back('[');
  first_ = true;
  return *this;
}

Writer& Writer::EndArray() {
  out_.push_back(']');
  first_ = false;
  return *this;
}

Writer& Writer::Key(std::string_view name) {
  Item();
  AppendString(out_, name);
  out_.push_back(':');
  afterKey_ = true;
  return *this;
}

Writer& Writer::String(std::string_view text) {
  Item();
  AppendString(out_, text);
  return *this;
}

Writer& Writer::Unsigned(std::uint64_t n) {
  Item();
  out_ += std::to_string(n);
  return *this;
}

Writer& Writer::Bool(bool b) { return Raw(b ? "true" : "false"); }

Writer& Writer::Null() { return Raw("null"); }

Writer& Writer::Raw(std::string_view json) {
  Item();
  out_ += json;
  return *this;
}

std::string Writer::Take() {
  first_ = true;
  afterKey_ = false;
  return std::exchange(out_, {});
}

}  // namespace tarvic::json
