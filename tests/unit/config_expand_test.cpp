// Environment expansion of the configuration text.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "config/expand.hpp"
#include "param_names.hpp"

namespace tarvic::config {
namespace {

struct ExpandCase {
  const char* text;
  const char* want;
};

// A fixed environment; every lookup is recorded.
class FakeEnv {
 public:
  std::map<std::string, std::string> vars = {
      {"HOME", "/h"},     {"HOST", "example.org"}, {"APP_SECRET", "s3cr3t"},
      {"word", "W"},      {"HOME_1", "h1"},        {"_", "U"},
      {"1", "one"},       {"9", "nine"},           {"0", "zero"},
      {"$", "pid"},       {"*", "star"},           {"#", "hash"},
      {"!", "bang"},      {"?", "qm"},             {"-", "dash"},
      {"@", "at"},        {"a b", "spaced"},       {"1x", "onex"},
      {"{", "brace"},     {"REF", "$HOME"},        {"REF2", "${HOME}"},
      {"EMPTY", ""},      {"HO", "ho"},
  };
  std::vector<std::string> asked;

  std::string Expand(const std::string& text) {
    return ExpandEnv(text, [this](const std::string& name) {
      asked.push_back(name);
      auto it = vars.find(name);
      return it == vars.end() ? std::string() : it->second;
    });
  }
};

void PrintTo(const ExpandCase& c, std::ostream* os) {
  *os << testing_names::Quoted(c.text) << " -> " << testing_names::Quoted(c.want);
}

class ExpandTable : public ::testing::TestWithParam<ExpandCase> {};

TEST_P(ExpandTable, Expands) {
  FakeEnv env;
  EXPECT_EQ(env.Expand(GetParam().text), GetParam().want) << "text: " << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExpandTable,
    ::testing::Values(
        // No reference at all.
        ExpandCase{"", ""}, ExpandCase{"plain text", "plain text"},
        // A "$" that is the last character stays.
        ExpandCase{"$", "$"}, ExpandCase{"key: abc$", "key: abc$"},
        // ${name}: everything up to the first "}".
        ExpandCase{"${HOME}", "/h"}, ExpandCase{"${HOME}x", "/hx"},
        ExpandCase{"${a b}", "spaced"}, ExpandCase{"${1x}", "onex"},
        ExpandCase{"${HO}ME}", "hoME}"}, ExpandCase{"${{}", "brace"},
        ExpandCase{"${UNSET}", ""}, ExpandCase{"${EMPTY}!", "!"},
        // ${c}: the special one-character names.
        ExpandCase{"${*}", "star"}, ExpandCase{"${#}", "hash"}, ExpandCase{"${$}", "pid"},
        ExpandCase{"${!}", "bang"}, ExpandCase{"${?}", "qm"}, ExpandCase{"${-}", "dash"},
        ExpandCase{"${@}", "at"}, ExpandCase{"${0}", "zero"}, ExpandCase{"${9}", "nine"},
        // Empty braces are removed.
        ExpandCase{"${}", ""}, ExpandCase{"a${}b", "ab"},
        // "${" with no "}" anywhere after it: "$" and "{" removed, scan goes on.
        ExpandCase{"${abc", "abc"}, ExpandCase{"x${abc", "xabc"},
        ExpandCase{"${$HOME", "/h"}, ExpandCase{"${", ""}, ExpandCase{"a${", "a"},
        // A special character after "$" is a one-character name.
        ExpandCase{"$1abc", "oneabc"}, ExpandCase{"$$", "pid"}, ExpandCase{"$$x", "pidx"},
        ExpandCase{"$*", "star"}, ExpandCase{"$#", "hash"}, ExpandCase{"$!", "bang"},
        ExpandCase{"$?", "qm"}, ExpandCase{"$-", "dash"}, ExpandCase{"$@", "at"},
        ExpandCase{"$0", "zero"}, ExpandCase{"$${HOME}", "pid{HOME}"},
        // The longest run of letters, digits and "_".
        ExpandCase{"$HOME", "/h"}, ExpandCase{"$HOME/x", "/h/x"}, ExpandCase{"$HOMEx", ""},
        ExpandCase{"$HOME_1/x", "h1/x"}, ExpandCase{"$_", "U"}, ExpandCase{"$HOST:8080", "example.org:8080"},
        ExpandCase{"$UNSET:8080", ":8080"}, ExpandCase{"pa$word", "paW"},
        ExpandCase{"pa$word.x", "paW.x"},
        // Anything else: the "$" stays and the scan goes on with the next character.
        ExpandCase{"$ x", "$ x"}, ExpandCase{"$.", "$."}, ExpandCase{"$}", "$}"},
        ExpandCase{"key: abc$\nnext: 1", "key: abc$\nnext: 1"}, ExpandCase{"$/$HOME", "$//h"},
        ExpandCase{"\xE2\x82\xAC$HOME\xE2\x82\xAC", "\xE2\x82\xAC/h\xE2\x82\xAC"},
        ExpandCase{"$\xE2\x82\xAC", "$\xE2\x82\xAC"},
        // Values are not scanned again.
        ExpandCase{"$REF", "$HOME"}, ExpandCase{"${REF2}", "${HOME}"},
        // Several references, in comments, quotes and keys alike.
        ExpandCase{"secret: \"${APP_SECRET}\" # $HOME\n$word: x", "secret: \"s3cr3t\" # /h\nW: x"}),
    [](const ::testing::TestParamInfo<ExpandCase>& info) { return testing_names::Spell(info.param.text); });

TEST(ExpandEnv, EmptyBracesAreRemovedWithoutALookup) {
  FakeEnv env;
  EXPECT_EQ(env.Expand("a${}b$"), "ab$");
  EXPECT_TRUE(env.asked.empty());
}

TEST(ExpandEnv, LooksUpEachReferenceOnceInOrder) {
  FakeEnv env;
  EXPECT_EQ(env.Expand("$HOME ${word} $1 ${abc"), "/h W one abc");
  EXPECT_EQ(env.asked, (std::vector<std::string>{"HOME", "word", "1"}));
}

TEST(ExpandEnv, UnsetIsTheEmptyText) {
  FakeEnv env;
  EXPECT_EQ(env.Expand("secret: ${APP_SECRET_UNSET}\n"), "secret: \n");
  EXPECT_EQ(env.Expand("secret: ${EMPTY}\n"), "secret: \n");
}

TEST(ExpandEnv, ProcessEnvironment) {
  ASSERT_EQ(setenv("TARVIC_EXPAND_TEST_SECRET", "v=w$x", 1), 0);
  unsetenv("TARVIC_EXPAND_TEST_UNSET");
  EXPECT_EQ(ExpandEnv("secret: ${TARVIC_EXPAND_TEST_SECRET}"), "secret: v=w$x");
  EXPECT_EQ(ExpandEnv("host: $TARVIC_EXPAND_TEST_UNSET:8080"), "host: :8080");
  // "A=B" is no variable name, although getenv would find "w" in A's "v=w$x".
  EXPECT_EQ(ExpandEnv("${TARVIC_EXPAND_TEST_SECRET=v}"), "");
  unsetenv("TARVIC_EXPAND_TEST_SECRET");
  EXPECT_EQ(ExpandEnv("${TARVIC_EXPAND_TEST_SECRET}"), "");
}

}  // namespace
}  // namespace tarvic::config
