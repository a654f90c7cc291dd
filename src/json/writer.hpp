// A JSON text written item by item into one buffer, for the answers whose
// shape the server fixes (the HTTP API's): the writer places the commas,
// colons and quotes, so that no caller joins JSON by hand. Strings go
// through AppendString; Raw takes a text that is JSON already.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarvic::json {

class Writer {
 public:
  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  // The name of the object's next member; the next item is its value.
  Writer& Key(std::string_view name);
  Writer& String(std::string_view text);
  Writer& Unsigned(std::uint64_t n);
  Writer& Bool(bool b);
  Writer& Null();
  Writer& Raw(std::string_view json);

  // The text written so far; the writer is empty afterwards.
  std::string Take();

 private:
  // Puts the comma in front of an item that is not its container's first.
  void Item();

  std::string out_;
  bool first_ = true;
  bool afterKey_ = false;
};

}  // namespace tarvic::json
