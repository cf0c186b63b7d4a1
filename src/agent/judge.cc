#include "agent/judge.h"

#include <fmt/format.h>

#include <limits>

#include "core/crypto.h"

namespace tervak::agent {

Result<core::Sha256> decode_hash(std::string_view text) {
  auto decode_error = [](std::string cause) {
    return fail(Error(std::move(cause), ErrorKind::kInvalidInput).context("hash must be hex"));
  };
  for (size_t i = 0; i < text.size(); ++i) {
    if (core::hex_digit_value(text[i]) < 0) {
      const auto c = static_cast<unsigned char>(text[i]);
      return decode_error(c >= 0x20 && c < 0x7F
                              ? fmt::format("invalid character '{}' at position {}", text[i], i)
                              : fmt::format("invalid byte 0x{:02x} at position {}", c, i));
    }
  }
  if (text.size() % 2 != 0) return decode_error("odd number of digits");
  core::Sha256 out{};
  if (text.size() != 2 * out.size() || !core::hex_decode(text, out)) {
    return fail(ErrorKind::kInvalidInput, "hash must be 32 bytes (64 hex chars)");
  }
  return out;
}

std::string verdict_line(core::Surface surface, std::string_view path,
                         const core::Verdict& verdict) {
  return fmt::format("{} {} -> {} (enforced={}, reason={}, rule={})", core::display_name(surface),
                     path, core::display_name(verdict.decision), verdict.blocked,
                     core::display_name(verdict.reason), verdict.rule_id.value_or("-"));
}

records::EnforcementEvent requested_event(int64_t ts, core::Surface surface,
                                          records::SubjectRef subject, const core::Verdict& verdict,
                                          uint64_t policy_version) {
  records::EnforcementEvent event;
  event.ts = ts;
  event.surface = surface;
  event.subject = std::move(subject);
  event.decision = verdict.decision;
  event.enforced = false;
  event.reason = verdict.reason;
  event.rule_id = verdict.rule_id;
  event.mode = verdict.mode;
  event.policy_version = policy_version;
  return event;
}

void CandidateTable::observe(const records::EnforcementEvent& event) {
  const auto& s = event.subject;
  Key key{s.path, s.sha256_hex.value_or(""), s.publisher.value_or("")};
  auto [it, fresh] = table_.try_emplace(std::move(key));
  records::CandidateObservation& c = it->second;
  if (fresh) {
    c.subject = s;
    c.surface = event.surface;
    c.would_be = event.decision;
    c.first_seen = event.ts;
    c.count = 1;
  } else if (c.count < std::numeric_limits<uint64_t>::max()) {
    ++c.count;
  }
  c.last_seen = event.ts;
}

std::vector<records::CandidateObservation> CandidateTable::take() {
  std::vector<records::CandidateObservation> out;
  out.reserve(table_.size());
  for (auto& [key, c] : table_) out.push_back(std::move(c));
  table_.clear();
  return out;
}

}  // namespace tervak::agent
