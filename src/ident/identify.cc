#include "ident/identify.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <memory>
#include <vector>

#include "core/crypto.h"
#include "core/elf_interp.h"
#include "ident/pe_publisher.h"

namespace tervak::ident {

namespace {

constexpr size_t kKindBytes = 8;

// The kind from up to kKindBytes at the descriptor's current position.
Result<FileKind> read_kind(int fd, platform::Fs& fs) {
  std::array<uint8_t, kKindBytes> head{};
  size_t have = 0;
  while (have < head.size()) {
    TERVAK_ASSIGN_OR_RETURN(auto n,
                            fs.read(fd, std::as_writable_bytes(std::span(head)).subspan(have)));
    if (n == 0) break;
    have += n;
  }
  return detect_kind(std::span(head).first(have));
}

// The description of the file open at `fd`, read through `fs` with pread (the descriptor may be
// shared): its format (`kind` when the caller read it already) and, for an ELF file, the program
// interpreter its headers name.
FileDescription describe_file(int fd, std::optional<FileKind> kind, platform::Fs& fs) {
  const auto read_at = [&](void* buf, size_t len, uint64_t offset) {
    auto n = fs.pread(fd, std::span(static_cast<std::byte*>(buf), len), static_cast<off_t>(offset));
    return n && *n == len;
  };
  FileDescription d;
  if (kind) {
    d.kind = *kind;
  } else {
    std::array<uint8_t, kKindBytes> head{};
    auto n = fs.pread(fd, std::as_writable_bytes(std::span(head)), 0);
    d.kind = detect_kind(std::span(head).first(n ? *n : 0));
  }
  if (d.kind == FileKind::kElf) d.interpreter = core::elf_interpreter_of(read_at);
  return d;
}

}  // namespace

Result<Identity> identify_inner(int fd, std::optional<uint64_t> deadline_ns, platform::Fs& fs,
                                platform::Clock& clock, bool with_md5) {
  TERVAK_ASSIGN_OR_RETURN(auto st, fs.fstat(fd));
  if (!S_ISREG(st.st_mode)) return fail(ErrorKind::kInvalidInput, "not a regular file");

  TERVAK_ASSIGN_OR_RETURN(auto kind, read_kind(fd, fs));
  Identity id;
  id.kind = kind;
  TERVAK_TRY(fs.lseek(fd, 0, SEEK_SET));

  core::Sha256Hasher hasher;
  std::optional<core::Md5Hasher> md5;
  if (with_md5) md5.emplace();
  std::vector<uint8_t> buf(kHashBufferBytes);
  for (;;) {
    if (deadline_ns && clock.monotonic_ns() >= *deadline_ns) {
      return fail(ErrorKind::kTimedOut, "hash deadline passed");
    }
    // Fs::read retries an interrupted read itself; the deadline is tested again on the next
    // turn of this loop before any further read.
    TERVAK_ASSIGN_OR_RETURN(auto n, fs.read(fd, std::as_writable_bytes(std::span(buf))));
    if (n == 0) break;
    hasher.update(std::span(buf).first(n));
    if (md5) md5->update(std::span(buf).first(n));
    id.size += n;
  }
  id.sha256 = hasher.finish();
  if (md5) id.md5 = md5->finish();
  return id;
}

Result<Reading> identify_open(int fd, const struct stat& before, const ReadPlan& plan,
                              platform::Fs& fs, platform::Clock& clock) {
  if (!S_ISREG(before.st_mode)) return fail(ErrorKind::kInvalidInput, "not a regular file");
  DigestCache* digests = plan.digests;
  const std::optional<DigestKey> key = digests ? digests->key_for(fd, before) : std::nullopt;
  if (key) {
    std::optional<DigestCache::Digests> known = digests->find_digests(*key);
    // Remembered before anyone asked for the MD5: read once more, for it.
    if (known && (!plan.with_md5 || known->md5)) {
      Reading out;
      out.remembered = true;
      out.after = before;
      out.identity.sha256 = known->sha256;
      if (plan.with_md5) out.identity.md5 = known->md5;
      out.identity.size = static_cast<uint64_t>(key->size);
      if (plan.want_kind) {
        TERVAK_ASSIGN_OR_RETURN(out.identity.kind, read_kind(fd, fs));
      }
      if (plan.want_description) {
        out.description = std::move(known->description);
        if (!out.description) {
          out.description = describe_file(fd, std::nullopt, fs);
          digests->describe(*key, *out.description);
        }
        out.identity.kind = out.description->kind;
      }
      return out;
    }
  }
  const uint64_t start = clock.monotonic_ns();
  if (plan.deadline_ns) {
    const uint64_t left = *plan.deadline_ns > start ? *plan.deadline_ns - start : 0;
    if ((key && digests->timed_out(*key)) ||
        (plan.rate && plan.rate->expected_ns(before.st_size) > left)) {
      return fail(ErrorKind::kTimedOut, "hash deadline passed");
    }
  }
  auto id = identify_inner(fd, plan.deadline_ns, fs, clock, plan.with_md5);
  if (!id) {
    if (id.error().kind() == ErrorKind::kTimedOut && key) {
      if (auto after = fs.fstat(fd)) digests->remember_timeout(*key, *after);
    }
    return fail(std::move(id.error()));
  }
  if (plan.rate) plan.rate->sample(before.st_size, clock.monotonic_ns() - start);
  // Read before the status that vouches for the contents, as the digest was.
  std::optional<FileDescription> description;
  if (plan.want_description) description = describe_file(fd, id->kind, fs);
  TERVAK_ASSIGN_OR_RETURN(const struct stat after, fs.fstat(fd));
  // remember() itself refuses contents that changed while they were read.
  if (key) {
    digests->remember(*key, id->sha256, after, id->md5);
    if (description) digests->describe(*key, *description);
  }
  return Reading{std::move(*id), after, false, std::move(description)};
}

Result<Identity> identify(const std::string& path, const IdentSeam& seam) {
  auto fd = seam.fs.open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  // The bare OS error: what failed to be identified is named by whoever asked.
  if (!fd) return fail(std::move(fd.error()).cause());
  platform::UniqueFd file(seam.fs, *fd);
  TERVAK_ASSIGN_OR_RETURN(const struct stat before, seam.fs.fstat(file.get()));
  ReadPlan plan;
  plan.digests = seam.digests;
  plan.want_kind = true;
  auto read = identify_open(file.get(), before, plan, seam.fs, seam.clock);
  if (!read) return fail(std::move(read.error()));
  Identity id = std::move(read->identity);
  switch (id.kind) {
    case FileKind::kMachO:
    case FileKind::kMachOFat:
      if (auto text = codesign(path, seam.codesign)) id.publisher = macho_publisher(*text);
      break;
    case FileKind::kPe:
      // The descriptor already vetted and hashed, so the name read is that of the same file.
      id.publisher = pe_publisher_of_fd(file.get(), seam.fs);
      break;
    case FileKind::kElf:
    case FileKind::kUnknown:
      break;
  }
  id.publisher_verified = false;
  return id;
}

Result<Identity> identify_resolved(const std::string& path, const IdentSeam& seam) {
  if (path.find('\0') != std::string::npos) {
    return fail(ErrorKind::kInvalidInput, "path contains a NUL byte");
  }
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  if (!resolved) return fail(Error::os(errno));
  return identify(resolved.get(), seam);
}

}  // namespace tervak::ident
