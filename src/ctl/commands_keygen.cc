// keygen: a fresh key pair and the files the operator and the agent need from it.
#include <fmt/format.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <ostream>
#include <vector>

#include "core/trust_caps.h"
#include "ctl/commands.h"
#include "ctl/key_file.h"
#include "ctl/output_file.h"
#include "ctl/words.h"

namespace tervak::ctl {

namespace {

// The capability file as the agent reads it: only the members that restrict.
std::string caps_json(const core::AnchorCaps& caps) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (caps.kinds) {
    j["kinds"] = nlohmann::ordered_json::array();
    for (core::Capability c : *caps.kinds) j["kinds"].push_back(core::serialized_name(c));
  }
  if (caps.max_mode) j["max_mode"] = core::serialized_name(*caps.max_mode);
  return j.dump() + "\n";
}

Result<void> ensure_dir(platform::Fs& fs, const std::string& dir) {
  auto st = fs.stat(dir);
  if (st) {
    if (!S_ISDIR(st->st_mode)) return fail(ErrorKind::kInvalidInput, "{} is not a directory", dir);
    return {};
  }
  if (st.error().os_errno() != ENOENT) return fail(std::move(st.error()));
  return fs.mkdir(dir, 0700);
}

// Present in any form (a dangling link included).
Result<bool> exists(platform::Fs& fs, const std::string& path) {
  auto st = fs.lstat(path);
  if (st) return true;
  if (st.error().os_errno() == ENOENT) return false;
  return fail(std::move(st.error()));
}

}  // namespace

Result<void> cmd_keygen(const Keygen& cmd, Env& env) {
  TERVAK_TRY(ensure_dir(env.fs, cmd.out_dir));
  const std::string base = cmd.out_dir + "/" + cmd.name;
  const std::string key_path = base + ".key";
  const std::string pub_path = base + ".pub";
  const std::string caps_path = base + ".caps";
  const bool scoped = !cmd.caps.unrestricted();

  // A stale NAME.caps counts too: left beside a new key it would give that key its scope.
  if (!cmd.force) {
    for (const std::string* path : {&key_path, &pub_path, &caps_path}) {
      TERVAK_ASSIGN_OR_RETURN(const bool present, exists(env.fs, *path));
      if (present) {
        return fail(ErrorKind::kAlreadyExists,
                    "{} exists; refusing to overwrite it (use --force to replace the key)", *path);
      }
    }
  }

  const SecretKey key = SecretKey::generate();
  const std::string caps_text = caps_json(cmd.caps);
  // What the agent will read back must be exactly the scope asked for.
  if (auto back = core::parse_anchor_caps(caps_text); !back || *back != cmd.caps) {
    return fail("internal error: the capability file does not read back as {}",
                scope_words(cmd.caps));
  }

  std::string key_text = key.file_text();
  auto staged_key = StagedFile::stage(
      env.fs, key_path,
      std::span(reinterpret_cast<const uint8_t*>(key_text.data()), key_text.size()), kKeyFileMode);
  wipe_string(key_text);
  if (!staged_key) return fail(std::move(staged_key.error()));
  TERVAK_ASSIGN_OR_RETURN(auto staged_pub,
                          StagedFile::stage(env.fs, pub_path, key.public_key(), kPublicFileMode));
  std::optional<StagedFile> staged_caps;
  if (scoped) {
    TERVAK_ASSIGN_OR_RETURN(
        auto c, StagedFile::stage(
                    env.fs, caps_path,
                    std::span(reinterpret_cast<const uint8_t*>(caps_text.data()), caps_text.size()),
                    kPublicFileMode));
    staged_caps.emplace(std::move(c));
  }

  // Everything is on disk under temporary names; now put it in place. Without --force a
  // failure part-way removes the files this run created, so no half key pair is left.
  const Replace replace = cmd.force ? Replace::kAllowed : Replace::kNever;
  std::vector<std::string> committed;
  auto commit = [&](StagedFile& f) -> Result<void> {
    auto r = f.commit(replace);
    if (!r) {
      if (!cmd.force) {
        for (const std::string& p : committed) (void)env.fs.unlink(p);
      }
      return r;
    }
    committed.push_back(f.path());
    return {};
  };
  TERVAK_TRY(commit(*staged_key));
  TERVAK_TRY(commit(staged_pub));
  if (staged_caps) {
    TERVAK_TRY(commit(*staged_caps));
  } else if (cmd.force) {
    // Replacing a scoped key with an unrestricted one: its old scope must not linger.
    if (auto r = env.fs.unlink(caps_path); !r && r.error().os_errno() != ENOENT) {
      return fail(std::move(r.error()));
    }
  }

  env.out << fmt::format("private key : {} (mode 0600; keep it secret and off the hosts)\n",
                         key_path);
  env.out << fmt::format("public key  : {} (place it in the agent's trust directory)\n", pub_path);
  if (scoped) {
    env.out << fmt::format("scope       : {} ({})\n", caps_path, scope_words(cmd.caps));
  } else {
    env.out << "scope       : unrestricted (every kind, every mode)\n";
  }
  env.out << fmt::format("key id      : {}\n", core::hex_id(key.key_id()));
  return {};
}

}  // namespace tervak::ctl
