#pragma once
// Standard output as a destination: each line in one write, so that lines of
// concurrent tasks never interleave.

#include "logging/hook.hpp"

namespace logging {

class StandardOutput final : public Hook {
 public:
  LevelSet Levels() const override { return LevelSet::All(); }
  core::Error Fire(Record& record) override;
};

}  // namespace logging
