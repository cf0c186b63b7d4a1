// The agent's interface to its delivery channel: bundles offered to the agent come in through
// it, reports go out through it. The agent itself sends nothing off the host; the only
// implementation, LocalConnector, reads an inbox directory and writes a local report spool.
#pragma once

#include <optional>
#include <string>

#include "core/doc_kind.h"
#include "core/error.h"
#include "records/report_batch.h"

namespace tervak::connector {

class Connector {
 public:
  virtual ~Connector() = default;

  // The raw, untrusted bytes of the offered bundle of `kind`; absent when none is offered.
  virtual Result<std::optional<std::string>> read_bundle(core::DocKind kind) = 0;

  // Hands one batch to the channel. Success means the batch is durably delivered.
  virtual Result<void> report(const records::ReportBatch& batch) = 0;
};

}  // namespace tervak::connector
