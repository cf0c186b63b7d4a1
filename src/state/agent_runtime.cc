/*
 * Turns the runtime record into one line of JSON and back; the parser checks the type of each
 * field before it reads any, so the typed reads further down cannot throw on a mismatch.
 */
#include "state/agent_runtime.h"

#include <nlohmann/json.hpp>

namespace tervak::state {

std::string encode_agent_runtime(const AgentRuntime& rt) {
  nlohmann::json j = {{"command", rt.command},
                      {"observe", rt.observe},
                      {"os_allow", rt.os_allow},
                      {"pid", rt.pid},
                      {"started_at", rt.started_at}};
  // Written only when true; the parser reads a missing key as false, so both states survive a
  // round trip.
  if (rt.waiting) j["waiting"] = true;
  return j.dump() + "\n";
}

std::optional<AgentRuntime> parse_agent_runtime(std::string_view text) {
  if (text.size() > kAgentFileCap) return std::nullopt;
  // Malformed text yields a discarded value instead of an exception, and the object check below
  // turns that away too.
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return std::nullopt;
  const auto field = [&j](const char* key) -> const nlohmann::json* {
    const auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
  };
  const auto* command = field("command");
  const auto* observe = field("observe");
  const auto* os_allow = field("os_allow");
  const auto* pid = field("pid");
  const auto* started = field("started_at");
  const auto* waiting = field("waiting");
  if (command == nullptr || !command->is_string() || observe == nullptr || !observe->is_boolean() ||
      os_allow == nullptr || !os_allow->is_boolean() || pid == nullptr ||
      !pid->is_number_integer() || started == nullptr || !started->is_number_integer() ||
      (waiting != nullptr && !waiting->is_boolean())) {
    return std::nullopt;
  }
  AgentRuntime rt;
  rt.command = command->get<std::string>();
  if (rt.command != "enforce" && rt.command != "watch") return std::nullopt;
  const int64_t p = pid->get<int64_t>();
  // Checked while still 64 bits wide: 4294967297 would otherwise narrow to pid 1 in a 32-bit
  // pid_t.
  if (p < 1 || p > INT32_MAX) return std::nullopt;
  rt.pid = static_cast<pid_t>(p);
  rt.observe = observe->get<bool>();
  rt.os_allow = os_allow->get<bool>();
  rt.started_at = started->get<int64_t>();
  rt.waiting = waiting != nullptr && waiting->get<bool>();
  return rt;
}

}  // namespace tervak::state
