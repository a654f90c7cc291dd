#include "server/new_app.hpp"

#include "json/encode.hpp"
#include "utils/random.hpp"

namespace tarvic::server {

std::string NewAppEntry(std::string_view name) {
  // A JSON string is a YAML double-quoted scalar: any name pastes safely.
  std::string quoted;
  json::AppendString(quoted, name);
  const std::string appID = std::to_string(1000000 + utils::RandomInt31n(9000000));
  return "  - name: " + quoted + "\n" +
         "    app_id: \"" + appID + "\"\n" +
         "    key: \"" + utils::RandomHex(10) + "\"\n" +
         "    secret: \"" + utils::RandomHex(32) + "\"\n" +
         "    enabled: true\n";
}

}  // namespace tarvic::server
