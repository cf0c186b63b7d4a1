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
  TERVAK_ASSIGN_OR_RETURN(
      auto anchors, load_anchors(trust_dir_of(common), seam.anchors_env, seam.fs, seam.accounts));

  std::optional<gid_t> reader_group;
  if (common.reader_group) {
    TERVAK_ASSIGN_OR_RETURN(reader_group,
                            resolve_reader_group(*common.reader_group, seam.accounts));
  }

  TERVAK_ASSIGN_OR_RETURN(Store store, Store::open_inner(common.data, /*writable=*/true,
                                                         reader_group, seam.fs, seam.accounts));

  const int64_t now = seam.clock.unix_now();
  Active active = refresh(common.inbox, anchors, store, now);
  return Ctx{std::move(active), std::move(store), common.inbox, std::move(anchors), false};
}

}  // namespace tervak::agent
