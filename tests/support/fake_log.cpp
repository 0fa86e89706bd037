/*
 * Turns the fakes' run log into FakeRun records, one per non-empty line. Each line is split on
 * tabs; the first field holds the blank-separated argv, and later key=value fields fill in the
 * standard input and the userspace variable. Splitting happens before unescaping, so an escaped
 * blank or tab stays inside one word or value.
 */
#include "fake_log.hpp"

#include <fstream>
#include <sstream>

namespace quorvel::test {
namespace {

// \n, \t, \r and \s become newline, tab, carriage return and blank, and any other escaped
// character stands for itself, so a doubled backslash gives one. A lone backslash at the very end
// is kept as it is.
std::string unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    switch (text[++i]) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 's': out += ' '; break;
      default: out += text[i]; break;
    }
  }
  return out;
}

// getline drops a trailing empty field ("a\tb\t" gives two parts) but keeps an empty middle one.
// Empty text gives no parts at all.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream stream(text);
  while (std::getline(stream, part, separator)) parts.push_back(part);
  return parts;
}

}  // namespace

std::string FakeRun::command() const {
  std::string joined;
  for (const auto& word : argv) joined += (joined.empty() ? "" : " ") + word;
  return joined;
}

std::vector<FakeRun> read_fake_log(const std::string& log_path) {
  std::vector<FakeRun> runs;
  std::ifstream log(log_path);
  std::string line;
  while (std::getline(log, line)) {
    auto fields = split(line, '\t');
    // An empty line splits into no fields and is skipped rather than recorded as a run with no
    // argv.
    if (fields.empty()) continue;
    FakeRun run;
    for (const auto& word : split(fields[0], ' ')) run.argv.push_back(unescape(word));
    for (size_t i = 1; i < fields.size(); ++i) {
      const std::string& field = fields[i];
      auto equals = field.find('=');
      std::string key = field.substr(0, equals);
      // A field with no '=' takes its whole text as the key and an empty value, so a bare "stdin"
      // records an input that is present but empty.
      std::string value = equals == std::string::npos ? "" : unescape(field.substr(equals + 1));
      // Keys other than these two are ignored, and a repeated key keeps its last value.
      if (key == "stdin") run.input = value;
      if (key == "WG_QUICK_USERSPACE_IMPLEMENTATION") run.userspace = value;
    }
    runs.push_back(std::move(run));
  }
  return runs;
}

}  // namespace quorvel::test
