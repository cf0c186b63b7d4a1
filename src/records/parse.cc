#include "records/parse.h"

#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "core/json_error.h"

namespace tervak::records {

namespace {

using json = nlohmann::json;

// `TRY_ASSIGN(x, expr);` declares x as the value of a Result, or returns its error.
#define TRY_ASSIGN(name, expr)                                                    \
  auto name##_result_ = (expr);                                                   \
  if (!name##_result_) return std::unexpected(std::move(name##_result_.error())); \
  auto name = std::move(*name##_result_)

// Builds a DOM through nlohmann's SAX interface, refusing what its own DOM parser would accept
// quietly: a member name given twice (the DOM keeps the last) and nesting beyond the bound.
class DomBuilder {
 public:
  bool null() { return value(json(nullptr)); }
  bool boolean(bool v) { return value(json(v)); }
  bool number_integer(json::number_integer_t v) { return value(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return value(json(v)); }
  bool number_float(json::number_float_t v, const std::string&) { return value(json(v)); }
  bool string(std::string& v) { return value(json(std::move(v))); }
  bool binary(json::binary_t&) { return fault("binary values are not JSON"); }
  bool start_object(std::size_t) { return open(json::object()); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& k) {
    if (stack_.back()->contains(k)) return fault(fmt::format("duplicate member `{}`", k));
    key_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    return fault(std::string(core::json_error_cause(ex.what())));
  }

  json& root() { return root_; }
  const std::string& error() const { return error_; }

 private:
  json* put(json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    json& slot = top[key_];
    slot = std::move(v);
    return &slot;
  }
  bool value(json v) {
    put(std::move(v));
    return true;
  }
  bool open(json v) {
    if (stack_.size() >= kMaxRecordDepth) {
      return fault(fmt::format("nesting deeper than {} levels", kMaxRecordDepth));
    }
    stack_.push_back(put(std::move(v)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }
  bool fault(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

  json root_;
  std::vector<json*> stack_;
  std::string key_;
  std::string error_;
};

Result<json> parse_dom(std::string_view text) {
  DomBuilder builder;
  const bool ok = json::sax_parse(text.data(), text.data() + text.size(), &builder,
                                  json::input_format_t::json, /*strict=*/true,
                                  /*ignore_comments=*/false);
  if (!ok || !builder.error().empty()) {
    return fail(ErrorKind::kInvalidData, "{}",
                builder.error().empty() ? std::string("malformed JSON") : builder.error());
  }
  return std::move(builder.root());
}

// A member path for messages: "candidates[3].subject.path".
std::string member(std::string_view at, std::string_view name) {
  return at.empty() ? std::string(name) : fmt::format("{}.{}", at, name);
}

Error bad(std::string_view at, std::string_view expected) {
  return Error(fmt::format("{}: expected {}", at.empty() ? "record" : at, expected),
               ErrorKind::kInvalidData);
}

// The members of one object: each read at most once through take(), and none left over.
class Members {
 public:
  static Result<Members> of(const json& v, std::string at) {
    if (!v.is_object()) return fail(bad(at, "an object"));
    return Members(v, std::move(at));
  }

  const json* take(std::string_view name) {
    auto it = obj_->find(std::string(name));
    if (it == obj_->end()) return nullptr;
    taken_.insert(std::string(name));
    return &*it;
  }
  Result<const json*> need(std::string_view name) {
    const json* v = take(name);
    if (v == nullptr) {
      return fail(ErrorKind::kInvalidData, "{}: missing member `{}`", at_.empty() ? "record" : at_,
                  name);
    }
    return v;
  }
  Result<void> done() const {
    for (const auto& [name, value] : obj_->items()) {
      if (!taken_.contains(name)) {
        return fail(ErrorKind::kInvalidData, "{}: unknown member `{}`",
                    at_.empty() ? "record" : at_, name);
      }
    }
    return {};
  }
  std::string at(std::string_view name) const { return member(at_, name); }

 private:
  Members(const json& v, std::string at) : obj_(&v), at_(std::move(at)) {}
  const json* obj_;
  std::string at_;
  std::set<std::string> taken_;
};

Result<std::string> text(const json& v, const std::string& at) {
  if (!v.is_string()) return fail(bad(at, "a string"));
  return v.get<std::string>();
}
Result<uint64_t> u64(const json& v, const std::string& at) {
  if (!v.is_number_unsigned()) return fail(bad(at, "an unsigned 64-bit integer"));
  return v.get<uint64_t>();
}
Result<int64_t> i64(const json& v, const std::string& at) {
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return static_cast<int64_t>(u);
    }
  } else if (v.is_number_integer()) {
    return v.get<int64_t>();
  }
  return fail(bad(at, "a signed 64-bit integer"));
}
Result<bool> flag(const json& v, const std::string& at) {
  if (!v.is_boolean()) return fail(bad(at, "true or false"));
  return v.get<bool>();
}
// `true` only: the writer omits the flags that are false.
Result<bool> true_flag(const json& v, const std::string& at) {
  if (!v.is_boolean() || !v.get<bool>())
    return fail(bad(at, "true (false is written by omission)"));
  return true;
}

template <typename E>
Result<E> enumerated(const json& v, const std::string& at,
                     std::optional<E> (*parse)(std::string_view), std::string_view names) {
  if (v.is_string()) {
    if (auto e = parse(v.get_ref<const std::string&>())) return *e;
  }
  return fail(bad(at, names));
}

std::optional<core::Reason> parse_reason(std::string_view s) {
  for (auto r : {core::Reason::kDenyRule, core::Reason::kAllowRule, core::Reason::kDefaultDeny,
                 core::Reason::kDefaultAllow, core::Reason::kNonCanonicalPath}) {
    if (core::serialized_name(r) == s) return r;
  }
  return std::nullopt;
}

Result<core::Surface> surface(const json& v, const std::string& at) {
  return enumerated<core::Surface>(v, at, core::parse_surface_name,
                                   "\"exec\", \"write\" or \"both\"");
}
Result<core::Decision> decision(const json& v, const std::string& at) {
  return enumerated<core::Decision>(v, at, core::parse_decision, "\"allow\" or \"deny\"");
}

Result<SubjectRef> read_subject(const json& v, std::string at) {
  TRY_ASSIGN(m, Members::of(v, std::move(at)));
  SubjectRef s;
  TRY_ASSIGN(path, m.need("path"));
  TRY_ASSIGN(p, text(*path, m.at("path")));
  s.path = std::move(p);
  if (const json* h = m.take("sha256_hex")) {
    TRY_ASSIGN(hex, text(*h, m.at("sha256_hex")));
    s.sha256_hex = std::move(hex);
  }
  if (const json* pub = m.take("publisher")) {
    TRY_ASSIGN(name, text(*pub, m.at("publisher")));
    s.publisher = std::move(name);
  }
  TERVAK_TRY(m.done());
  return s;
}

Result<ImageEvidence> read_image(const json& v, std::string at) {
  TRY_ASSIGN(m, Members::of(v, std::move(at)));
  ImageEvidence img;
  if (const json* f = m.take("file_id")) {
    TRY_ASSIGN(id, text(*f, m.at("file_id")));
    img.file_id = std::move(id);
  }
  if (const json* t = m.take("mtime_ns")) {
    TRY_ASSIGN(ns, i64(*t, m.at("mtime_ns")));
    img.mtime_ns = ns;
  }
  if (const json* g = m.take("gone")) {
    TRY_ASSIGN(gone, true_flag(*g, m.at("gone")));
    img.gone = gone;
  }
  if (const json* u = m.take("unidentified")) {
    TRY_ASSIGN(token, text(*u, m.at("unidentified")));
    img.unidentified = std::move(token);
  }
  if (const json* r = m.take("replaced")) {
    TRY_ASSIGN(replaced, true_flag(*r, m.at("replaced")));
    img.replaced = replaced;
  }
  TERVAK_TRY(m.done());
  return img;
}

Result<EnforcementEvent> read_event(const json& v, std::string at) {
  TRY_ASSIGN(m, Members::of(v, std::move(at)));
  EnforcementEvent e;
  TRY_ASSIGN(ts, m.need("ts"));
  TRY_ASSIGN(ts_value, i64(*ts, m.at("ts")));
  e.ts = ts_value;
  TRY_ASSIGN(sf, m.need("surface"));
  TRY_ASSIGN(sf_value, surface(*sf, m.at("surface")));
  e.surface = sf_value;
  TRY_ASSIGN(subj, m.need("subject"));
  TRY_ASSIGN(subj_value, read_subject(*subj, m.at("subject")));
  e.subject = std::move(subj_value);
  TRY_ASSIGN(dec, m.need("decision"));
  TRY_ASSIGN(dec_value, decision(*dec, m.at("decision")));
  e.decision = dec_value;
  TRY_ASSIGN(enf, m.need("enforced"));
  TRY_ASSIGN(enf_value, flag(*enf, m.at("enforced")));
  e.enforced = enf_value;
  TRY_ASSIGN(rsn, m.need("reason"));
  TRY_ASSIGN(rsn_value, enumerated<core::Reason>(*rsn, m.at("reason"), parse_reason,
                                                 "a reason (\"deny_rule\", \"allow_rule\", ...)"));
  e.reason = rsn_value;
  if (const json* r = m.take("rule_id")) {
    TRY_ASSIGN(id, text(*r, m.at("rule_id")));
    e.rule_id = std::move(id);
  }
  TRY_ASSIGN(md, m.need("mode"));
  TRY_ASSIGN(md_value, enumerated<core::Mode>(*md, m.at("mode"), core::parse_mode,
                                              "\"observe\", \"audit\" or \"enforce\""));
  e.mode = md_value;
  TRY_ASSIGN(pv, m.need("policy_version"));
  TRY_ASSIGN(pv_value, u64(*pv, m.at("policy_version")));
  e.policy_version = pv_value;
  if (const json* img = m.take("image")) {
    TRY_ASSIGN(image, read_image(*img, m.at("image")));
    e.image = std::move(image);
  }
  TERVAK_TRY(m.done());
  return e;
}

Result<CandidateObservation> read_candidate(const json& v, std::string at) {
  TRY_ASSIGN(m, Members::of(v, std::move(at)));
  CandidateObservation c;
  TRY_ASSIGN(subj, m.need("subject"));
  TRY_ASSIGN(subj_value, read_subject(*subj, m.at("subject")));
  c.subject = std::move(subj_value);
  TRY_ASSIGN(sf, m.need("surface"));
  TRY_ASSIGN(sf_value, surface(*sf, m.at("surface")));
  c.surface = sf_value;
  TRY_ASSIGN(first, m.need("first_seen"));
  TRY_ASSIGN(first_value, i64(*first, m.at("first_seen")));
  c.first_seen = first_value;
  TRY_ASSIGN(last, m.need("last_seen"));
  TRY_ASSIGN(last_value, i64(*last, m.at("last_seen")));
  c.last_seen = last_value;
  TRY_ASSIGN(count, m.need("count"));
  TRY_ASSIGN(count_value, u64(*count, m.at("count")));
  c.count = count_value;
  TRY_ASSIGN(wb, m.need("would_be"));
  TRY_ASSIGN(wb_value, decision(*wb, m.at("would_be")));
  c.would_be = wb_value;
  TERVAK_TRY(m.done());
  return c;
}

}  // namespace

Result<ReportBatch> parse_report_batch(std::string_view text_in) {
  TRY_ASSIGN(dom, parse_dom(text_in));
  TRY_ASSIGN(m, Members::of(dom, ""));
  ReportBatch b;
  TRY_ASSIGN(proto, m.need("proto"));
  TRY_ASSIGN(proto_value, u64(*proto, "proto"));
  if (proto_value != kReportProto) {
    return fail(ErrorKind::kInvalidData, "unsupported report format {}", proto_value);
  }
  b.proto = kReportProto;
  TRY_ASSIGN(host, m.need("host_id"));
  TRY_ASSIGN(host_value, text(*host, "host_id"));
  b.host_id = std::move(host_value);
  TRY_ASSIGN(agent, m.need("agent_version"));
  TRY_ASSIGN(agent_value, text(*agent, "agent_version"));
  b.agent_version = std::move(agent_value);
  TRY_ASSIGN(sent, m.need("sent_at"));
  TRY_ASSIGN(sent_value, i64(*sent, "sent_at"));
  b.sent_at = sent_value;
  TRY_ASSIGN(apv, m.need("active_policy_version"));
  TRY_ASSIGN(apv_value, u64(*apv, "active_policy_version"));
  b.active_policy_version = apv_value;
  TRY_ASSIGN(events, m.need("events"));
  if (!events->is_array()) return fail(bad("events", "an array"));
  for (size_t i = 0; i < events->size(); ++i) {
    TRY_ASSIGN(e, read_event((*events)[i], fmt::format("events[{}]", i)));
    b.events.push_back(std::move(e));
  }
  TRY_ASSIGN(cands, m.need("candidates"));
  if (!cands->is_array()) return fail(bad("candidates", "an array"));
  for (size_t i = 0; i < cands->size(); ++i) {
    TRY_ASSIGN(c, read_candidate((*cands)[i], fmt::format("candidates[{}]", i)));
    b.candidates.push_back(std::move(c));
  }
  TERVAK_TRY(m.done());
  return b;
}

Result<EnforcementEvent> parse_event(std::string_view text_in) {
  TRY_ASSIGN(dom, parse_dom(text_in));
  return read_event(dom, "");
}

#undef TRY_ASSIGN

}  // namespace tervak::records
