#pragma once
// The --json events of a kelvane-cli run, as a script would read them.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ChildProcess.h"

namespace kelvane::test {

using nlohmann::json;

// sha256sum's verdict on a file: what a script would compare the event with.
inline std::string Sha256Sum(const std::string& path) {
  std::string out;
  if (FILE* p = popen(("sha256sum '" + path + "'").c_str(), "r")) {
    char buf[128];
    if (fgets(buf, sizeof buf, p)) out = std::string(buf).substr(0, 64);
    pclose(p);
  }
  return out;
}

// True for a time as every object carries it: UTC, ISO 8601 with milliseconds.
inline bool IsEventTime(const json& t) {
  if (!t.is_string()) return false;
  const std::string s = t.get<std::string>();
  const std::string form = "dddd-dd-ddTdd:dd:dd.dddZ";  // d: a digit
  if (s.size() != form.size()) return false;
  for (size_t i = 0; i < s.size(); ++i)
    if (form[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != form[i]) return false;
  return true;
}

// The events of a run, every line of standard output parsed (a line that is
// not one JSON object fails the test), grouped by port in their order. The
// first object says what the run is (`run`, when given, gets it); every
// object carries its time.
inline std::map<std::string, std::vector<json>> EventsByPort(const std::string& out, json* run = nullptr) {
  std::map<std::string, std::vector<json>> byPort;
  bool first = true;
  for (const std::string& line : SplitLines(out)) {
    json j;
    try {
      j = json::parse(line);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "not JSON: [" << line << "] " << e.what();
      continue;
    }
    EXPECT_TRUE(j.is_object()) << line;
    EXPECT_TRUE(IsEventTime(j.value("time", json()))) << line;
    if (first) {
      first = false;
      EXPECT_EQ(j.value("event", ""), "run") << line;
      EXPECT_EQ(j.value("schema", 0), 1) << line;
      EXPECT_TRUE(j.value("run_id", "").size() == 32) << line;
      if (run) *run = j;
      continue;
    }
    EXPECT_TRUE(j.contains("port") && j["port"].is_string()) << line;
    EXPECT_TRUE(j.contains("event") && j["event"].is_string()) << line;
    byPort[j.value("port", "")].push_back(j);
  }
  return byPort;
}

// Checks what every port's events must hold and returns its "end".
inline json EndOf(const std::vector<json>& events) {
  if (events.empty()) {
    ADD_FAILURE() << "no events";
    return {};
  }
  int ends = 0;
  for (const auto& e : events) ends += e["event"] == "end";
  EXPECT_EQ(ends, 1) << "exactly one end per port";
  const json& end = events.back();
  EXPECT_EQ(end["event"], "end") << "the end comes last";
  for (const char* field : {"result", "reason", "side", "bytes", "seconds", "exit", "warnings"})
    EXPECT_TRUE(end.contains(field)) << field;
  // A reason and a side exactly when the port did not complete.
  const bool completed = end.value("result", "") == "completed";
  EXPECT_EQ(end.value("reason", json()).is_null(), completed) << end.dump();
  EXPECT_EQ(end.value("side", json()).is_null(), completed) << end.dump();
  // Every failure said by the front end or the threads is a message with an id.
  for (const auto& e : events)
    if (e["event"] == "message") {
      EXPECT_TRUE(e.contains("id") && e["id"].is_string() && !e["id"].get<std::string>().empty()) << e.dump();
      EXPECT_TRUE(e["level"] == "error" || e["level"] == "warning") << e.dump();
    }
  return end;
}

inline std::vector<std::string> Kinds(const std::vector<json>& events) {
  std::vector<std::string> v;
  for (const auto& e : events) v.push_back(e["event"]);
  return v;
}

}  // namespace kelvane::test
