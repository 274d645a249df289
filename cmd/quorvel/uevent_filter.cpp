/*
 * Compiles JSON hot-plug rules into a Matcher and tests events against them. parseMatcher reads
 * the rule text once, builds each action and env pattern into a std::regex, and returns any JSON
 * or regular-expression failure as error text. Evaluate only runs searches on the built patterns
 * and changes nothing, so one Matcher can serve several threads. getUdevMatcher applies
 * parseMatcher to the built-in udevRules and prefixes any error.
 */
#include "cmd/quorvel/uevent_filter.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <nlohmann/json.hpp>

namespace agent {

bool Matcher::Evaluate(const UEvent& event) const {
  for (const auto& rule : rules_) {
    // A rule without an action pattern skips this test; the first rule whose action and env all
    // match decides the result.
    if (rule.hasAction && !std::regex_search(event.Action, rule.action)) continue;
    bool all = true;
    for (const auto& [key, pattern] : rule.env) {
      auto it = event.Env.find(key);
      // A missing key fails the rule even when its pattern would match the empty text.
      if (it == event.Env.end() || !std::regex_search(it->second, pattern)) {
        all = false;
        break;
      }
    }
    if (all) return true;
  }
  return false;
}

std::pair<std::shared_ptr<Matcher>, common::Error> parseMatcher(std::string_view rulesJson) {
  try {
    auto doc = nlohmann::json::parse(rulesJson);
    if (!doc.is_object()) return {nullptr, common::Error("rules must be a JSON object")};
    std::vector<Matcher::Rule> rules;
    for (const auto& [name, value] : doc.items()) {
      std::string lower = name;
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      // Comparing in lowercase lets "RULES" count. When the key occurs more than once, the last
      // occurrence replaces the earlier ones because rules is cleared.
      if (lower != "rules") continue;
      rules.clear();
      // A null list leaves no rules, and a Matcher with no rules never matches.
      if (value.is_null()) continue;
      if (!value.is_array()) return {nullptr, common::Error("\"rules\" must be a list")};
      for (const auto& item : value) {
        if (!item.is_object()) return {nullptr, common::Error("a rule must be a JSON object")};
        Matcher::Rule rule;
        if (auto a = item.find("action"); a != item.end() && !a->is_null()) {
          rule.hasAction = true;
          // A non-string action or an invalid pattern throws; the catch turns it into an error.
          rule.action = std::regex(a->get<std::string>());
        }
        if (auto e = item.find("env"); e != item.end() && !e->is_null()) {
          if (!e->is_object()) return {nullptr, common::Error("\"env\" must be a JSON object")};
          for (const auto& [key, pattern] : e->items()) {
            rule.env.emplace_back(key, std::regex(pattern.get<std::string>()));
          }
        }
        rules.push_back(std::move(rule));
      }
    }
    return {std::make_shared<Matcher>(std::move(rules)), common::Error()};
  } catch (const std::exception& e) {
    // The JSON parser's message and regex_error's message pass through unchanged.
    return {nullptr, common::Error(e.what())};
  }
}

std::pair<std::shared_ptr<Matcher>, common::Error> getUdevMatcher() {
  auto [matcher, err] = parseMatcher(udevRules);
  // A nonzero error here can only come from udevRules itself, since no other input is parsed.
  if (err) return {nullptr, common::Error("wrong udev rule syntax, err: " + err.Text())};
  return {matcher, common::Error()};
}

}  // namespace agent
