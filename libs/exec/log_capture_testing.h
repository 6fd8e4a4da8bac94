/*
 * Redirects one named logger into a temporary file for the lifetime of a LogCapture, then rereads
 * that whole file and turns each line into a LoggedEvent. Events is the single parse; Named
 * filters its result and EventWords keeps only the event words. ParseLine takes the second word as
 * the level and the fourth as the event, then reads key=value pairs, unescaping quoted values.
 */
#pragma once
// Tests only: captures one named logger's entries and reads them back as
// events (the event word and its key=value fields).
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "libs/log/log.h"

namespace taskwren::exec::testlog {

struct LoggedEvent {
  std::string level;
  std::string event;
  std::vector<std::pair<std::string, std::string>> fields;  // in order

  // Linear scan: with duplicate keys the first one wins, and a missing key yields "<absent>"
  // rather than an empty string.
  std::string Field(std::string_view key) const {
    for (const auto& [k, v] : fields) {
      if (k == key) return v;
    }
    return "<absent>";
  }
  std::vector<std::string> Keys() const {
    std::vector<std::string> out;
    for (const auto& f : fields) out.push_back(f.first);
    return out;
  }
};

// Install while no other thread logs to the logger; restores standard error.
class LogCapture {
 public:
  explicit LogCapture(std::string logger = "exec") : logger_(std::move(logger)), file_(std::tmpfile()) {
    log::Named(logger_).SetOutput(file_);
  }
  // Output goes back to stderr before the file is closed, so the logger is never left writing to a
  // closed stream.
  ~LogCapture() {
    log::Named(logger_).SetOutput(stderr);
    std::fclose(file_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LoggedEvent> Events() const {
    // Flushing first makes entries still in the stream's buffer visible to the read below.
    std::fflush(file_);
    std::rewind(file_);
    std::string all;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) all.append(buf, n);
    // A C stream needs a positioning call between reading and writing, and this one sends later
    // log lines to the end.
    std::fseek(file_, 0, SEEK_END);
    std::vector<LoggedEvent> out;
    size_t pos = 0;
    // A final '\n' leaves pos equal to the size, so no empty event is added; a blank line inside
    // still yields one.
    while (pos < all.size()) {
      size_t eol = all.find('\n', pos);
      if (eol == std::string::npos) eol = all.size();
      out.push_back(ParseLine(std::string_view(all).substr(pos, eol - pos)));
      pos = eol + 1;
    }
    return out;
  }
  std::vector<LoggedEvent> Named(std::string_view event) const {
    std::vector<LoggedEvent> out;
    for (auto& e : Events()) {
      if (e.event == event) out.push_back(std::move(e));
    }
    return out;
  }
  std::vector<std::string> EventWords() const {
    std::vector<std::string> out;
    for (const auto& e : Events()) out.push_back(e.event);
    return out;
  }

 private:
  // "<stamp> <LEVEL> <logger> <event> k=v k="quoted \" v" ..."
  static LoggedEvent ParseLine(std::string_view line) {
    LoggedEvent e;
    auto word = [&]() {
      while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
      size_t sp = line.find(' ');
      std::string w(line.substr(0, sp));
      line.remove_prefix(sp == std::string_view::npos ? line.size() : sp);
      return w;
    };
    word();  // stamp
    e.level = word();
    word();  // logger name
    e.event = word();
    while (true) {
      while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
      if (line.empty()) break;
      size_t eq = line.find('=');
      // A token without '=' ends parsing, and the rest of the line is dropped.
      if (eq == std::string_view::npos) break;
      std::string key(line.substr(0, eq));
      line.remove_prefix(eq + 1);
      std::string value;
      if (!line.empty() && line.front() == '"') {
        line.remove_prefix(1);
        while (!line.empty() && line.front() != '"') {
          // For example, \" becomes " and \n becomes a newline; a backslash with nothing after it
          // is kept as is.
          if (line.front() == '\\' && line.size() > 1) {
            const char c = line[1];
            value.push_back(c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c);
            line.remove_prefix(2);
          } else {
            value.push_back(line.front());
            line.remove_prefix(1);
          }
        }
        // With no closing quote, the value is the rest of the line.
        if (!line.empty()) line.remove_prefix(1);
      } else {
        size_t sp = line.find(' ');
        value = std::string(line.substr(0, sp));
        line.remove_prefix(sp == std::string_view::npos ? line.size() : sp);
      }
      e.fields.emplace_back(std::move(key), std::move(value));
    }
    return e;
  }

  std::string logger_;
  std::FILE* file_;
};

}  // namespace taskwren::exec::testlog
