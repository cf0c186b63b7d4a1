/*
 * Turns JSON text into record structs and refuses whatever does not fit them exactly. parse_dom()
 * runs the text through DomBuilder into a DOM, which the read_* functions then walk. Each of them
 * wraps its object in Members, fetches members by name, converts them with the small typed readers
 * and ends with done(), which refuses leftovers. A path such as `events[2].subject` is handed down
 * so that an error names the member at fault. The first error ends the read, so the caller gets a
 * complete record or none.
 */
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

// Builds a DOM through nlohmann's SAX interface, refusing what its own DOM parser would accept
// quietly: a member name given twice (the DOM keeps the last) and nesting beyond the bound.
class DomBuilder {
 public:
  // The parser goes on while a callback returns true and stops at the first false, so a fault()
  // ends the parse.
  bool null() { return value(json(nullptr)); }
  bool boolean(bool v) { return value(json(v)); }
  bool number_integer(json::number_integer_t v) { return value(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return value(json(v)); }
  // Fractions enter the DOM but fail later: no typed reader accepts a float, so a `count` of 1.0
  // is refused.
  bool number_float(json::number_float_t v, const std::string&) { return value(json(v)); }
  bool string(std::string& v) { return value(json(std::move(v))); }
  // The SAX interface requires this callback, although JSON text has no binary token.
  bool binary(json::binary_t&) { return fault("binary values are not JSON"); }
  bool start_object(std::size_t) { return open(json::object()); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& k) {
    // A key arrives only inside an open object, so the stack is not empty here and its top is that
    // object. Earlier members are already stored in it, because put() creates the slot as soon as
    // a value starts.
    if (stack_.back()->contains(k)) return fault(fmt::format("duplicate member `{}`", k));
    // Kept until the value arrives. In {"a":{"b":1}} the slot for `a` exists by the time `b`
    // overwrites this, so one string is enough for all levels.
    key_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    return fault(std::string(core::json_error_cause(ex.what())));
  }

  json& root() { return root_; }
  const std::string& error() const { return error_; }

 private:
  // Stores a value at the current position and returns its address, which open() pushes as the new
  // top. The addresses on the stack stay valid: only the top container grows, and an array that
  // reallocates moves just its own elements, which are all closed by then.
  json* put(json v) {
    // No open container means that this is the top-level value.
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
    // With 16 containers open, a seventeenth is refused before it is stored, even if it is empty.
    // Scalars at that depth still pass, as they never come through here.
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
    // The first message wins, as it names the original cause.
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
  // `strict` makes anything but whitespace after the first value an error, so two records in one
  // text do not pass as one.
  const bool ok = json::sax_parse(text.data(), text.data() + text.size(), &builder,
                                  json::input_format_t::json, /*strict=*/true,
                                  /*ignore_comments=*/false);
  if (!ok || !builder.error().empty()) {
    return fail(ErrorKind::kInvalidData, "{}",
                builder.error().empty() ? std::string("malformed JSON") : builder.error());
  }
  // root() returns a reference, so without the move the whole DOM would be copied.
  return std::move(builder.root());
}

// A member path for messages: "candidates[3].subject.path".
std::string member(std::string_view at, std::string_view name) {
  // An empty `at` is the outermost record: ("", "ts") gives `ts`, while ("events[2]", "ts") gives
  // `events[2].ts`.
  return at.empty() ? std::string(name) : fmt::format("{}.{}", at, name);
}

Error bad(std::string_view at, std::string_view expected) {
  return Error(fmt::format("{}: expected {}", at.empty() ? "record" : at, expected),
               ErrorKind::kInvalidData);
}

// The members of one object: each read at most once through take(), and none left over.
class Members {
 public:
  // Building goes through this check, so the other methods can rely on `obj_` being an object.
  static Result<Members> of(const json& v, std::string at) {
    if (!v.is_object()) return fail(bad(at, "an object"));
    return Members(v, std::move(at));
  }

  // Null means absent. A member whose value is JSON null is returned like any other and then fails
  // its type check, so an optional member must be left out rather than set to null.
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
  // Call it after the last take() or need(): a member not asked for by then counts as unknown. A
  // new field that is not read before this point therefore makes every record carrying it fail.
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
  // Not owned. It points into the DOM that parse_report_batch() or parse_event() holds until the
  // read is over.
  const json* obj_;
  std::string at_;
  std::set<std::string> taken_;
};

Result<std::string> text(const json& v, const std::string& at) {
  if (!v.is_string()) return fail(bad(at, "a string"));
  return v.get<std::string>();
}
Result<uint64_t> u64(const json& v, const std::string& at) {
  // nlohmann stores integers without a minus sign as unsigned, negative ones as signed, and those
  // too large for 64 bits as floats. So -1 and 18446744073709551616 both fail here, while
  // 18446744073709551615 passes.
  if (!v.is_number_unsigned()) return fail(bad(at, "an unsigned 64-bit integer"));
  return v.get<uint64_t>();
}
Result<int64_t> i64(const json& v, const std::string& at) {
  // Tested first because is_number_integer() is also true for unsigned values. 9223372036854775807
  // passes; 9223372036854775808 falls through to the error instead of wrapping to a negative
  // number.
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
  // If false were accepted, writing the record again would drop the member and change its bytes.
  if (!v.is_boolean() || !v.get<bool>())
    return fail(bad(at, "true (false is written by omission)"));
  return true;
}

template <typename E>
Result<E> enumerated(const json& v, const std::string& at,
                     std::optional<E> (*parse)(std::string_view), std::string_view names) {
  // A value that is not a string and a string that `parse` does not know end in the same error,
  // with `names` as the text after "expected".
  if (v.is_string()) {
    if (auto e = parse(v.get_ref<const std::string&>())) return *e;
  }
  return fail(bad(at, names));
}

std::optional<core::Reason> parse_reason(std::string_view s) {
  // Comparing with serialized_name() ties the reader to the spelling the writer uses. The list is
  // written out by hand, so a reason added to the enumeration has to be added here before records
  // with it can be read.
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

// The pattern of all readers: need() for required members, take() for optional ones, done() last.
// The order of the reads does not affect what is accepted, only which fault is reported first.
Result<SubjectRef> read_subject(const json& v, std::string at) {
  TERVAK_ASSIGN_OR_RETURN(auto m, Members::of(v, std::move(at)));
  SubjectRef s;
  TERVAK_ASSIGN_OR_RETURN(auto path, m.need("path"));
  TERVAK_ASSIGN_OR_RETURN(auto p, text(*path, m.at("path")));
  s.path = std::move(p);
  if (const json* h = m.take("sha256_hex")) {
    TERVAK_ASSIGN_OR_RETURN(auto hex, text(*h, m.at("sha256_hex")));
    s.sha256_hex = std::move(hex);
  }
  if (const json* pub = m.take("publisher")) {
    TERVAK_ASSIGN_OR_RETURN(auto name, text(*pub, m.at("publisher")));
    s.publisher = std::move(name);
  }
  TERVAK_TRY(m.done());
  return s;
}

Result<ImageEvidence> read_image(const json& v, std::string at) {
  TERVAK_ASSIGN_OR_RETURN(auto m, Members::of(v, std::move(at)));
  ImageEvidence img;
  if (const json* f = m.take("file_id")) {
    TERVAK_ASSIGN_OR_RETURN(auto id, text(*f, m.at("file_id")));
    img.file_id = std::move(id);
  }
  if (const json* t = m.take("mtime_ns")) {
    TERVAK_ASSIGN_OR_RETURN(auto ns, i64(*t, m.at("mtime_ns")));
    img.mtime_ns = ns;
  }
  if (const json* g = m.take("gone")) {
    TERVAK_ASSIGN_OR_RETURN(auto gone, true_flag(*g, m.at("gone")));
    img.gone = gone;
  }
  if (const json* u = m.take("unidentified")) {
    TERVAK_ASSIGN_OR_RETURN(auto token, text(*u, m.at("unidentified")));
    img.unidentified = std::move(token);
  }
  if (const json* r = m.take("replaced")) {
    TERVAK_ASSIGN_OR_RETURN(auto replaced, true_flag(*r, m.at("replaced")));
    img.replaced = replaced;
  }
  TERVAK_TRY(m.done());
  return img;
}

Result<uint32_t> u32(const json& v, const std::string& at) {
  // The type test comes first, so the value is fetched as unsigned only when it is. 4294967295
  // passes and 4294967296 is refused, so the cast below loses nothing.
  if (!v.is_number_unsigned() || v.get<uint64_t>() > UINT32_MAX) {
    return fail(bad(at, "an unsigned 32-bit integer"));
  }
  return static_cast<uint32_t>(v.get<uint64_t>());
}

Result<ProcessRef> read_process(const json& v, std::string at) {
  TERVAK_ASSIGN_OR_RETURN(auto m, Members::of(v, std::move(at)));
  ProcessRef p;
  TERVAK_ASSIGN_OR_RETURN(auto pid, m.need("pid"));
  TERVAK_ASSIGN_OR_RETURN(p.pid, i64(*pid, m.at("pid")));
  TERVAK_ASSIGN_OR_RETURN(auto uid, m.need("uid"));
  TERVAK_ASSIGN_OR_RETURN(p.uid, u32(*uid, m.at("uid")));
  // Without the member the optional stays empty, which keeps "not set" apart from user id 0.
  if (const json* l = m.take("login_uid")) {
    TERVAK_ASSIGN_OR_RETURN(p.login_uid, u32(*l, m.at("login_uid")));
  }
  if (const json* pp = m.take("ppid")) {
    TERVAK_ASSIGN_OR_RETURN(p.ppid, i64(*pp, m.at("ppid")));
  }
  if (const json* exe = m.take("parent_exe")) {
    TERVAK_ASSIGN_OR_RETURN(p.parent_exe, text(*exe, m.at("parent_exe")));
  }
  TERVAK_TRY(m.done());
  return p;
}

// `at` is empty for a single event and `events[i]` inside a batch, so the same fault reads `mode:
// ...` or `events[0].mode: ...`.
Result<EnforcementEvent> read_event(const json& v, std::string at) {
  TERVAK_ASSIGN_OR_RETURN(auto m, Members::of(v, std::move(at)));
  EnforcementEvent e;
  TERVAK_ASSIGN_OR_RETURN(auto ts, m.need("ts"));
  TERVAK_ASSIGN_OR_RETURN(auto ts_value, i64(*ts, m.at("ts")));
  e.ts = ts_value;
  TERVAK_ASSIGN_OR_RETURN(auto sf, m.need("surface"));
  TERVAK_ASSIGN_OR_RETURN(auto sf_value, surface(*sf, m.at("surface")));
  e.surface = sf_value;
  TERVAK_ASSIGN_OR_RETURN(auto subj, m.need("subject"));
  TERVAK_ASSIGN_OR_RETURN(auto subj_value, read_subject(*subj, m.at("subject")));
  e.subject = std::move(subj_value);
  TERVAK_ASSIGN_OR_RETURN(auto dec, m.need("decision"));
  TERVAK_ASSIGN_OR_RETURN(auto dec_value, decision(*dec, m.at("decision")));
  e.decision = dec_value;
  TERVAK_ASSIGN_OR_RETURN(auto enf, m.need("enforced"));
  TERVAK_ASSIGN_OR_RETURN(auto enf_value, flag(*enf, m.at("enforced")));
  e.enforced = enf_value;
  TERVAK_ASSIGN_OR_RETURN(auto rsn, m.need("reason"));
  TERVAK_ASSIGN_OR_RETURN(
      auto rsn_value, enumerated<core::Reason>(*rsn, m.at("reason"), parse_reason,
                                               "a reason (\"deny_rule\", \"allow_rule\", ...)"));
  e.reason = rsn_value;
  if (const json* r = m.take("rule_id")) {
    TERVAK_ASSIGN_OR_RETURN(auto id, text(*r, m.at("rule_id")));
    e.rule_id = std::move(id);
  }
  TERVAK_ASSIGN_OR_RETURN(auto md, m.need("mode"));
  TERVAK_ASSIGN_OR_RETURN(auto md_value,
                          enumerated<core::Mode>(*md, m.at("mode"), core::parse_mode,
                                                 "\"observe\", \"audit\" or \"enforce\""));
  e.mode = md_value;
  TERVAK_ASSIGN_OR_RETURN(auto pv, m.need("policy_version"));
  TERVAK_ASSIGN_OR_RETURN(auto pv_value, u64(*pv, m.at("policy_version")));
  e.policy_version = pv_value;
  // A missing `image` leaves the optional empty, while {} gives evidence with all defaults. The
  // writer keeps the two apart as well, so both survive a round trip.
  if (const json* img = m.take("image")) {
    TERVAK_ASSIGN_OR_RETURN(auto image, read_image(*img, m.at("image")));
    e.image = std::move(image);
  }
  if (const json* proc = m.take("process")) {
    TERVAK_ASSIGN_OR_RETURN(auto process, read_process(*proc, m.at("process")));
    e.process = std::move(process);
  }
  TERVAK_TRY(m.done());
  return e;
}

// Shares the subject, surface and decision readers with read_event(), so a change to one of them
// alters what both records accept.
Result<CandidateObservation> read_candidate(const json& v, std::string at) {
  TERVAK_ASSIGN_OR_RETURN(auto m, Members::of(v, std::move(at)));
  CandidateObservation c;
  TERVAK_ASSIGN_OR_RETURN(auto subj, m.need("subject"));
  TERVAK_ASSIGN_OR_RETURN(auto subj_value, read_subject(*subj, m.at("subject")));
  c.subject = std::move(subj_value);
  TERVAK_ASSIGN_OR_RETURN(auto sf, m.need("surface"));
  TERVAK_ASSIGN_OR_RETURN(auto sf_value, surface(*sf, m.at("surface")));
  c.surface = sf_value;
  TERVAK_ASSIGN_OR_RETURN(auto first, m.need("first_seen"));
  TERVAK_ASSIGN_OR_RETURN(auto first_value, i64(*first, m.at("first_seen")));
  c.first_seen = first_value;
  TERVAK_ASSIGN_OR_RETURN(auto last, m.need("last_seen"));
  TERVAK_ASSIGN_OR_RETURN(auto last_value, i64(*last, m.at("last_seen")));
  c.last_seen = last_value;
  TERVAK_ASSIGN_OR_RETURN(auto count, m.need("count"));
  TERVAK_ASSIGN_OR_RETURN(auto count_value, u64(*count, m.at("count")));
  c.count = count_value;
  TERVAK_ASSIGN_OR_RETURN(auto wb, m.need("would_be"));
  TERVAK_ASSIGN_OR_RETURN(auto wb_value, decision(*wb, m.at("would_be")));
  c.would_be = wb_value;
  TERVAK_TRY(m.done());
  return c;
}

}  // namespace

// A parameter named `text` would hide the text() reader called below.
Result<ReportBatch> parse_report_batch(std::string_view text_in) {
  TERVAK_ASSIGN_OR_RETURN(auto dom, parse_dom(text_in));
  // `m` and the pointers it hands out refer into `dom`, which therefore has to live until the
  // return.
  TERVAK_ASSIGN_OR_RETURN(auto m, Members::of(dom, ""));
  ReportBatch b;
  TERVAK_ASSIGN_OR_RETURN(auto proto, m.need("proto"));
  TERVAK_ASSIGN_OR_RETURN(auto proto_value, u64(*proto, "proto"));
  // Checked before the other members, so a batch of another format is reported as such and not as
  // a missing or unknown member. The comparison uses all 64 bits: narrowed to 16 bits first, 65537
  // would pass as 1.
  if (proto_value != kReportProto) {
    return fail(ErrorKind::kInvalidData, "unsupported report format {}", proto_value);
  }
  b.proto = kReportProto;
  TERVAK_ASSIGN_OR_RETURN(auto host, m.need("host_id"));
  TERVAK_ASSIGN_OR_RETURN(auto host_value, text(*host, "host_id"));
  b.host_id = std::move(host_value);
  TERVAK_ASSIGN_OR_RETURN(auto agent, m.need("agent_version"));
  TERVAK_ASSIGN_OR_RETURN(auto agent_value, text(*agent, "agent_version"));
  b.agent_version = std::move(agent_value);
  TERVAK_ASSIGN_OR_RETURN(auto sent, m.need("sent_at"));
  TERVAK_ASSIGN_OR_RETURN(auto sent_value, i64(*sent, "sent_at"));
  b.sent_at = sent_value;
  TERVAK_ASSIGN_OR_RETURN(auto apv, m.need("active_policy_version"));
  TERVAK_ASSIGN_OR_RETURN(auto apv_value, u64(*apv, "active_policy_version"));
  b.active_policy_version = apv_value;
  TERVAK_ASSIGN_OR_RETURN(auto events, m.need("events"));
  // Needed before the loop: size() also works on an object, but indexing one by number throws.
  if (!events->is_array()) return fail(bad("events", "an array"));
  // An empty array is fine and gives no events, but the member itself is required, as it is for
  // `candidates`.
  for (size_t i = 0; i < events->size(); ++i) {
    TERVAK_ASSIGN_OR_RETURN(auto e, read_event((*events)[i], fmt::format("events[{}]", i)));
    b.events.push_back(std::move(e));
  }
  TERVAK_ASSIGN_OR_RETURN(auto cands, m.need("candidates"));
  if (!cands->is_array()) return fail(bad("candidates", "an array"));
  for (size_t i = 0; i < cands->size(); ++i) {
    TERVAK_ASSIGN_OR_RETURN(auto c, read_candidate((*cands)[i], fmt::format("candidates[{}]", i)));
    b.candidates.push_back(std::move(c));
  }
  TERVAK_TRY(m.done());
  return b;
}

Result<EnforcementEvent> parse_event(std::string_view text_in) {
  TERVAK_ASSIGN_OR_RETURN(auto dom, parse_dom(text_in));
  // The event owns its strings, so it outlives the DOM released here.
  return read_event(dom, "");
}

#undef TRY_ASSIGN

}  // namespace tervak::records
