/*
 * Writes and reads the records that pass from child to parent. Each ResultWriter method shapes its
 * payload and hands the parts to record, which puts the type and total length in front.
 * ResultReader gathers bytes with take, and next cuts one record at a time from the front; the
 * first violation stops it for good. A caller should drain next before finish, which counts
 * whatever is still unread as a record cut short.
 */
#include "result_channel.h"

#include <algorithm>
#include <cstring>

#include "descriptors.h"

namespace host {
namespace {

// type, then the payload's length, little-endian
constexpr size_t header_size = 5;
constexpr uint32_t output_bound = 1u << 20;
constexpr uint32_t file_bound = 128u << 20;
constexpr uint32_t note_bound = 4096;
constexpr uint32_t verdict_bound = 64u << 10;
constexpr size_t verdict_texts = 3;

// Lowest byte first whatever the machine's own order: 260 goes out as 04 01 00 00, and word_at
// reads it back as 260.
void append_word(std::string& to, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) to += static_cast<char>((value >> shift) & 0xFF);
}

uint32_t word_at(std::span<const uint8_t> bytes, size_t offset) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | bytes[offset + static_cast<size_t>(i)];
  return value;
}

// Texts as the payload carries them: each behind its length.
std::string length_prefixed(std::string_view text) {
  std::string part;
  append_word(part, static_cast<uint32_t>(text.size()));
  part += text;
  return part;
}

// The texts a payload of length-prefixed parts holds, if it holds exactly `count`.
std::optional<std::vector<std::string>> split_texts(std::span<const uint8_t> payload, size_t count) {
  std::vector<std::string> texts;
  size_t offset = 0;
  while (offset < payload.size()) {
    if (payload.size() - offset < 4) return std::nullopt;
    const uint32_t length = word_at(payload, offset);
    offset += 4;
    // Compared with what is left instead of adding to offset, so a huge length cannot wrap round
    // and pass.
    if (length > payload.size() - offset) return std::nullopt;
    texts.emplace_back(reinterpret_cast<const char*>(payload.data() + offset), length);
    offset += length;
  }
  if (texts.size() > count) return std::nullopt;
  return texts;
}

std::string type_text(uint8_t type) { return "a record of unknown type " + std::to_string(type); }

}  // namespace

uint32_t most_record_bytes(RecordType type) {
  switch (type) {
    case RecordType::output: return output_bound;
    case RecordType::file: return file_bound;
    case RecordType::note: return note_bound;
    case RecordType::verdict: return verdict_bound;
    case RecordType::done: return 4;
  }
  return 0;
}

bool ResultWriter::record(RecordType type, std::span<const std::string_view> parts) const {
  // The header carries the total length, so the parts are summed before anything is written. They
  // then go out one by one without being joined, which spares a copy of a large file.
  size_t length = 0;
  for (std::string_view part : parts) length += part.size();
  std::string header(1, static_cast<char>(type));
  append_word(header, static_cast<uint32_t>(length));
  if (!write_all(descriptor_, header)) return false;
  // all_of stops at the first part that fails; by then the header is already in the pipe, so the
  // stream cannot be continued after a false.
  return std::ranges::all_of(parts, [&](std::string_view part) { return write_all(descriptor_, part); });
}

// The loop runs once even for empty output, which therefore sends one record of length 0. Output
// of 2.5 MiB goes out as records of 1 MiB, 1 MiB and 0.5 MiB.
bool ResultWriter::output(std::string_view bytes) const {
  // Long output goes in several records, each under the bound.
  do {
    const std::string_view piece = bytes.substr(0, output_bound);
    const std::string_view parts[] = {piece};
    if (!record(RecordType::output, parts)) return false;
    bytes.remove_prefix(piece.size());
  } while (!bytes.empty());
  return true;
}

bool ResultWriter::file(const std::string& path, std::span<const uint8_t> bytes) const {
  // Only the path needs a length of its own: the file's bytes are whatever remains of the payload.
  // The bound for a file record covers both, and the 4 bytes of the prefix.
  const std::string path_part = length_prefixed(path);
  const std::string_view parts[] = {path_part,
                                    std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())};
  return record(RecordType::file, parts);
}

bool ResultWriter::note(std::string_view text) const {
  // A longer note is cut, not split, so that it remains a single record.
  const std::string_view parts[] = {text.substr(0, note_bound)};
  return record(RecordType::note, parts);
}

bool ResultWriter::verdict(std::span<const std::string> texts) const {
  std::string payload;
  // Each text is cut to 65536 / 3 - 4 = 21841 bytes; with their prefixes three of them make 65535,
  // just within the verdict bound.
  for (const std::string& text : texts) payload += length_prefixed(text.substr(0, verdict_bound / verdict_texts - 4));
  const std::string_view parts[] = {payload};
  return record(RecordType::verdict, parts);
}

bool ResultWriter::done(int32_t exit_status) const {
  std::string payload;
  append_word(payload, static_cast<uint32_t>(exit_status));
  const std::string_view parts[] = {payload};
  return record(RecordType::done, parts);
}

void ResultReader::take(std::span<const uint8_t> bytes) {
  if (violation_) return;
  // What was read already is dropped before more is kept.
  if (start_ > 0) {
    // Erasing here, and not after each record in next, moves the remaining bytes once per take
    // however many records were read in between.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
}

std::optional<ChildRecord> ResultReader::next() {
  if (violation_) return std::nullopt;
  const std::span<const uint8_t> waiting(pending_.data() + start_, pending_.size() - start_);
  if (waiting.size() < header_size) return std::nullopt;
  const uint8_t type = waiting[0];
  const uint32_t length = word_at(waiting, 1);
  // Tested as a plain number before the cast, so the switches on RecordType meet only the values 1
  // to 5.
  if (type < static_cast<uint8_t>(RecordType::output) || type > static_cast<uint8_t>(RecordType::done)) {
    violation_ = type_text(type);
    return std::nullopt;
  }
  const auto kind = static_cast<RecordType>(type);
  if (after_done_) {
    violation_ = "a record after its exit status";
    return std::nullopt;
  }
  // The bound is checked from the five header bytes alone, before the reader waits for a payload
  // of that length.
  if (length > most_record_bytes(kind)) {
    violation_ = "a record of " + std::to_string(length) + " bytes, more than its kind may carry";
    return std::nullopt;
  }
  if (waiting.size() - header_size < length) return std::nullopt;
  const std::span<const uint8_t> payload = waiting.subspan(header_size, length);
  // The record counts as read before its shape is checked. The payload view stays valid, since
  // pending_ itself changes only in take.
  start_ += header_size + length;
  ChildRecord record{.type = kind};
  switch (kind) {
    case RecordType::output:
    case RecordType::note:
      record.bytes.assign(payload.begin(), payload.end());
      return record;
    case RecordType::file: {
      // The first test keeps word_at inside the payload and the subtraction from going below 0. A
      // break from this switch leads to the malformed record violation at the end.
      if (payload.size() < 4 || word_at(payload, 0) > payload.size() - 4) break;
      const uint32_t path_length = word_at(payload, 0);
      record.path.assign(reinterpret_cast<const char*>(payload.data() + 4), path_length);
      record.bytes.assign(payload.begin() + 4 + path_length, payload.end());
      return record;
    }
    case RecordType::verdict: {
      auto texts = split_texts(payload, verdict_texts);
      // A verdict has no texts when the check held and three when it failed; one or two are
      // malformed.
      if (!texts || !(texts->empty() || texts->size() == verdict_texts)) break;
      record.texts = std::move(*texts);
      return record;
    }
    case RecordType::done:
      if (payload.size() != 4) break;
      record.exit_status = static_cast<int32_t>(word_at(payload, 0));
      after_done_ = true;
      return record;
  }
  violation_ = "a malformed record of type " + std::to_string(type);
  return std::nullopt;
}

void ResultReader::finish() {
  if (!violation_ && start_ < pending_.size()) violation_ = "a record cut short";
}

}  // namespace host
