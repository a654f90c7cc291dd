// The answer writer's commas and nesting: each shape the API writes, empty
// containers among them, and a writer used again after Take.

#include "json/writer.hpp"

#include <gtest/gtest.h>

namespace tarvic::json {
namespace {

TEST(JsonWriter, PlacesCommasAndColonsAtEveryLevel) {
  Writer w;
  w.BeginObject().Key("channels").BeginObject();
  w.Key("a\"b").BeginObject().EndObject();
  w.Key("c").BeginObject().Key("user_count").Unsigned(2).Key("subscription_count").Unsigned(0).EndObject();
  w.EndObject();
  w.Key("users").BeginArray().BeginObject().Key("id").String("<u>").EndObject().BeginObject().EndObject().EndArray();
  w.Key("none").BeginArray().EndArray();
  w.Key("occupied").Bool(false).Key("cache").Null().Key("data").Raw(R"("{\"x\":1}")");
  w.EndObject();
  EXPECT_EQ(w.Take(), R"({"channels":{"a\"b":{},"c":{"user_count":2,"subscription_count":0}},)"
                      R"("users":[{"id":"\u003cu\u003e"},{}],"none":[],"occupied":false,"cache":null,)"
                      R"("data":"{\"x\":1}"})");
}

TEST(JsonWriter, StartsAfreshAfterTake) {
  Writer w;
  w.BeginArray().Unsigned(1).Unsigned(2).EndArray();
  EXPECT_EQ(w.Take(), "[1,2]");
  w.BeginObject().EndObject();
  EXPECT_EQ(w.Take(), "{}");
}

}  // namespace
}  // namespace tarvic::json
