/*
 * Encodes what a child reports as length-prefixed records on a descriptor, and decodes and vets
 * them in the parent. The writer turns each call into a header and a payload, cut or split to the
 * bounds in one table of record kinds. The reader hands the same table to its message decoder, so
 * both sides use the same limits. Bytes go in through `take`, whole records come out of `next`,
 * and the first violation found stays and stops both. A separate stream makes text printable piece
 * by piece, carrying a cut character over to the next piece.
 */
#include "result_channel.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "apng.h"
#include "descriptors.h"
#include "printable.h"

namespace host {
namespace {

// Shared by both ends: the writer divides the verdict's bound by it, and the reader demands this
// many texts or none.
constexpr size_t verdict_texts = 3;

constexpr uint8_t code(RecordType type) { return static_cast<uint8_t>(type); }

// What each kind of record is called in a report, and the most bytes one may carry.
constexpr ChannelKind record_kinds[] = {
    {.code = code(RecordType::output), .name = "standard output", .most_bytes = 1u << 20},
    {.code = code(RecordType::file), .name = "file", .most_bytes = 128u << 20},
    {.code = code(RecordType::note), .name = "note", .most_bytes = 4096},
    {.code = code(RecordType::verdict), .name = "verdict", .most_bytes = 64u << 10},
    {.code = code(RecordType::done), .name = "exit status", .most_bytes = 4},
    {.code = code(RecordType::script_end), .name = "script's end", .most_bytes = 4},
    {.code = code(RecordType::warning), .name = "warning", .most_bytes = 4096},
};

const ChannelKind* kind_of(uint8_t type) {
  const auto found = std::ranges::find(record_kinds, type, &ChannelKind::code);
  return found == std::end(record_kinds) ? nullptr : &*found;
}

// Lowest byte first, whatever the machine's own order: 258 becomes 02 01 00 00. `word_at` reads it
// back, so the two must change together.
void append_word(std::string& to, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) to += static_cast<char>((value >> shift) & 0xFF);
}

// The caller must have checked that four bytes remain at `offset`; nothing is checked here.
uint32_t word_at(std::span<const uint8_t> bytes, size_t offset) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | bytes[offset + static_cast<size_t>(i)];
  return value;
}

// Texts as the payload carries them: each behind its length.
std::string length_prefixed(std::string_view text) {
  // "ab" becomes 02 00 00 00 followed by the two letters, so a text may hold any byte, zero
  // included.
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
    // `offset` never passes the payload's size, so this subtraction cannot wrap. Comparing the
    // length with what is left, rather than adding it to `offset`, keeps a huge length from
    // overflowing.
    if (payload.size() - offset < 4) return std::nullopt;
    const uint32_t length = word_at(payload, offset);
    offset += 4;
    if (length > payload.size() - offset) return std::nullopt;
    texts.emplace_back(reinterpret_cast<const char*>(payload.data() + offset), length);
    offset += length;
  }
  // Fewer texts than `count` pass, and an empty payload gives an empty list; the verdict case in
  // `next` relies on that for a check that held.
  if (texts.size() > count) return std::nullopt;
  return texts;
}

std::string type_text(uint8_t type) { return "a record of unknown type " + std::to_string(type); }

std::string word_payload(uint32_t value) {
  std::string payload;
  append_word(payload, value);
  return payload;
}

// The bytes of a UTF-8 character cut short at the end of text: the last 1 to 3
// bytes, where they start a character the text does not hold whole.
size_t cut_character_length(std::string_view text) {
  // Looks back for the last lead byte. With E2 82 at the end, 82 is skipped, then E2 asks for 3
  // bytes where only 2 are there, so the result is 2. With E2 82 AC the character is whole and the
  // result is 0.
  for (size_t tail = 1; tail <= 3 && tail <= text.size(); ++tail) {
    const auto lead = static_cast<unsigned char>(text[text.size() - tail]);
    if (lead >= 0x80 && lead < 0xC0) continue;  // a continuation byte: look further back
    const size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 1;
    // C0, C1 and bytes above F4 never start a UTF-8 character, so they are not held back to wait
    // for more.
    return lead >= 0xC2 && lead <= 0xF4 && length > tail ? tail : 0;
  }
  return 0;
}

// Each line printable on its own, the line ends kept.
std::string printable_keeping_lines(std::string_view text) {
  std::string result;
  // `<=` lets empty text, or text ending in a line end, go through one last empty piece and leave
  // by the break.
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    result += printable(text.substr(start, end - start));
    if (end == text.size()) break;
    result += '\n';
    start = end + 1;
  }
  return result;
}

}  // namespace

uint32_t most_record_bytes(RecordType type) {
  const ChannelKind* kind = kind_of(code(type));
  // The entry for output must stay in the table: with a bound of 0, `ResultWriter::output` would
  // send empty pieces without end.
  return kind == nullptr ? 0 : kind->most_bytes;
}

bool ResultWriter::record(RecordType type, std::span<const std::string_view> parts) const {
  // The header goes out first and carries the length of the whole payload, so the parts are summed
  // before anything is written. A write that fails later leaves the record incomplete on the
  // descriptor.
  size_t length = 0;
  for (std::string_view part : parts) length += part.size();
  if (!write_all(descriptor_, channel_header(code(type), static_cast<uint32_t>(length)))) return false;
  return std::ranges::all_of(parts, [&](std::string_view part) { return write_all(descriptor_, part); });
}

bool ResultWriter::output(std::string_view bytes) const {
  // Long output goes in several records, each under the bound.
  do {
    const std::string_view piece = bytes.substr(0, most_record_bytes(RecordType::output));
    const std::string_view parts[] = {piece};
    if (!record(RecordType::output, parts)) return false;
    bytes.remove_prefix(piece.size());
  } while (!bytes.empty());
  return true;
}

bool ResultWriter::file(const std::string& path, std::span<const uint8_t> bytes) const {
  // Only the path has a length of its own; the file's bytes run from its end to the end of the
  // record.
  const std::string path_part = length_prefixed(path);
  const std::string_view parts[] = {path_part,
                                    std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())};
  return record(RecordType::file, parts);
}

bool ResultWriter::note(std::string_view text) const {
  const std::string_view parts[] = {text.substr(0, most_record_bytes(RecordType::note))};
  return record(RecordType::note, parts);
}

bool ResultWriter::warning(std::string_view text) const {
  const std::string_view parts[] = {text.substr(0, most_record_bytes(RecordType::warning))};
  return record(RecordType::warning, parts);
}

bool ResultWriter::verdict(std::span<const std::string> texts) const {
  std::string payload;
  // The 4 is each text's length prefix: 65536 / 3 - 4 = 21841, and three texts of 21841 + 4 bytes
  // make 65535, just within the bound.
  const size_t most_text = most_record_bytes(RecordType::verdict) / verdict_texts - 4;
  for (const std::string& text : texts) payload += length_prefixed(text.substr(0, most_text));
  const std::string_view parts[] = {payload};
  return record(RecordType::verdict, parts);
}

bool ResultWriter::script_end(uint32_t lines) const {
  const std::string payload = word_payload(lines);
  const std::string_view parts[] = {payload};
  return record(RecordType::script_end, parts);
}

bool ResultWriter::done(int32_t exit_status) const {
  const std::string payload = word_payload(static_cast<uint32_t>(exit_status));
  const std::string_view parts[] = {payload};
  return record(RecordType::done, parts);
}

ResultReader::ResultReader(AskedOutputs asked) : asked_(std::move(asked)), messages_(record_kinds) {}

void ResultReader::take(std::span<const uint8_t> bytes) {
  if (!violation_) messages_.take(bytes);
}

// Nothing returned means either that no whole record has arrived or that the stream broke the
// protocol; `violation` tells which.
std::optional<ChildRecord> ResultReader::next() {
  if (violation_) return std::nullopt;
  auto message = messages_.next();
  if (!message) {
    const ChannelProblem& problem = message.error();
    violation_ = problem.what == ChannelProblem::Kind::unknown_kind
                     ? type_text(problem.code)
                     : "a record of " + std::to_string(problem.length) + " bytes, more than its kind may carry";
    return std::nullopt;
  }
  if (!*message) return std::nullopt;
  if (after_done_) {
    violation_ = "a record after its exit status";
    return std::nullopt;
  }
  const uint8_t type = (*message)->kind->code;
  const auto kind = static_cast<RecordType>(type);
  const std::span<const uint8_t> payload((*message)->payload);
  ChildRecord record{.type = kind};
  // A `break` out of this switch means the payload has the wrong shape and leads to the
  // malformed-record violation below; good records return from inside their case.
  switch (kind) {
    case RecordType::output:
    case RecordType::note:
    case RecordType::warning:
      record.bytes.assign(payload.begin(), payload.end());
      return checked(std::move(record));
    case RecordType::file: {
      // The size test must come first: it guards both the read of the word and the subtraction,
      // which would wrap for a payload under 4 bytes.
      if (payload.size() < 4 || word_at(payload, 0) > payload.size() - 4) break;
      const uint32_t path_length = word_at(payload, 0);
      record.path.assign(reinterpret_cast<const char*>(payload.data() + 4), path_length);
      record.bytes.assign(payload.begin() + 4 + path_length, payload.end());
      return checked(std::move(record));
    }
    case RecordType::verdict: {
      auto texts = split_texts(payload, verdict_texts);
      if (!texts || !(texts->empty() || texts->size() == verdict_texts)) break;
      record.texts = std::move(*texts);
      return record;
    }
    case RecordType::done:
      if (payload.size() != 4) break;
      record.exit_status = static_cast<int32_t>(word_at(payload, 0));
      // Set only once the exit status is well formed; from then on another record of whatever type
      // is a violation.
      after_done_ = true;
      return record;
    case RecordType::script_end:
      if (payload.size() != 4) break;
      record.lines = word_at(payload, 0);
      return record;
  }
  violation_ = "a malformed record of type " + std::to_string(type);
  return std::nullopt;
}

// What the command did not ask for is refused: a file it does not name (or names
// fewer times), a file that is no picture, standard output past its bound.
std::optional<ChildRecord> ResultReader::checked(ChildRecord record) {
  if (record.type == RecordType::output) {
    // Counts over all output records, so splitting output into many small ones does not get past
    // the limit.
    standard_output_ += record.bytes.size();
    if (standard_output_ > asked_.most_standard_output)
      violation_ = asked_.most_standard_output == 0
                       ? "standard output, which its command does not ask for"
                       : "more than " + std::to_string(asked_.most_standard_output) + " bytes of standard output";
  } else if (record.type == RecordType::warning) {
    // Appended piece by piece: GCC 12 warns falsely of overlapping copies in a
    // literal + std::string.
    if (++warnings_ > most_warnings)
      violation_ = std::string("more than ").append(std::to_string(most_warnings)) + " warnings";
  } else if (record.type == RecordType::file) {
    const auto asked = std::ranges::find(asked_.files, record.path);
    const std::string name = printable(record.path);
    if (asked == asked_.files.end()) violation_ = "a file record for " + name + ", which its command does not ask for";
    else if (auto problem = png_shape_problem(record.bytes)) violation_ = "a file record for " + name + " that is no picture: " + *problem;
    else asked_.files.erase(asked);
  }
  if (violation_) return std::nullopt;
  return record;
}

void ResultReader::finish() {
  // An earlier violation is kept, since it says more about what went wrong than the cut that may
  // follow it.
  if (!violation_ && messages_.holds_bytes()) violation_ = "a record cut short";
}

std::string PrintableStream::take(std::string_view bytes) {
  std::string text = std::move(held_) + std::string(bytes);
  // The tail is copied before `text` is shortened, and at most 3 bytes wait here. If E2 82 arrives
  // first, nothing is returned for it; when AC follows, the three bytes are made printable
  // together.
  held_ = text.substr(text.size() - cut_character_length(text));
  text.resize(text.size() - held_.size());
  return printable_keeping_lines(text);
}

// Empties what was held, so a second call returns an empty string.
std::string PrintableStream::finish() { return printable_keeping_lines(std::exchange(held_, {})); }

}  // namespace host
