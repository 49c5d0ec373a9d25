// The files a confined child has: what its parent opened for it and handed over as
// descriptors, each known by its path as the command names it and numbered in the
// order handed (the module's identity in running-call notes); and a way out for
// what it writes, as records to the parent, which writes the files.
#pragma once

#include <string>
#include <vector>

#include "files.h"
#include "result_channel.h"

namespace host {

// One input as the parent handed it: an open descriptor, or the error the parent
// met opening the path.
struct HandedInput {
  std::string path;
  int descriptor = -1;
  int error_number = 0;
};

class HandedFiles final : public FileAccess {
 public:
  HandedFiles(std::vector<HandedInput> inputs, const ResultWriter& results)
      : inputs_(std::move(inputs)), results_(results) {}

  std::expected<FileBytes, ReadProblem> read(const std::string& path, uint64_t most_bytes) override;
  std::expected<void, std::string> write(const std::string& path, std::span<const uint8_t> bytes) override;
  std::optional<uint32_t> identity(const std::string& path) const override;

 private:
  const HandedInput* find(const std::string& path) const;
  std::vector<HandedInput> inputs_;
  const ResultWriter& results_;
};

}  // namespace host
