// Strict decoding of the configuration file, with messages in the style of
// go-yaml v2's strict mode.
//
// yaml-cpp parses; we build our own small tree from its events rather than
// use YAML::Load, because:
//   - yaml-cpp looks one token past the end of the first document, so a
//     syntax error in a second document throws after the first is complete;
//     with the events we know the document ended and ignore it;
//   - each scalar event carries its byte offset, which lets us catch the
//     unterminated quoted scalar that yaml-cpp accepts silently when the file
//     ends with a line break;
//   - we keep every key of a mapping with its line, duplicates included, and
//     the tag that tells plain ("?") from quoted ("!") scalars.
// The record types are fixed, so decoding descends at most four levels
// whatever the document holds, and aliases cost no copies.

#include "config/config.hpp"

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <cctype>
#include <deque>
#include <functional>
#include <initializer_list>
#include <istream>
#include <limits>
#include <streambuf>
#include <utility>

#include <fmt/format.h>

#include "config/yaml_scalar.hpp"

namespace tarvic::config {
namespace {

// ---------------------------------------------------------------------------
// The document tree.

struct Node {
  enum class Kind { Null, Scalar, Seq, Map };
  Kind kind = Kind::Null;
  int line = 0;     // 0-based, as yaml-cpp counts
  std::string tag;  // "?" plain, "!" quoted, else the explicit tag
  std::string value;
  std::vector<const Node*> children;  // Map: key, value, key, value, ...
};

// A fault that yaml-cpp lets through and we report as a syntax error.
struct OwnSyntaxError {
  std::string text;
};

std::string SyntaxText(const YAML::Mark& mark, const std::string& reason) {
  if (mark.is_null() || mark.line < 0) return "yaml: " + reason;
  return fmt::format("yaml: line {}: {}", mark.line + 1, reason);
}

class TreeBuilder final : public YAML::EventHandler {
 public:
  explicit TreeBuilder(std::string_view text) : text_(text) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    // yaml-cpp reads UTF-16 and UTF-32 (a NUL among the first two bytes, or
    // their byte-order marks) by converting them: its offsets are then not
    // ours, so the quote check is off for such files.
    if (text.size() >= 2 &&
        (b(0) == 0 || b(1) == 0 || (b(0) == 0xFE && b(1) == 0xFF) || (b(0) == 0xFF && b(1) == 0xFE)))
      check_quotes_ = false;
    // yaml-cpp does not count a UTF-8 byte-order mark in its offsets.
    if (text.size() >= 3 && b(0) == 0xEF && b(1) == 0xBB && b(2) == 0xBF) bom_ = 3;
  }

  const Node* root() const { return root_; }
  bool document_ended() const { return ended_; }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override { ended_ = true; }

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    Attach(Make(Node::Kind::Null, mark, {}, anchor));
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    if (anchor < anchors_.size() && anchors_[anchor] != nullptr) {
      Attach(anchors_[anchor]);
    } else {  // yaml-cpp refuses unknown anchors itself; be safe anyway
      Attach(Make(Node::Kind::Null, mark, {}, YAML::NullAnchor));
    }
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    CheckQuoteClosed(mark);
    Node* n = Make(Node::Kind::Scalar, mark, tag, anchor);
    n->value = value;
    Attach(n);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    Open(Make(Node::Kind::Seq, mark, tag, anchor));
  }
  void OnSequenceEnd() override { Close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    Open(Make(Node::Kind::Map, mark, tag, anchor));
  }
  void OnMapEnd() override { Close(); }

 private:
  Node* Make(Node::Kind kind, const YAML::Mark& mark, const std::string& tag,
             YAML::anchor_t anchor) {
    Node& n = arena_.emplace_back();
    n.kind = kind;
    n.line = mark.line;
    n.tag = tag;
    // Registered before its children arrive, as yaml-cpp does: an alias
    // inside a node to the node itself makes a cycle, which the fixed depth
    // of the decoder never follows far.
    if (anchor != YAML::NullAnchor) {
      if (anchor >= anchors_.size()) anchors_.resize(anchor + 1, nullptr);
      anchors_[anchor] = &n;
    }
    return &n;
  }

  void Attach(const Node* n) {
    if (!open_.empty()) {
      open_.back()->children.push_back(n);
    } else if (root_ == nullptr) {
      root_ = n;
    }
  }

  void Open(Node* n) {
    Attach(n);
    open_.push_back(n);
  }

  void Close() {
    if (!open_.empty()) open_.pop_back();
  }

  // yaml-cpp ends a quoted scalar that has no closing quote at the end of
  // the text without complaint when a line break precedes the end (without
  // one it throws "illegal EOF in scalar"). A scalar event's offset is that
  // of its first property or its opening quote; from the quote we look for
  // the closing one by the quoting rules, which yaml-cpp has just applied,
  // so the first closing quote found is the one it found, if any.
  void CheckQuoteClosed(const YAML::Mark& mark) {
    if (!check_quotes_ || mark.pos < 0) return;
    const std::string_view t = text_;
    std::size_t p = static_cast<std::size_t>(mark.pos) + bom_;
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (p < t.size() && (t[p] == '!' || t[p] == '&')) {  // a tag or an anchor
      while (p < t.size() && !blank(t[p])) ++p;
      for (;;) {
        while (p < t.size() && blank(t[p])) ++p;
        if (p < t.size() && t[p] == '#') {
          while (p < t.size() && t[p] != '\n') ++p;
          continue;
        }
        break;
      }
    }
    if (p >= t.size()) return;
    std::size_t i = p + 1;
    if (t[p] == '"') {
      while (i < t.size()) {
        if (t[i] == '\\') {
          i += 2;
        } else if (t[i] == '"') {
          return;
        } else {
          ++i;
        }
      }
    } else if (t[p] == '\'') {
      while (i < t.size()) {
        if (t[i] == '\'') {
          if (i + 1 < t.size() && t[i + 1] == '\'') {
            i += 2;  // '' is a quote inside the scalar
            continue;
          }
          return;
        }
        ++i;
      }
    } else {
      return;  // plain or block scalar
    }
    // The reason is yaml-cpp's own for the same fault; the line is that of
    // the opening quote, where the writer has to look.
    throw OwnSyntaxError{SyntaxText(mark, "illegal EOF in scalar")};
  }

  std::string_view text_;
  bool check_quotes_ = true;
  std::size_t bom_ = 0;
  std::deque<Node> arena_;  // stable addresses
  std::vector<Node*> open_;
  std::vector<Node*> anchors_;
  const Node* root_ = nullptr;
  bool ended_ = false;
};

// An istream source over the caller's text, without a copy.
class ViewBuf final : public std::streambuf {
 public:
  explicit ViewBuf(std::string_view s) {
    char* p = const_cast<char*>(s.data());  // the get area is only read
    setg(p, p, p + s.size());
  }
};

// ---------------------------------------------------------------------------
// Scalar resolution with explicit tags.

enum class Eff { Null, Bool, Int, Float, Str, Other, Mismatch };

struct Resolved {
  Eff eff;
  std::string shown;  // the short tag a message shows
};

constexpr std::string_view kYamlTagPrefix = "tag:yaml.org,2002:";

Eff FromKind(ScalarKind k) {
  switch (k) {
    case ScalarKind::Null: return Eff::Null;
    case ScalarKind::Bool: return Eff::Bool;
    case ScalarKind::Int: return Eff::Int;
    case ScalarKind::Float: return Eff::Float;
    case ScalarKind::Str: return Eff::Str;
  }
  return Eff::Str;
}

Resolved Resolve(const Node& n) {
  if (n.tag == "?" || n.tag.empty()) {
    ScalarKind k = ResolvePlain(n.value);
    return {FromKind(k), std::string(ShortTag(k))};
  }
  if (n.tag == "!") return {Eff::Str, "!!str"};  // quoted, or the non-specific tag
  std::string_view tag = n.tag;
  if (tag.substr(0, kYamlTagPrefix.size()) != kYamlTagPrefix) return {Eff::Other, n.tag};
  std::string_view name = tag.substr(kYamlTagPrefix.size());
  std::string shown = "!!" + std::string(name);
  if (name == "str") return {Eff::Str, shown};
  Eff want;
  if (name == "null") want = Eff::Null;
  else if (name == "bool") want = Eff::Bool;
  else if (name == "int") want = Eff::Int;
  else if (name == "float") want = Eff::Float;
  else return {Eff::Other, shown};
  // An explicit standard tag holds only if the text reads as that type.
  Eff plain = FromKind(ResolvePlain(n.value));
  if (plain == want || (want == Eff::Float && plain == Eff::Int)) return {want, shown};
  return {Eff::Mismatch, shown};
}

bool IsNull(const Node& n) {
  return n.kind == Node::Kind::Null || (n.kind == Node::Kind::Scalar && Resolve(n).eff == Eff::Null);
}

// A compact flow rendering of a collection used as a key, for "not found".
void RenderFlow(const Node& n, std::string& s, int depth) {
  constexpr std::size_t kBudget = 64;
  if (s.size() > kBudget) return;
  switch (n.kind) {
    case Node::Kind::Null: s += "null"; return;
    case Node::Kind::Scalar: s += n.value; return;
    case Node::Kind::Seq:
    case Node::Kind::Map: {
      const bool map = n.kind == Node::Kind::Map;
      s += map ? '{' : '[';
      if (depth >= 8) {
        s += "...";
      } else {
        for (std::size_t i = 0; i < n.children.size() && s.size() <= kBudget; ++i) {
          if (i > 0) s += (map && i % 2 == 1) ? ": " : ", ";
          RenderFlow(*n.children[i], s, depth + 1);
        }
      }
      s += map ? '}' : ']';
      return;
    }
  }
}

std::string KeyName(const Node& k) {
  switch (k.kind) {
    case Node::Kind::Null: return {};
    case Node::Kind::Scalar: return k.value;
    default: {
      std::string s;
      RenderFlow(k, s, 0);
      if (s.size() > 64) s = s.substr(0, 61) + "...";
      return s;
    }
  }
}

// ---------------------------------------------------------------------------
// The decoder.

class Decoder {
 public:
  std::vector<std::string> problems;
  bool hideValue_ = false;  // the value being decoded is a secret: errors do not quote it

  void DecodeFile(const Node* root, File& f) {
    if (root == nullptr) return;  // empty document
    Record(*root, "config.File",
           {
               {"host", [&](const Node& v) { Text(v, f.Host); }},
               {"ssl", [&](const Node& v) { DecodeSSL(v, f.SSL); }},
               {"profiling", [&](const Node& v) { Bool(v, f.Profiling); }},
               {"apps", [&](const Node& v) { Apps(v, f.Apps); }},
               {"workers", [&](const Node& v) { Int(v, f.Workers, 0, 1024, "workers"); }},
               {"limits", [&](const Node& v) { DecodeLimits(v, f.Limits); }},
               {"webhook_ca_file", [&](const Node& v) { Text(v, f.WebhookCAFile); }},
               {"shutdown_seconds",
                [&](const Node& v) { Int(v, f.ShutdownSeconds, 0, 3600, "shutdown_seconds"); }},
               {"webhook_max_connections",
                [&](const Node& v) {
                  Int(v, f.WebhookMaxConnections, 1, 4096, "webhook_max_connections");
                }},
               {"metrics", [&](const Node& v) { DecodeMetrics(v, f.Metrics); }},
               {"cluster", [&](const Node& v) { DecodeCluster(v, f.Cluster); }},
           });
  }

 private:
  struct Field {
    std::string_view key;
    std::function<void(const Node&)> decode;
  };

  void DecodeSSL(const Node& n, SSL& s) {
    Record(n, "config.SSL",
           {
               {"enabled", [&](const Node& v) { Bool(v, s.Enabled); }},
               {"host", [&](const Node& v) { Text(v, s.Host); }},
               {"key_file", [&](const Node& v) { Text(v, s.KeyFile); }},
               {"cert_file", [&](const Node& v) { Text(v, s.CertFile); }},
           });
  }

  void DecodeApplication(const Node& n, Application& a) {
    Record(n, "config.Application",
           {
               {"name", [&](const Node& v) { Text(v, a.Name); }},
               {"app_id", [&](const Node& v) { Text(v, a.AppID); }},
               {"key", [&](const Node& v) { Text(v, a.Key); }},
               {"secret",
                [&](const Node& v) {
                  hideValue_ = true;
                  Text(v, a.Secret);
                  hideValue_ = false;
                }},
               {"only_ssl", [&](const Node& v) { Bool(v, a.OnlySSL); }},
               {"enabled", [&](const Node& v) { Bool(v, a.Enabled); }},
               {"user_events", [&](const Node& v) { Bool(v, a.UserEvents); }},
               {"watchlist_events", [&](const Node& v) { Bool(v, a.WatchlistEvents); }},
               {"subscription_count", [&](const Node& v) { Bool(v, a.SubscriptionCount); }},
               {"server_pings", [&](const Node& v) { Bool(v, a.ServerPings); }},
               {"activity_timeout_seconds",
                [&](const Node& v) { Int(v, a.ActivityTimeoutSeconds, 1, 3600, "apps.activity_timeout_seconds"); }},
               {"pong_timeout_seconds",
                [&](const Node& v) { Int(v, a.PongTimeoutSeconds, 1, 600, "apps.pong_timeout_seconds"); }},
               {"limits", [&](const Node& v) { DecodeAppLimits(v, a.Limits); }},
               {"webhooks", [&](const Node& v) { DecodeWebhooks(v, a.WebHooks); }},
           });
  }

  void DecodeAppLimits(const Node& n, AppLimits& l) {
    constexpr unsigned kMaxCount = 1u << 20;
    Record(n, "config.AppLimits",
           {
               {"client_events_per_second",
                [&](const Node& v) { Int(v, l.ClientEventsPerSecond, 0, 10000, "apps.limits.client_events_per_second"); }},
               {"max_connections",
                [&](const Node& v) {
                  Int(v, l.MaxConnections, 0, std::uint64_t{1} << 32, "apps.limits.max_connections");
                }},
               {"max_presence_members",
                [&](const Node& v) { Int(v, l.MaxPresenceMembers, 0, kMaxCount, "apps.limits.max_presence_members"); }},
               {"max_user_info_bytes",
                [&](const Node& v) { Int(v, l.MaxUserInfoBytes, 0, kMaxCount, "apps.limits.max_user_info_bytes"); }},
               {"authorize_connections_seconds",
                [&](const Node& v) {
                  Int(v, l.AuthorizeConnectionsSeconds, 0, 86400, "apps.limits.authorize_connections_seconds");
                }},
           });
  }

  void DecodeWebhooks(const Node& n, Webhooks& w) {
    Record(n, "config.Webhooks",
           {
               {"enabled", [&](const Node& v) { Bool(v, w.Enabled); }},
               {"url", [&](const Node& v) { Text(v, w.URL); }},
               {"batch", [&](const Node& v) { Bool(v, w.Batch); }},
               {"retry", [&](const Node& v) { Bool(v, w.Retry); }},
               {"delay_removals", [&](const Node& v) { Bool(v, w.DelayRemovals); }},
           });
  }

  void DecodeLimits(const Node& n, Limits& l) {
    constexpr std::uint64_t kMin = 1024, kMax = std::uint64_t{1} << 40;
    constexpr std::uint64_t kMaxChannels = std::uint64_t{1} << 20;
    Record(n, "config.Limits",
           {
               {"max_message_bytes",
                [&](const Node& v) { Int(v, l.MaxMessageBytes, kMin, kMax, "limits.max_message_bytes"); }},
               {"max_queue_bytes",
                [&](const Node& v) { Int(v, l.MaxQueueBytes, kMin, kMax, "limits.max_queue_bytes"); }},
               {"max_body_bytes",
                [&](const Node& v) { Int(v, l.MaxBodyBytes, kMin, kMax, "limits.max_body_bytes"); }},
               {"max_channel_name_bytes",
                [&](const Node& v) { Int(v, l.MaxChannelNameBytes, 1, kMaxChannels, "limits.max_channel_name_bytes"); }},
               {"max_channels_per_socket",
                [&](const Node& v) { Int(v, l.MaxChannelsPerSocket, 1, kMaxChannels, "limits.max_channels_per_socket"); }},
           });
  }

  void DecodeCluster(const Node& n, Cluster& c) {
    Record(n, "config.Cluster",
           {
               {"redis_url",
                [&](const Node& v) {
                  hideValue_ = true;  // it may hold Redis's password
                  Text(v, c.RedisURL);
                  hideValue_ = false;
                }},
               {"node_id", [&](const Node& v) { Text(v, c.NodeID); }},
               {"heartbeat_seconds",
                [&](const Node& v) { Int(v, c.HeartbeatSeconds, 1, 3600, "cluster.heartbeat_seconds"); }},
               {"node_timeout_seconds",
                [&](const Node& v) { Int(v, c.NodeTimeoutSeconds, 2, 86400, "cluster.node_timeout_seconds"); }},
               {"key_prefix", [&](const Node& v) { Text(v, c.KeyPrefix); }},
           });
  }

  void DecodeMetrics(const Node& n, Metrics& m) {
    Record(n, "config.Metrics", {{"host", [&](const Node& v) { Text(v, m.Host); }}});
  }

  // A mapping into a record: every key is looked up; unknown and repeated
  // keys are problems, and a repeated key's value is not decoded.
  void Record(const Node& n, std::string_view type, std::initializer_list<Field> fields) {
    if (IsNull(n)) return;
    if (n.kind != Node::Kind::Map) {
      KindProblem(n, type);
      return;
    }
    std::vector<bool> done(fields.size(), false);
    bool afterEmptySecret = false;
    for (std::size_t i = 0; i + 1 < n.children.size(); i += 2) {
      const Node& key = *n.children[i];
      const Node& value = *n.children[i + 1];
      const std::string name = KeyName(key);
      std::size_t idx = 0;
      const Field* field = nullptr;
      for (const Field& f : fields) {
        if (key.kind == Node::Kind::Scalar && f.key == name) {
          field = &f;
          break;
        }
        ++idx;
      }
      if (field == nullptr) {
        problems.push_back(
            fmt::format("line {}: field {} not found in type {}", key.line + 1, Shown(name, afterEmptySecret), type));
        afterEmptySecret = false;
        continue;
      }
      afterEmptySecret = name == "secret" && value.kind == Node::Kind::Null;
      if (done[idx]) {
        problems.push_back(
            fmt::format("line {}: field {} already set in type {}", key.line + 1, name, type));
        continue;
      }
      done[idx] = true;
      field->decode(value);
    }
  }

  void Apps(const Node& n, std::vector<Application>& out) {
    if (IsNull(n)) return;
    if (n.kind != Node::Kind::Seq) {
      KindProblem(n, "[]config.Application");
      return;
    }
    std::vector<Application> list;
    list.reserve(n.children.size());
    for (const Node* c : n.children) {
      if (IsNull(*c)) {
        list.emplace_back();  // an empty entry: every key absent
      } else if (c->kind == Node::Kind::Map) {
        DecodeApplication(*c, list.emplace_back());
      } else {
        KindProblem(*c, "config.Application");
      }
    }
    out = std::move(list);
  }

  void Text(const Node& n, std::string& out) {
    if (IsNull(n)) return;
    if (n.kind != Node::Kind::Scalar || Resolve(n).eff == Eff::Mismatch) {
      KindProblem(n, "string");
      return;
    }
    out = n.value;  // as written: 01234 stays 01234, yes stays yes
  }

  void Bool(const Node& n, bool& out) {
    if (IsNull(n)) return;
    if (n.kind == Node::Kind::Scalar && Resolve(n).eff == Eff::Bool) {
      out = *PlainBool(n.value);
      return;
    }
    KindProblem(n, "bool");
  }

  // Our integer settings: plain decimal digits, no leading zero but for 0
  // itself; every other form is a problem of kind, a value outside
  // [min, max] (or beyond 64 bits) a problem of range.
  template <typename T>
  void Int(const Node& n, T& out, std::uint64_t min, std::uint64_t max, std::string_view path) {
    if (IsNull(n)) return;
    if (n.kind != Node::Kind::Scalar ||
        !(n.tag == "?" || n.tag == std::string(kYamlTagPrefix) + "int") || !IsDecimal(n.value)) {
      KindProblem(n, "int");
      return;
    }
    std::uint64_t v = 0;
    bool overflow = false;
    for (char c : n.value) {
      const auto d = static_cast<std::uint64_t>(c - '0');
      if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
        overflow = true;
        break;
      }
      v = v * 10 + d;
    }
    if (overflow || v < min || v > max) {
      problems.push_back(
          fmt::format("line {}: value {} out of range for {}", n.line + 1, n.value, path));
      return;
    }
    out = static_cast<T>(v);
  }

  static bool IsDecimal(std::string_view s) {
    if (s.empty() || (s[0] == '0' && s.size() > 1)) return false;
    for (char c : s)
      if (c < '0' || c > '9') return false;
    return true;
  }

  // An unknown key as an error shows it, unless it is likely a secret put
  // where a key belongs: "secret VALUE" (the colon forgotten), or the key
  // right after an empty "secret:" (the value a line too low).
  static std::string Shown(const std::string& name, bool afterEmptySecret) {
    if (afterEmptySecret) return "xxxxx";
    if (name.size() > 6 && name.starts_with("secret") && std::isspace(static_cast<unsigned char>(name[6]))) {
      return "secret xxxxx";
    }
    return name;
  }

  void KindProblem(const Node& n, std::string_view type) {
    std::string tag, value;
    switch (n.kind) {
      case Node::Kind::Map: tag = "!!map"; break;
      case Node::Kind::Seq: tag = "!!seq"; break;
      case Node::Kind::Null: tag = "!!null"; value = " ``"; break;
      case Node::Kind::Scalar: {
        tag = Resolve(n).shown;
        std::string_view v = n.value;
        if (hideValue_) {
          value = " `xxxxx`";
        } else if (v.size() > 10) {
          value = fmt::format(" `{}...`", v.substr(0, 7));
        } else {
          value = fmt::format(" `{}`", v);
        }
        break;
      }
    }
    problems.push_back(fmt::format("line {}: cannot unmarshal {}{} into {}", n.line + 1, tag, value, type));
  }
};

}  // namespace

std::optional<std::string> Decode(std::string_view text, File& out) {
  TreeBuilder tree(text);
  try {
    ViewBuf buf(text);
    std::istream in(&buf);
    YAML::Parser parser(in);
    parser.HandleNextDocument(tree);
  } catch (const OwnSyntaxError& e) {
    return e.text;
  } catch (const YAML::DeepRecursion& e) {
    // yaml-cpp's own reason here is "bad file", which misleads.
    if (!tree.document_ended()) return SyntaxText(e.mark, "collections nested too deeply");
  } catch (const YAML::Exception& e) {
    // yaml-cpp reads one token past the end of the document; a fault there
    // belongs to what follows the first document, which is ignored.
    if (!tree.document_ended()) return SyntaxText(e.mark, e.msg.empty() ? std::string(e.what()) : e.msg);
  } catch (const std::exception& e) {
    if (!tree.document_ended()) return std::string("yaml: ") + e.what();
  }

  File decoded = out;
  Decoder decoder;
  decoder.DecodeFile(tree.root(), decoded);
  if (!decoder.problems.empty()) {
    std::string text_out = "yaml: unmarshal errors:";
    for (const std::string& p : decoder.problems) {
      text_out += "\n  ";
      text_out += p;
    }
    return text_out;
  }
  out = std::move(decoded);
  return std::nullopt;
}

}  // namespace tarvic::config
