/*
 * Writes the records as JSON by driving a JsonWriter. Each nested record is handed to the
 * write_json() overload of its type with the same writer, so the outermost call emits the whole
 * tree in one pass, in the layout the writer was created with. Statement order is byte order, so
 * moving a member changes the output and any hash taken over it. The reader in parse.cc refuses
 * members it does not know, so a member added here has to be added there too.
 */
#include "records/serialize.h"

namespace tervak::records {

namespace {

void optional_string(JsonWriter& w, std::string_view key, const std::optional<std::string>& v) {
  // Only an unset optional is skipped; one holding an empty string is written as "".
  if (!v) return;
  w.key(key);
  w.string(*v);
}

}  // namespace

void write_json(JsonWriter& w, const SubjectRef& s) {
  w.begin_object();
  w.key("path");
  w.string(s.path);
  optional_string(w, "sha256_hex", s.sha256_hex);
  optional_string(w, "publisher", s.publisher);
  w.end_object();
}

void write_json(JsonWriter& w, const ImageEvidence& im) {
  w.begin_object();
  optional_string(w, "file_id", im.file_id);
  if (im.mtime_ns) {
    w.key("mtime_ns");
    w.int64(*im.mtime_ns);
  }
  // The reader accepts only true for this flag and for `replaced`, so a written false would make
  // the record unreadable.
  if (im.gone) {
    w.key("gone");
    w.boolean(true);
  }
  optional_string(w, "unidentified", im.unidentified);
  if (im.replaced) {
    w.key("replaced");
    w.boolean(true);
  }
  w.end_object();
}

void write_json(JsonWriter& w, const ProcessRef& p) {
  w.begin_object();
  w.key("pid");
  w.int64(p.pid);
  w.key("uid");
  w.uint64(p.uid);
  if (p.login_uid) {
    w.key("login_uid");
    w.uint64(*p.login_uid);
  }
  if (p.ppid) {
    w.key("ppid");
    w.int64(*p.ppid);
  }
  optional_string(w, "parent_exe", p.parent_exe);
  w.end_object();
}

void write_json(JsonWriter& w, const EnforcementEvent& e) {
  w.begin_object();
  w.key("ts");
  w.int64(e.ts);
  w.key("surface");
  w.string(core::serialized_name(e.surface));
  w.key("subject");
  write_json(w, e.subject);
  w.key("decision");
  w.string(core::serialized_name(e.decision));
  w.key("enforced");
  w.boolean(e.enforced);
  w.key("reason");
  w.string(core::serialized_name(e.reason));
  optional_string(w, "rule_id", e.rule_id);
  w.key("mode");
  w.string(core::serialized_name(e.mode));
  w.key("policy_version");
  w.uint64(e.policy_version);
  // Evidence that is set but has only defaults still appears, as an empty object.
  if (e.image) {
    w.key("image");
    write_json(w, *e.image);
  }
  if (e.process) {
    w.key("process");
    write_json(w, *e.process);
  }
  w.end_object();
}

void write_json(JsonWriter& w, const CandidateObservation& c) {
  w.begin_object();
  w.key("subject");
  write_json(w, c.subject);
  w.key("surface");
  w.string(core::serialized_name(c.surface));
  w.key("first_seen");
  w.int64(c.first_seen);
  w.key("last_seen");
  w.int64(c.last_seen);
  w.key("count");
  w.uint64(c.count);
  w.key("would_be");
  w.string(core::serialized_name(c.would_be));
  w.end_object();
}

void write_json(JsonWriter& w, const ReportBatch& b) {
  w.begin_object();
  w.key("proto");
  w.uint64(b.proto);
  w.key("host_id");
  w.string(b.host_id);
  w.key("agent_version");
  w.string(b.agent_version);
  w.key("sent_at");
  w.int64(b.sent_at);
  w.key("active_policy_version");
  w.uint64(b.active_policy_version);
  // Both lists are written even when empty, as the reader requires their keys.
  w.key("events");
  w.begin_array();
  for (const auto& e : b.events) write_json(w, e);
  w.end_array();
  w.key("candidates");
  w.begin_array();
  for (const auto& c : b.candidates) write_json(w, c);
  w.end_array();
  w.end_object();
}

std::string to_compact_json(const EnforcementEvent& event) {
  JsonWriter w(JsonStyle::kCompact);
  write_json(w, event);
  // take() can only be called on an rvalue; it moves the buffer out, so `w` must not be used
  // afterwards.
  return std::move(w).take();
}

std::string to_pretty_json(const ReportBatch& batch) {
  JsonWriter w(JsonStyle::kPretty);
  write_json(w, batch);
  return std::move(w).take();
}

}  // namespace tervak::records
