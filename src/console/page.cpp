/*
 * Hands out the embedded page, script and style as views of the build's constants, without reading
 * a file at run time.
 */
#include "console/page.hpp"

#include "embedded/console/console.css.hpp"
#include "embedded/console/console.js.hpp"
#include "embedded/console/page.html.hpp"

namespace tarvic::console {

std::string_view Page() { return embedded::kConsolePageHtml; }
std::string_view Script() { return embedded::kConsoleConsoleJs; }
std::string_view Style() { return embedded::kConsoleConsoleCss; }

}  // namespace tarvic::console
