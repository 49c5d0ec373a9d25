// What a child that runs module code tells its parent, as typed records on a pipe:
// the bytes of its standard output, the files it writes, notes on what it is doing,
// a check's verdict and its warnings, a script run to its end, and last its exit status. Module code
// can write into the pipe too, so the parent reads every record as untrusted input:
// a type it knows, a length under that type's bound, a payload of the right shape,
// a file the command asked for and a picture of the shape the host writes, no more
// standard output than the command may give; anything else is the child breaking
// its protocol.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "channel_codec.h"

namespace host {

enum class RecordType : uint8_t {
  output = 1,   // bytes for the parent's standard output
  file = 2,     // a file to write: its path and its bytes
  note = 3,     // what the child is doing now, for a report if it dies there
  verdict = 4,  // the three texts of a check that failed, or none for one that held
  done = 5,     // the exit status the child is about to end with; the last record
  script_end = 6,  // a script ran to its end: how many lines it has
  warning = 7,  // something a check saw that does not fail it, one text
};

// The most warnings a child may give: a check warns of each thing it saw once.
constexpr size_t most_warnings = 64;

// A record as the parent reads it.
struct ChildRecord {
  RecordType type;
  std::string path;                // file
  std::vector<uint8_t> bytes;      // output, file, note, warning
  std::vector<std::string> texts;  // verdict
  int32_t exit_status = 0;         // done
  uint32_t lines = 0;              // script_end
};

// In the child: writes records to the descriptor the parent handed.
class ResultWriter {
 public:
  explicit ResultWriter(int descriptor) : descriptor_(descriptor) {}
  bool output(std::string_view bytes) const;
  bool file(const std::string& path, std::span<const uint8_t> bytes) const;
  bool note(std::string_view text) const;
  bool warning(std::string_view text) const;
  bool verdict(std::span<const std::string> texts) const;
  bool script_end(uint32_t lines) const;
  bool done(int32_t exit_status) const;

 private:
  bool record(RecordType type, std::span<const std::string_view> parts) const;
  int descriptor_;
};

// What the parent asked the child for, which bounds what it takes: the files it
// may write (each a picture, taken as often as it is named here), and how many
// bytes of standard output it may give in all.
constexpr uint64_t default_most_standard_output = uint64_t{16} << 20;
struct AskedOutputs {
  std::vector<std::string> files;
  uint64_t most_standard_output = default_most_standard_output;
};

// In the parent: bytes from the pipe in, whole records out.
class ResultReader {
 public:
  explicit ResultReader(AskedOutputs asked = {});
  // Takes bytes as they come; a protocol violation is kept and later bytes ignored.
  void take(std::span<const uint8_t> bytes);
  // The next whole record, if one has arrived.
  std::optional<ChildRecord> next();
  // What was wrong with the stream ("a record of unknown type 8", ...), if anything;
  // a stream that ends inside a record counts once `finish` is called.
  const std::optional<std::string>& violation() const { return violation_; }
  void finish();

 private:
  std::optional<ChildRecord> checked(ChildRecord record);
  AskedOutputs asked_;
  ChannelReader messages_;
  bool after_done_ = false;
  uint64_t standard_output_ = 0;
  size_t warnings_ = 0;
  std::optional<std::string> violation_;
};

// The most bytes one record of a type may carry.
uint32_t most_record_bytes(RecordType type);

// A child's text made printable as it streams in, for this process's standard
// output: lines stay lines, every other control character and every byte that is
// not UTF-8 becomes \xHH, and a character cut between two pieces is kept whole.
class PrintableStream {
 public:
  std::string take(std::string_view bytes);
  // What was held back at the end, printable.
  std::string finish();

 private:
  std::string held_;
};

}  // namespace host
