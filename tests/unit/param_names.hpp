#pragma once

// Test names for table-driven GoogleTest suites: the case's own text made
// into a name GoogleTest accepts (letters, digits and "_"), so that CTest
// lists "ExpandTable.Expands/Dollar_LBrace_HOME_RBrace" and not a dump of
// the case record's bytes.

#include <cstdio>
#include <initializer_list>
#include <ostream>
#include <string>
#include <string_view>

namespace tarvic::testing_names {

// Letters, digits and "_" stay; the usual punctuation is spelled as a word,
// anything else as its byte in hex; words are joined by "_". The empty text
// is "empty".
inline std::string Spell(std::string_view text) {
  struct Word {
    char c;
    const char* word;
  };
  static constexpr Word kWords[] = {
      {'$', "Dollar"}, {'{', "LBrace"}, {'}', "RBrace"}, {' ', "Space"},  {'"', "DQuote"},
      {'\'', "Quote"}, {'.', "Dot"},    {':', "Colon"},  {'-', "Minus"},  {'+', "Plus"},
      {'/', "Slash"}, {'#', "Hash"}, {'*', "Star"},  {'!', "Bang"},
      {'?', "Question"}, {'@', "At"},   {'~', "Tilde"},  {'\n', "Newline"}, {'\t', "Tab"},
  };
  std::string out;
  bool inWord = false;  // the last piece was letters, digits and "_"
  auto piece = [&](const std::string& p) {
    if (!out.empty()) out += '_';
    out += p;
    inWord = false;
  };
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') {
      if (!inWord && !out.empty()) out += '_';
      out += static_cast<char>(c);
      inWord = true;
      continue;
    }
    const char* word = nullptr;
    for (const Word& w : kWords) {
      if (w.c == static_cast<char>(c)) word = w.word;
    }
    if (word) {
      piece(word);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "x%02X", c);
      piece(hex);
    }
  }
  return out.empty() ? "empty" : out;
}

// Several parts, each spelled, joined by "__".
inline std::string Spell(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) {
    if (!out.empty()) out += "__";
    out += Spell(p);
  }
  return out;
}

// A text in double quotes, on one line and in ASCII ("a\nb", "\xE2"), for
// the PrintTo of a case record: CTest shows what it prints after the name,
// and without a PrintTo GoogleTest dumps the record's bytes there.
inline std::string Quoted(const char* text) {
  if (!text) return "null";
  std::string out = "\"";
  for (unsigned char c : std::string_view(text)) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c >= 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace tarvic::testing_names
