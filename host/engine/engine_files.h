// The files of the engine's worker, which opens nothing by path: the supervisor
// reads each file a line needs (a module to load, a stored picture to compare with,
// the fonts) and hands its bytes over with the line, tagged with the identity it
// gave the file; what the line writes (pictures) goes back to the supervisor, which
// writes it to the path of the line it sent.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files.h"

namespace host {

// A file as the supervisor read it: its bytes, or why it could not be read.
struct SentInput {
  uint32_t identity = 0;  // 0: a file with no identity (a font, a stored picture)
  std::string path;       // as the line names it, resolved as the worker resolves it
  std::expected<FileBytes, ReadProblem> content;
};

// An input as a frame's payload and back.
std::string input_payload(const SentInput& input);
std::expected<SentInput, std::string> input_from_payload(uint32_t identity, std::string_view payload);

struct WrittenOutput {
  std::string path;
  FileBytes bytes;
};

std::string output_payload(const WrittenOutput& output);
std::expected<WrittenOutput, std::string> output_from_payload(std::string_view payload);

// The worker's door: reads return what was handed, in the order handed for a path
// named twice (a reset loads two gauges of one file); writes are kept for the reply.
class WorkerFiles final : public FileAccess {
 public:
  // Kept for the worker's life (the fonts).
  void keep(SentInput input) { kept_.push_back(std::move(input)); }
  // For the line about to run.
  void hand(SentInput input) { line_inputs_.push_back({std::move(input), false}); }
  // What the line wrote, in the order written; the line's inputs are forgotten.
  std::vector<WrittenOutput> end_line();

  std::expected<FileBytes, ReadProblem> read(const std::string& path, uint64_t most_bytes) override;
  std::expected<void, std::string> write(const std::string& path, std::span<const uint8_t> bytes) override;
  std::optional<uint32_t> identity(const std::string& path) const override;

 private:
  struct LineInput {
    SentInput input;
    bool taken = false;
  };
  std::vector<SentInput> kept_;
  std::vector<LineInput> line_inputs_;
  std::vector<WrittenOutput> outputs_;
  std::map<std::string, uint32_t> last_identity_;  // of the input last read at each path
};

}  // namespace host
