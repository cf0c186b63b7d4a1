/*
 * Opens and lists the spool directory, sorts the names, and passes each report name to
 * `read_batch`. Its error becomes a warning line, so one bad file costs only itself. Failing to
 * open or list the directory ends the call with an error.
 */
#include "ctl/spool_reader.h"

#include <fmt/format.h>

#include <algorithm>

#include "connector/regular_file.h"
#include "core/text_escape.h"
#include "core/utf8.h"
#include "ctl/agent_dir.h"
#include "records/parse.h"

namespace tervak::ctl {

namespace {

// One report file read through the spool's descriptor. The caller names the file, so the steps
// here name only themselves ("open: <the OS error>").
Result<records::ReportBatch> read_batch(platform::Fs& fs, platform::DirRef dir,
                                        const std::string& name, const std::string& path,
                                        size_t cap) {
  // Without `O_NONBLOCK`, opening a FIFO that has no writer would hang here; `O_NOFOLLOW` makes a
  // symbolic link fail to open. The regular-file check can only come after the open.
  auto fd = fs.openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (!fd) return fail(std::move(fd.error()).cause().context("open"));
  platform::UniqueFd file(fs, *fd);
  TERVAK_ASSIGN_OR_RETURN(const struct stat st, fs.fstat(file.get()), "stat");
  if (!S_ISREG(st.st_mode)) return fail(ErrorKind::kInvalidInput, "not a regular file");
  if (static_cast<uint64_t>(st.st_size) > cap) {
    return fail(ErrorKind::kInvalidInput, "{} bytes, over the {}-byte batch cap", st.st_size, cap);
  }
  // The cap is passed again because the file may have grown since `fstat`.
  TERVAK_ASSIGN_OR_RETURN(auto bytes, connector::read_capped(fs, file.get(), path, cap));
  if (!core::valid_utf8(bytes)) return fail(ErrorKind::kInvalidData, "not UTF-8");
  return records::parse_report_batch(bytes);
}

}  // namespace

bool is_report_name(std::string_view name) {
  // The two affixes take 7 and 5 characters, so "report-.json" (12) is refused and "report-1.json"
  // (13) passes.
  return name.starts_with("report-") && name.ends_with(".json") && name.size() > 12;
}

Result<std::vector<SpoolBatch>> read_spool(platform::Fs& fs, const std::string& spool,
                                           std::ostream& warn, size_t cap) {
  TERVAK_ASSIGN_OR_RETURN(const platform::UniqueFd dir, open_agent_dir(fs, spool, "report spool"));
  TERVAK_ASSIGN_OR_RETURN(auto names, fs.list_dir(spool));
  // Byte order, not numeric: "report-10.json" comes before "report-9.json".
  std::ranges::sort(names);

  std::vector<SpoolBatch> out;
  for (const std::string& name : names) {
    if (!is_report_name(name)) continue;
    const std::string path = spool + "/" + name;
    auto batch = read_batch(fs, {dir.get(), spool}, name, path, cap);
    if (!batch) {
      // Whoever can write the spool chose the name: escaped, as every text learn shows is.
      warn << fmt::format("warning: skipping {}: {}\n", core::escaped(path),
                          core::escaped(batch.error().one_line()));
      continue;
    }
    out.push_back(SpoolBatch{path, std::move(*batch)});
  }
  return out;
}

}  // namespace tervak::ctl
