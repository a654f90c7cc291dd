#include "http/router.hpp"

#include <boost/container/small_vector.hpp>

#include <stdexcept>
#include <utility>

namespace tarvic::http {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> segments;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    std::size_t start = i;
    while (i < path.size() && path[i] != '/') ++i;
    std::string_view segment = path.substr(start, i - start);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(segment);
  }
  std::string out;
  for (auto segment : segments) {
    out.push_back('/');
    out.append(segment);
  }
  if (out.empty()) return "/";
  if (path.back() == '/') out.push_back('/');
  return out;
}

namespace {

// The variables a match took so far, in template order: views into the
// template and the path, copied out only once the whole template matched.
using Captures = boost::container::small_vector<std::pair<std::string_view, std::string_view>, 4>;

bool MatchFrom(std::string_view tmpl, std::string_view path, Captures& captures, bool prefix) {
  while (!tmpl.empty()) {
    if (tmpl.front() != '{') {
      auto literalEnd = tmpl.find('{');
      std::string_view literal = tmpl.substr(0, literalEnd);
      if (path.substr(0, literal.size()) != literal) return false;
      tmpl.remove_prefix(literal.size());
      path.remove_prefix(literal.size());
      continue;
    }
    auto close = tmpl.find('}');
    if (close == std::string_view::npos) throw std::logic_error("route template without '}'");
    std::string_view name = tmpl.substr(1, close - 1);
    std::string_view rest = tmpl.substr(close + 1);
    // A variable takes a run of non-"/" characters: try the longest first.
    std::size_t run = 0;
    while (run < path.size() && path[run] != '/') ++run;
    for (std::size_t take = run; take >= 1; --take) {
      captures.emplace_back(name, path.substr(0, take));
      if (MatchFrom(rest, path.substr(take), captures, prefix)) return true;
      captures.pop_back();
    }
    return false;
  }
  return prefix || path.empty();
}

// A variable named twice keeps its last value.
void Store(const Captures& captures, PathVars& vars) {
  for (const auto& [name, value] : captures) {
    auto it = vars.find(name);
    if (it == vars.end()) {
      vars.emplace(std::string(name), std::string(value));
    } else {
      it->second.assign(value);
    }
  }
}

}  // namespace

bool MatchTemplate(std::string_view tmpl, std::string_view path, PathVars& vars, bool prefix) {
  Captures captures;
  if (!MatchFrom(tmpl, path, captures, prefix)) return false;
  Store(captures, vars);
  return true;
}

void Router::Use(Middleware middleware) { middlewares_.push_back(std::move(middleware)); }

void Router::Handle(std::string method, std::string tmpl, HandlerPtr handler) {
  routes_.push_back(Route{std::move(method), prefix_ + tmpl, std::move(handler), nullptr, nullptr});
}

Router& Router::PathPrefix(std::string prefix) {
  auto sub = std::make_unique<Router>();
  sub->prefix_ = prefix_ + prefix;
  Router& ref = *sub;
  routes_.push_back(Route{"", prefix_ + prefix, nullptr, nullptr, std::move(sub)});
  return ref;
}

void Router::Measure(std::shared_ptr<Meter> meter) { meter_ = std::move(meter); }

std::vector<RouteName> Router::Routes() const {
  std::vector<RouteName> names;
  for (const auto& route : routes_) {
    if (!route.sub) names.push_back(RouteName{route.method, route.tmpl});
  }
  return names;
}

void Router::Compile() { CompileUnder({}); }

void Router::CompileUnder(const std::vector<Middleware>& outer) {
  // Outer middlewares wrap inner ones; within a list the first added is outermost.
  std::vector<Middleware> chain = outer;
  chain.insert(chain.end(), middlewares_.begin(), middlewares_.end());
  for (auto& route : routes_) {
    if (route.sub) {
      route.sub->CompileUnder(chain);
      continue;
    }
    HandlerPtr h = route.handler;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) h = (*it)(h);
    route.chain = std::move(h);
  }
}

Router::Match Router::FindIn(std::string_view method, std::string_view path, Search& search) const {
  // Unmatched requests are counted by the deepest router they fall under.
  search.meter = meter_.get();
  std::size_t index = 0;  // of the route among those added with Handle
  for (const auto& route : routes_) {
    Captures captures;
    if (route.sub) {
      // The sub-router's templates hold the prefix's variables too.
      if (!MatchFrom(route.tmpl, path, captures, /*prefix=*/true)) continue;
      Search under = search;
      Match m = route.sub->FindIn(method, path, under);
      if (m.kind == Match::found) return m;
      // The path is under the prefix: what it did not match is the
      // sub-router's to count.
      search = under;
      continue;
    }
    std::size_t at = index++;
    if (!MatchFrom(route.tmpl, path, captures, /*prefix=*/false)) continue;
    if (route.method != method) {
      search.pathMatched = true;
      continue;
    }
    Match m{Match::found, route.chain.get(), {}, meter_.get(), at};
    Store(captures, m.vars);
    return m;
  }
  return Match{};
}

Router::Match Router::Find(std::string_view method, std::string_view path) const {
  Search search;
  Match m = FindIn(method, path, search);
  if (m.kind == Match::found) return m;
  m.kind = search.pathMatched ? Match::methodNotAllowed : Match::notFound;
  m.meter = search.meter;
  return m;
}

}  // namespace tarvic::http
