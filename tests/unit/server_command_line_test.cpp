/*
 * Pins down the command line: how Parse turns arguments into options, a help request or an error
 * text, and how Apply carries options into gflags' registry and the logging state. The argument
 * lists hold no program name, so the first element is already an option. Most flag tests go
 * through ParseOk and ParseError, while the -vmodule and -log_backtrace_at parsers are also called
 * directly to see their reasons without the prefix Parse adds. Apply changes state shared by the
 * whole process, so its test runs in a fixture that applies the defaults again afterwards.
 */
#include "server/command_line.hpp"

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvic::server {
namespace {

using logging::LogEventData;
using logging::ParseBacktraceAt;
using logging::ParseVmodule;
using logging::VerboseOn;
using logging::VmoduleItem;

using Kind = ParseResult::Kind;
using Args = std::vector<std::string>;

// A wrong kind is reported together with the parser's error, but the test goes on with whatever
// options came back: gtest's fatal assertions cannot be used in a function that returns a value.
Options ParseOk(const Args& args) {
  ParseResult r = Parse(args);
  EXPECT_EQ(r.kind, Kind::Options) << r.error;
  return r.options;
}

// Returns the whole message, so callers compare its exact wording and not just the fact of a
// refusal.
std::string ParseError(const Args& args) {
  ParseResult r = Parse(args);
  EXPECT_EQ(r.kind, Kind::Error);
  return r.error;
}

// Several of these values also stand in the usage text checked below, so a changed default has to
// be changed in both places.
TEST(CommandLineParse, DefaultsWithoutArguments) {
  Options o = ParseOk({});
  EXPECT_EQ(o.config, "config.yml");
  EXPECT_FALSE(o.logtostderr);
  EXPECT_FALSE(o.alsologtostderr);
  EXPECT_EQ(o.v, 0);
  // 2 is ERROR, on the scale from INFO = 0 to FATAL = 3.
  EXPECT_EQ(o.stderrthreshold, 2);
  EXPECT_TRUE(o.vmodule.empty());
  EXPECT_EQ(o.log_backtrace_at, "");
  EXPECT_EQ(o.log_dir, "");
  EXPECT_EQ(o.port_file, "");
  EXPECT_EQ(o.max_log_size, 1800);
  EXPECT_EQ(o.log_files_kept, 10);
  EXPECT_TRUE(o.log_event_data);
}

// One dash or two, and the value after "=" or as the next argument, all mean the same. "-config="
// gives an explicit empty value, whereas a bare "-config" at the end of the list is an error.
TEST(CommandLineParse, ValueForms) {
  struct Case {
    Args args;
    std::string config;
  };
  const Case cases[] = {
      {{"-config=a.yml"}, "a.yml"},
      {{"--config=a.yml"}, "a.yml"},
      {{"-config", "a.yml"}, "a.yml"},
      {{"--config", "a.yml"}, "a.yml"},
      {{"-config="}, ""},
      {{"-config=x=y"}, "x=y"},        // only the first "=" splits
      {{"-config", "-v"}, "-v"},       // the next argument is taken whatever it looks like
      {{"-config", "--"}, "--"},
      {{"-config=a", "-config=b"}, "b"},  // the last one wins
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseOk(c.args).config, c.config) << c.args[0];
  }
}

// The string options each keep their own value.
TEST(CommandLineParse, StringOptionsAreSeparate) {
  Options o = ParseOk({"-config=c.yml", "-log_dir", "/logs", "--port_file=/run/ports"});
  EXPECT_EQ(o.config, "c.yml");
  EXPECT_EQ(o.log_dir, "/logs");
  EXPECT_EQ(o.port_file, "/run/ports");
  // A second parse starts from the defaults again: nothing of the first call's log_dir or config
  // is left.
  o = ParseOk({"-port_file", "p"});
  EXPECT_EQ(o.port_file, "p");
  EXPECT_EQ(o.log_dir, "");
  EXPECT_EQ(o.config, "config.yml");
}

TEST(CommandLineParse, BooleanForms) {
  for (const char* word : {"1", "t", "T", "TRUE", "true", "True"}) {
    EXPECT_TRUE(ParseOk({std::string("-logtostderr=") + word}).logtostderr) << word;
  }
  // The option is switched on first, because its default is already false: only then does the
  // result show that the word was read and that the later occurrence won.
  for (const char* word : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_FALSE(ParseOk({"-logtostderr", std::string("-logtostderr=") + word}).logtostderr)
        << word;
  }
  EXPECT_TRUE(ParseOk({"--alsologtostderr"}).alsologtostderr);

  // Alone, a boolean takes no next argument: "false" is the first non-option.
  Options o = ParseOk({"-logtostderr", "false", "-v=3"});
  EXPECT_TRUE(o.logtostderr);
  // "-v=3" comes after the stop at "false", so it is never read and the level stays at its
  // default.
  EXPECT_EQ(o.v, 0);

  // Words are matched whole: blanks are not trimmed, mixed case such as "tRUE" is refused, and an
  // empty value after "=" is an error here, though a string option accepts it.
  for (const char* bad : {"yes", "", "tRUE", "2", " true"}) {
    EXPECT_EQ(ParseError({std::string("-alsologtostderr=") + bad}),
              "invalid value \"" + std::string(bad) +
                  "\" for flag -alsologtostderr: parse error");
  }
}

TEST(CommandLineParse, StopsAtFirstNonOptionOrDoubleDash) {
  // A lone "-" and an empty argument count as non-options, so they end the options just as "--"
  // does.
  for (const char* stop : {"file", "-", "--", ""}) {
    EXPECT_EQ(ParseOk({stop, "-v=2"}).v, 0) << stop;
  }
  // Options before the stop are kept; unknown ones after it are ignored.
  Options o = ParseOk({"-v=2", "run", "-nosuch"});
  EXPECT_EQ(o.v, 2);
  // Here "--" stands where an option is expected and ends parsing; right after an option still
  // waiting for its value, it would be taken as that value.
  EXPECT_EQ(ParseOk({"-v", "4", "--", "-nosuch"}).v, 4);
}

TEST(CommandLineParse, SyntaxErrors) {
  // Two dashes are the most a name may have, and a name may not be empty: syntax errors quote the
  // argument as given, with its dashes and its value.
  EXPECT_EQ(ParseError({"---x"}), "bad flag syntax: ---x");
  EXPECT_EQ(ParseError({"-=x"}), "bad flag syntax: -=x");
  EXPECT_EQ(ParseError({"--=x"}), "bad flag syntax: --=x");
  EXPECT_EQ(ParseError({"-nosuch"}), "flag provided but not defined: -nosuch");
  // An unknown name is reported with one dash and without its value, however it was written.
  EXPECT_EQ(ParseError({"--nosuch=1"}), "flag provided but not defined: -nosuch");
  // Names are case-sensitive, and glog's other flags are not part of the set.
  EXPECT_EQ(ParseError({"-V=1"}), "flag provided but not defined: -V");
  EXPECT_EQ(ParseError({"-logbuflevel=1"}), "flag provided but not defined: -logbuflevel");
  // Each of these needs a value and stands last in the list, so there is no next argument to take.
  // A boolean in the same place would simply be true.
  for (const char* name : {"config", "v", "stderrthreshold", "minloglevel", "vmodule", "log_backtrace_at",
                           "log_dir", "port_file"}) {
    EXPECT_EQ(ParseError({std::string("-") + name}),
              std::string("flag needs an argument: -") + name);
  }
  // The first problem ends parsing.
  EXPECT_EQ(ParseError({"-a", "-b"}), "flag provided but not defined: -a");
}

TEST(CommandLineParse, Help) {
  // Help ends parsing as soon as it is reached: in the last list the valid -v before it does not
  // prevent it, and the unknown option after it is not seen.
  for (const Args& args : {Args{"-h"}, Args{"-help"}, Args{"--help"}, Args{"--h"},
                           Args{"-v=1", "-h", "-nosuch"}}) {
    EXPECT_EQ(Parse(args).kind, Kind::Help) << args[0];
  }
  // After a stop, -h is an ordinary argument; after an error, it is not reached.
  EXPECT_EQ(Parse({"x", "-h"}).kind, Kind::Options);
  // The order decides: the unknown option comes first, so the error wins over the request for
  // help.
  EXPECT_EQ(Parse({"-nosuch", "-h"}).kind, Kind::Error);
}

TEST(CommandLineParse, Verbosity) {
  // The level is a signed 32-bit number, and both ends of that range are accepted.
  EXPECT_EQ(ParseOk({"-v=2147483647"}).v, 2147483647);
  // The value begins with a dash and is still taken as the value, since -v is waiting for one.
  EXPECT_EQ(ParseOk({"-v", "-2147483648"}).v, -2147483648);
  EXPECT_EQ(ParseOk({"-v=+7"}).v, 7);
  EXPECT_EQ(ParseOk({"-v=007"}).v, 7);
  EXPECT_EQ(ParseError({"-v=2147483648"}),
            "invalid value \"2147483648\" for flag -v: value out of range");
  // This number does not fit in 64 bits either, yet it is reported as out of range and not as a
  // parse error: the digits are well formed, only the size is wrong.
  EXPECT_EQ(ParseError({"-v=99999999999999999999999"}),
            "invalid value \"99999999999999999999999\" for flag -v: value out of range");
  // Only decimal digits after an optional sign are a number: a sign alone, a hexadecimal prefix, a
  // fraction or a blank on either side is a parse error.
  for (const char* bad : {"", "x", "1.5", " 1", "1 ", "+", "-", "0x10"}) {
    EXPECT_EQ(ParseError({std::string("-v=") + bad}),
              "invalid value \"" + std::string(bad) + "\" for flag -v: parse error");
  }
}

// The bounds of the log files, each in its own range; -v is left alone.
TEST(CommandLineParse, LogFileBounds) {
  Options o = ParseOk({"-max_log_size=1", "-log_files_kept", "0", "-log_event_data=false"});
  EXPECT_EQ(o.max_log_size, 1);
  EXPECT_EQ(o.log_files_kept, 0);
  EXPECT_FALSE(o.log_event_data);
  EXPECT_EQ(o.v, 0);
  // 4095 is the largest size accepted and 1 the smallest; 0 and 4096 in the table below are the
  // first values outside.
  EXPECT_EQ(ParseOk({"--max_log_size", "4095"}).max_log_size, 4095);
  EXPECT_EQ(ParseOk({"-log_files_kept=2147483647"}).log_files_kept, 2147483647);
  // A well-formed integer outside the range and a text that is no integer get different reasons,
  // so "-1" is out of range while "1.5" is a parse error.
  const std::pair<std::string, std::string> refused[] = {
      {"-max_log_size=0", "value out of range"},    {"-max_log_size=4096", "value out of range"},
      {"-max_log_size=-1", "value out of range"},   {"-max_log_size=1.5", "parse error"},
      {"-log_files_kept=-1", "value out of range"}, {"-log_files_kept=ten", "parse error"},
  };
  for (const auto& [arg, reason] : refused) {
    // The expected message is built from the argument itself: "-max_log_size=0" splits at its "="
    // into the flag "-max_log_size", dash included, and the value "0".
    const std::size_t eq = arg.find('=');
    EXPECT_EQ(ParseError({arg}), "invalid value \"" + arg.substr(eq + 1) + "\" for flag " + arg.substr(0, eq) +
                                     ": " + reason);
  }
  EXPECT_EQ(ParseError({"-log_event_data=maybe"}), "invalid value \"maybe\" for flag -log_event_data: parse error");
}

TEST(CommandLineParse, LogLimit) {
  // Read from a default-constructed Options, so the default lives in the struct and does not
  // depend on a call of Parse.
  EXPECT_EQ(Options{}.log_limit_per_second, 10);
  // 0 is a valid value, which the usage text gives as no limit; -1 is the first one refused.
  EXPECT_EQ(ParseOk({"-log_limit_per_second=0"}).log_limit_per_second, 0);
  EXPECT_EQ(ParseOk({"-log_limit_per_second", "250"}).log_limit_per_second, 250);
  EXPECT_EQ(ParseOk({"-log_limit_per_second=250"}).v, 0);
  EXPECT_EQ(ParseError({"-log_limit_per_second=-1"}),
            "invalid value \"-1\" for flag -log_limit_per_second: value out of range");
  EXPECT_EQ(ParseError({"-log_limit_per_second=x"}),
            "invalid value \"x\" for flag -log_limit_per_second: parse error");
}

// -stderrthreshold and -minloglevel take the same severities.
TEST(CommandLineParse, Severities) {
  struct Case {
    const char* value;
    int want;
  };
  // A severity is a name in any mix of cases or a number from 0 to 3, with a plus sign allowed;
  // either form is stored as the number, so "Warning" and "+1" both give 1.
  const Case good[] = {{"INFO", 0},  {"info", 0},  {"Warning", 1}, {"error", 2},
                       {"FATAL", 3}, {"fAtAl", 3}, {"0", 0},       {"3", 3},
                       {"+1", 1}};
  for (const Case& c : good) {
    EXPECT_EQ(ParseOk({"-stderrthreshold", c.value}).stderrthreshold, c.want) << c.value;
    Options o = ParseOk({"-minloglevel", c.value});
    EXPECT_EQ(o.minloglevel, c.want) << c.value;
    // Setting one of the two options must leave the other at its default, 2, even though they
    // share their syntax.
    EXPECT_EQ(o.stderrthreshold, 2) << c.value;
  }
  for (const char* name : {"stderrthreshold", "minloglevel"}) {
    // Abbreviations and trailing blanks are refused. Unlike -v, there is one reason for every bad
    // value: "4" gets the same text as "DEBUG".
    for (const char* bad : {"4", "-1", "DEBUG", "", "WARN", "ERROR "}) {
      EXPECT_EQ(ParseError({std::string("-") + name + "=" + bad}),
                "invalid value \"" + std::string(bad) + "\" for flag -" + name +
                    ": expected INFO, WARNING, ERROR, FATAL or 0 to 3");
    }
  }
}

TEST(CommandLineParse, ValueIsQuotedInMessages) {
  // The quote, the backslash, the newline and the control byte in the value all come back escaped,
  // so the message stays on one line and shows where the value ends.
  EXPECT_EQ(ParseError({"-v=a\"b\\c\nd\x01"}),
            "invalid value \"a\\\"b\\\\c\\nd\\x01\" for flag -v: parse error");
}

TEST(CommandLineVmodule, ValidLists) {
  struct Case {
    const char* text;
    std::vector<VmoduleItem> want;
  };
  // Empty entries between commas are skipped, so ",," is a valid empty list. Wildcards are kept as
  // written, and a level may have a plus sign or leading zeros and go up to 2147483647.
  const Case cases[] = {
      {"", {}},
      {",,", {}},
      {"webhooks=1", {{"webhooks", 1}}},
      {"a=1,,b*=2,", {{"a", 1}, {"b*", 2}}},
      {"a=0,b=3", {{"b", 3}}},  // N = 0 is dropped
      {"a=+2,b=007", {{"a", 2}, {"b", 7}}},
      {"[ab]?=2147483647", {{"[ab]?", 2147483647}}},
  };
  for (const Case& c : cases) {
    // The list starts with an entry that is in none of the expected results: ParseVmodule must
    // replace the contents, even with nothing, and not append to them.
    std::vector<VmoduleItem> items{{"stale", 9}};
    std::string reason;
    EXPECT_TRUE(ParseVmodule(c.text, &items, &reason)) << c.text << ": " << reason;
    EXPECT_EQ(items, c.want) << c.text;
  }
}

TEST(CommandLineVmodule, MalformedLists) {
  const std::string syntax = "syntax error: expect comma-separated list of pattern=N";
  struct Case {
    const char* text;
    std::string reason;
  };
  // One bad entry refuses the whole list, as "a=1,b" shows. A second "=" is an error here,
  // although -config takes it as part of its value. A negative level and one past 2147483647 have
  // reasons of their own.
  const Case cases[] = {
      {"a", syntax},          {"=1", syntax},           {"a=", syntax},
      {"a=1=2", syntax},      {"a=x", syntax},          {"a=1.0", syntax},
      {"a= 1", syntax},       {"a=1,b", syntax},        {"a=-1", "negative value for vmodule level"},
      {"a=2147483648", "vmodule level out of range"},
  };
  for (const Case& c : cases) {
    std::vector<VmoduleItem> items;
    std::string reason;
    EXPECT_FALSE(ParseVmodule(c.text, &items, &reason)) << c.text;
    EXPECT_EQ(reason, c.reason) << c.text;
  }
  // Through the option, the parser's reason follows the usual prefix with the flag and the quoted
  // value.
  EXPECT_EQ(ParseError({"-vmodule", "a=-1"}),
            "invalid value \"a=-1\" for flag -vmodule: negative value for vmodule level");
  // The option keeps the parsed list; a later occurrence replaces it.
  EXPECT_EQ(ParseOk({"-vmodule=a=1", "-vmodule=b=2"}).vmodule,
            (std::vector<VmoduleItem>{{"b", 2}}));
}

TEST(CommandLineBacktrace, Validation) {
  struct Good {
    const char* text;
    const char* normalized;
  };
  // An empty text is accepted and gives an empty result. Otherwise the line number is rewritten as
  // a plain decimal, so "+007" becomes "7" and different spellings of one line end up as the same
  // text.
  const Good good[] = {{"", ""},
                       {"main.cpp:12", "main.cpp:12"},
                       {"a.b:c.cpp:7", "a.b:c.cpp:7"},  // the file part ends at the last ":"
                       {"x.cpp:+007", "x.cpp:7"}};
  for (const Good& g : good) {
    // Starts with a leftover value so that the empty case shows the output being cleared and not
    // merely left alone.
    std::string normalized = "stale", reason;
    EXPECT_TRUE(ParseBacktraceAt(g.text, &normalized, &reason)) << g.text << ": " << reason;
    EXPECT_EQ(normalized, g.normalized);
  }
  const std::string syntax = "syntax error: expect file.cpp:234";
  struct Bad {
    const char* text;
    std::string reason;
  };
  // A file part without an extension, as in "main:12", is a syntax error, and so is a missing line
  // number. Zero and negative lines share one reason, while 99999999999 is well formed but too
  // large.
  const Bad bad[] = {{"main.cpp", syntax},     {"main:12", syntax},
                     {".cpp:", syntax},        {"main.cpp:x", syntax},
                     {"main.cpp:1.5", syntax}, {"main.cpp:0", "negative or zero value for line"},
                     {"a.cpp:-3", "negative or zero value for line"},
                     {"a.cpp:99999999999", "line out of range"}};
  for (const Bad& b : bad) {
    std::string normalized, reason;
    EXPECT_FALSE(ParseBacktraceAt(b.text, &normalized, &reason)) << b.text;
    EXPECT_EQ(reason, b.reason) << b.text;
  }
  // The option stores the normalized text, not what was typed.
  EXPECT_EQ(ParseOk({"-log_backtrace_at", "x.cpp:07"}).log_backtrace_at, "x.cpp:7");
  EXPECT_EQ(ParseError({"-log_backtrace_at=main.cpp"}),
            "invalid value \"main.cpp\" for flag -log_backtrace_at: " + syntax);
}

TEST(CommandLineUsage, ListsEveryOptionSortedWithDefaults) {
  // The text is compared byte for byte, each description being indented by four blanks and a tab.
  // A default is shown only where it says something: -v, which starts at 0, has none, and the
  // threshold stored as 2 appears as ERROR. A new option needs its entry at its sorted place.
  EXPECT_EQ(UsageText(),
            "Usage of tarvic:\n"
            "  -alsologtostderr\n"
            "    \tlog to standard error as well as files\n"
            "  -check_config\n"
            "    \tread and check the configuration file, print every problem, and exit: 0 when it is valid, 1 "
            "when not\n"
            "  -config string\n"
            "    \tConfig file location (default \"config.yml\")\n"
            "  -log_backtrace_at file:N\n"
            "    \twhen logging hits line file:N, emit a stack trace\n"
            "  -log_dir string\n"
            "    \tIf non-empty, write log files in this directory\n"
            "  -log_event_data\n"
            "    \twrite the data of each published event in its INFO line (default true)\n"
            "  -log_files_kept int\n"
            "    \tlog files kept per severity, the oldest removed when a new one starts; 0 keeps all (default 10)\n"
            "  -log_limit_per_second int\n"
            "    \tlines of each kind that clients cause written per second; 0: no limit (default 10)\n"
            "  -logtostderr\n"
            "    \tlog to standard error instead of files\n"
            "  -max_log_size int\n"
            "    \ta new log file is started once one holds this many MiB, 1 to 4095 (default 1800)\n"
            "  -minloglevel severity\n"
            "    \tlog lines below this level are dropped everywhere: INFO, WARNING, ERROR, FATAL or 0 to 3\n"
            "  -new-app name\n"
            "    \tIf non-empty, print an entry for apps with this name and fresh credentials, and exit\n"
            "  -port_file string\n"
            "    \tIf non-empty, write the bound address of each listener to this file once all are bound\n"
            "  -stderrthreshold severity\n"
            "    \tlogs at or above this threshold go to stderr (default ERROR)\n"
            "  -v int\n"
            "    \tlog level for V logs\n"
            "  -version\n"
            "    \tprint the version and build, and exit\n"
            "  -vmodule list\n"
            "    \tcomma-separated list of pattern=N settings for file-filtered logging\n");
}

// Apply writes into gflags' registry; the fixture puts the defaults back so
// that other tests in this binary see glog's usual state.
class CommandLineApply : public ::testing::Test {
 protected:
  // gtest calls this even when the test body stopped at a failed assertion, so a failure there
  // does not leave its settings behind for later tests.
  void TearDown() override {
    std::string error;
    ASSERT_TRUE(Apply(Options{}, &error)) << error;
  }
};

TEST_F(CommandLineApply, SetsTheRegistry) {
  // The values differ from the defaults, so finding them in the registry shows that Apply wrote
  // them.
  Options o = ParseOk({"-config=x.yml", "-logtostderr", "-alsologtostderr=1", "-v=3",
                       "-stderrthreshold=warning", "-minloglevel=ERROR", "-vmodule=app=2",
                       "-log_backtrace_at=a.cpp:+5", "-log_dir=/var/log/tarvic", "-max_log_size=64",
                       "-log_event_data=false"});
  std::string error;
  ASSERT_TRUE(Apply(o, &error)) << error;
  // GetCommandLineOption returns false for a name that is not registered, which fails the
  // expectation with that name. Values come back as text whatever the flag's type.
  auto get = [](const char* name) {
    std::string value;
    EXPECT_TRUE(gflags::GetCommandLineOption(name, &value)) << name;
    return value;
  };
  EXPECT_EQ(get("config"), "x.yml");
  EXPECT_EQ(get("logtostderr"), "true");
  // Given as "1" on the command line, it reads back in gflags' own spelling of a boolean.
  EXPECT_EQ(get("alsologtostderr"), "true");
  EXPECT_EQ(get("v"), "3");
  // Severities reach the registry as numbers: "warning" has become 1, and "ERROR" below has become
  // 2.
  EXPECT_EQ(get("stderrthreshold"), "1");
  EXPECT_EQ(get("minloglevel"), "2");
  // Our own trace, after the message; glog's, before it, stays off.
  EXPECT_EQ(get("log_backtrace_at"), "");
  EXPECT_EQ(get("log_dir"), "/var/log/tarvic");
  EXPECT_EQ(get("max_log_size"), "64");
  // This setting is read through the logging code's own accessor and not from the registry.
  EXPECT_FALSE(LogEventData());
  // Our own list decides verbosity; glog's matcher is left out.
  EXPECT_EQ(get("vmodule"), "");
  EXPECT_TRUE(VerboseOn(2, "src/app/app.cpp"));
  // For a file that the "app=2" entry does not match, -v=3 is the limit and is itself included:
  // level 3 is on and level 4 is off.
  EXPECT_TRUE(VerboseOn(3, "src/other.cpp"));
  EXPECT_FALSE(VerboseOn(4, "src/other.cpp"));
}

}  // namespace
}  // namespace tarvic::server
