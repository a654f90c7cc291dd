#pragma once

// The route table: path templates with {name} variables, exact methods, one
// level of sub-router under a prefix, and middleware chains. Matching is pure
// (no I/O) so that it is tested and fuzzed on its own; Serve() in serve.hpp
// puts it in front of an exchange.

#include "http/http.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarvic::http {

// The clean form of a path: "/" for an empty one, a leading "/", runs of "/"
// folded, "." dropped, ".." dropping the segment before it, and a trailing "/"
// kept unless the result is "/".
std::string CleanPath(std::string_view path);

// Matches `path` against a template of literal text and {name} variables,
// each variable taking one or more characters other than "/". With `prefix`
// set, the template need only match the beginning of the path.
bool MatchTemplate(std::string_view tmpl, std::string_view path, PathVars& vars, bool prefix = false);

// A route as it was registered: the method and the whole template, prefix
// included.
struct RouteName {
  std::string method;
  std::string tmpl;
};

// Counts what a sub-router serves (the metrics of the HTTP API). Told once
// of every request whose path falls under the sub-router's prefix, after
// its answer, from the worker that served it: it must be cheap and take no
// lock.
class Meter {
 public:
  // No route of the sub-router served the request: none for its path or
  // its method, or a path that is not clean (answered 301).
  static constexpr std::size_t kUnmatched = static_cast<std::size_t>(-1);

  virtual ~Meter() = default;
  // `route`: the index in the sub-router's Routes(), or kUnmatched.
  // `status`: the answer's, 0 when none was sent. `bytesIn` and `bytesOut`:
  // the request's and the answer's, heads included (Exchange::bytesIn).
  virtual void Record(std::size_t route, std::string_view method, unsigned status, std::chrono::nanoseconds took,
                      std::uint64_t bytesIn, std::uint64_t bytesOut) = 0;
};

class Router {
 public:
  struct Match {
    enum Kind { found, methodNotAllowed, notFound } kind = notFound;
    Handler* handler = nullptr;  // the whole chain, middlewares included
    PathVars vars;
    // Who counts the request, if anyone: for a route found, its router's
    // meter; else the meter of the deepest router the path is under. And
    // the route (or Meter::kUnmatched) to record it as.
    Meter* meter = nullptr;
    std::size_t route = Meter::kUnmatched;
  };

  // Building, before the first match.
  void Use(Middleware middleware);
  void Handle(std::string method, std::string tmpl, HandlerPtr handler);
  // A sub-router for the routes under `prefix`; its templates are appended to it.
  Router& PathPrefix(std::string prefix);
  // Has `meter` record every request this router's routes serve, and every
  // request under its prefix that none of them serves. A sub-router's meter
  // is its own: it is not inherited from the router above.
  void Measure(std::shared_ptr<Meter> meter);
  // The routes added with Handle, in order: what a Meter's route indexes
  // refer to.
  std::vector<RouteName> Routes() const;

  // Wraps every route in its middlewares; call once when the table is complete.
  void Compile();

  Match Find(std::string_view method, std::string_view path) const;

 private:
  struct Route {
    std::string method;
    std::string tmpl;                 // full template; for a prefix, the prefix
    HandlerPtr handler;               // as given
    HandlerPtr chain;                 // after Compile
    std::unique_ptr<Router> sub;      // set for a prefix
  };

  struct Search {
    bool pathMatched = false;
    Meter* meter = nullptr;  // of the deepest router the path is under
  };

  void CompileUnder(const std::vector<Middleware>& outer);
  Match FindIn(std::string_view method, std::string_view path, Search& search) const;

  std::vector<Middleware> middlewares_;
  std::shared_ptr<Meter> meter_;
  std::vector<Route> routes_;
  std::string prefix_;
};

}  // namespace tarvic::http
