#pragma once

// The route table: path templates with {name} variables, exact methods, one
// level of sub-router under a prefix, and middleware chains. Matching is pure
// (no I/O) so that it is tested and fuzzed on its own; Serve() in serve.hpp
// puts it in front of an exchange.

#include "http/http.hpp"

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

class Router {
 public:
  struct Match {
    enum Kind { found, methodNotAllowed, notFound } kind = notFound;
    Handler* handler = nullptr;  // the whole chain, middlewares included
    PathVars vars;
  };

  // Building, before the first match.
  void Use(Middleware middleware);
  void Handle(std::string method, std::string tmpl, HandlerPtr handler);
  // A sub-router for the routes under `prefix`; its templates are appended to it.
  Router& PathPrefix(std::string prefix);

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

  void CompileUnder(const std::vector<Middleware>& outer);
  Match FindIn(std::string_view method, std::string_view path, bool& pathMatched) const;

  std::vector<Middleware> middlewares_;
  std::vector<Route> routes_;
  std::string prefix_;
};

}  // namespace tarvic::http
