#include "agent/bootstrap.h"

#include <optional>
#include <utility>

#include "state/anchors.h"
#include "state/refresh.h"
#include "state/store.h"
#include "state/store_io.h"
#include "state/store_reader_group.h"

namespace tervak::agent {

using state::load_anchors;
using state::refresh;
using state::resolve_reader_group;

std::string trust_dir_of(const Common& common) {
  return state::trust_dir_of(common.data, common.trust_dir);
}

Result<Ctx> bootstrap(const Common& common, const BootstrapSeam& seam) {
  // Steps 1 and 2 only read: a host that cannot say whom to trust or with whom to share gets no
  // state directory written on its behalf.
  auto anchors = load_anchors(trust_dir_of(common), seam.anchors_env, seam.fs, seam.accounts);
  if (!anchors) return fail(std::move(anchors.error()));

  std::optional<gid_t> reader_group;
  if (common.reader_group) {
    auto gid = resolve_reader_group(*common.reader_group, seam.accounts);
    if (!gid) return fail(std::move(gid.error()));
    reader_group = *gid;
  }

  auto store =
      Store::open_inner(common.data, /*writable=*/true, reader_group, seam.fs, seam.accounts);
  if (!store) return fail(std::move(store.error()));

  const int64_t now = seam.clock.unix_now();
  Active active = refresh(common.inbox, *anchors, *store, now);
  return Ctx{std::move(active), std::move(*store), common.inbox, std::move(*anchors), false};
}

}  // namespace tervak::agent
