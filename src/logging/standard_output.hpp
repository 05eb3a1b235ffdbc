#pragma once
// Standard output as a destination. Every instance writes through one batch
// for the process (see LineBatch), so that lines keep their order when the
// destinations are replaced and never interleave; records of level error and
// above go out at once.

#include "logging/hook.hpp"

namespace logging {

class StandardOutput final : public Hook {
 public:
  LevelSet Levels() const override { return LevelSet::All(); }
  core::Error Fire(Record& record) override;
  void Flush() override;
};

}  // namespace logging
