// Identification of an executed file: its SHA-256, its executable format and, for Mach-O and PE
// files, its code-signing publisher (never a verified one).
//
// Errors are the OS error of the failing call, with its kind (a vanished file is kNotFound, so
// callers can record the image as gone), or one of two of our own: "not a regular file"
// (kInvalidInput) and "hash deadline passed" (kTimedOut).
//
// Thread-safe: each call works on its own descriptor and buffer. Memory stays constant whatever
// the file size: hashing streams through one buffer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/crypto.h"
#include "core/error.h"
#include "core/policy.h"
#include "ident/codesign.h"
#include "ident/digest_cache.h"
#include "ident/file_kind.h"
#include "ident/hash_rate.h"
#include "platform/clock.h"
#include "platform/fs.h"

namespace tervak::ident {

// The size of the one hashing buffer; a passed deadline is noticed within one buffer's read.
inline constexpr size_t kHashBufferBytes = 65536;

struct Identity {
  std::optional<std::string> publisher;  // absent for Elf and Unknown, and when none was found
  bool publisher_verified = false;       // identification never verifies a signer
  core::Sha256 sha256{};
  uint64_t size = 0;  // bytes hashed
  FileKind kind = FileKind::kUnknown;
  // The MD5 of the same bytes, read in the same pass, when it was asked for.
  std::optional<core::Md5> md5;
  bool operator==(const Identity&) const = default;
};

// What identification takes from the process. Production uses the defaults.
struct IdentSeam {
  platform::Fs& fs = platform::real_fs();
  platform::Clock& clock = platform::real_clock();
  CodesignTool codesign = {};
  // The digests remembered across identifications of one run; none when null.
  DigestCache* digests = nullptr;
};

// Hashes and classifies the open file `fd`: the kind from up to 8 bytes at the current
// position, then the whole file from offset 0. `deadline_ns` is a point on `clock`'s monotonic
// scale, tested before every read. The result has no publisher. The descriptor stays open. With
// `with_md5`, the same reads feed an MD5 too (for the package manager's record of the file), so
// both digests are of one and the same contents.
Result<Identity> identify_inner(int fd, std::optional<uint64_t> deadline_ns,
                                platform::Fs& fs = platform::real_fs(),
                                platform::Clock& clock = platform::real_clock(),
                                bool with_md5 = false);

// How identify_open reads one open file.
struct ReadPlan {
  // A point on the clock's monotonic scale by which hashing must be done; none for no deadline.
  std::optional<uint64_t> deadline_ns = std::nullopt;
  // With a deadline: the measured hashing speed. Contents it expects to miss the deadline are
  // refused before any read, and each hash made is sampled into it.
  HashRate* rate = nullptr;
  // An MD5 of the same bytes, in the same pass (remembered digests without one are read again).
  bool with_md5 = false;
  // The digests remembered across identifications, consulted and filled; null to read the
  // contents whatever was remembered (the caller then knows the status does not show them).
  DigestCache* digests = nullptr;
  // The executable format is read even when the digests are remembered (for the publisher); when
  // false, remembered contents are answered without a single read.
  bool want_kind = false;
  // The file's description (format, program interpreter): remembered with the digests, read once
  // otherwise (and then remembered with them).
  bool want_description = false;
};

// What identify_open found, with the file's status once it was read.
struct Reading {
  Identity identity;
  struct stat after {};
  bool remembered = false;  // the digests came from the cache, nothing was hashed
  // When the plan wanted it and it could be read.
  std::optional<FileDescription> description;
};

// The one identification of an open file, whose fstat the caller read as `before`: the digests
// the cache remembers for exactly these contents, or a hash of them through the descriptor
// (identify_inner), remembered when the contents did not change while they were read. A hash that
// runs past the plan's deadline, or is expected to, or ran out of time before on the same
// unchanged contents, fails with kTimedOut ("hash deadline passed"), remembered for the next
// time; anything but a regular file fails with kInvalidInput. The result has no publisher, and no
// kind for remembered contents unless the plan wants it. The descriptor stays open.
Result<Reading> identify_open(int fd, const struct stat& before, const ReadPlan& plan,
                              platform::Fs& fs = platform::real_fs(),
                              platform::Clock& clock = platform::real_clock());

// Opens `path` without following a final symbolic link and without blocking (so a FIFO or
// device cannot hang it), identifies it without a deadline and adds the publisher. An open
// failure is the bare OS error (kind kNotFound when the file is gone). With the seam's `digests`,
// contents it remembers are not hashed again and what is hashed is remembered; the result is the
// same either way.
Result<Identity> identify(const std::string& path, const IdentSeam& seam = {});

// Resolves `path` to its canonical absolute form (every link, "." and ".." resolved) and
// identifies that. A path that does not resolve fails with the OS error; one holding a NUL byte
// is invalid input.
Result<Identity> identify_resolved(const std::string& path, const IdentSeam& seam = {});

}  // namespace tervak::ident
