/*
 * Turns files handed to a worker, and files it wrote, into flat payloads and back, and serves the
 * worker's reads and writes from memory. An input payload carries either the file's bytes or the
 * reason it could not be read, so a failed read reaches the reader as the same problem. Reads look
 * first among the current line's inputs and then among the kept ones; writes pile up until
 * end_line hands them over.
 */
#include "engine_files.h"

#include <cerrno>
#include <charconv>
#include <utility>

namespace host {
namespace {

constexpr char bytes_mark = 'B';
constexpr char problem_mark = 'P';

// "B" and the bytes, or "P" and the problem's fields.
std::string content_text(const std::expected<FileBytes, ReadProblem>& content) {
  // A kind numbered 2 with error 0, mode 0 and limit 4096 becomes "P2 0 0 4096"; problem_from must
  // read the fields in this same order.
  if (content) return bytes_mark + std::string(content->begin(), content->end());
  const ReadProblem& problem = content.error();
  return problem_mark + std::to_string(static_cast<unsigned>(problem.kind)) + " " +
         std::to_string(problem.error_number) + " " + std::to_string(problem.mode) + " " +
         std::to_string(problem.limit);
}

// Takes one number off the front of text, along with a single space after it, so calls can be
// chained: "2 0 4096" yields 2 and leaves "0 4096". A missing or overflowing number returns false
// and leaves text as it was.
template <typename Number>
bool read_number(std::string_view& text, Number& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc()) return false;
  text.remove_prefix(static_cast<size_t>(end - text.data()));
  if (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  return true;
}

std::expected<ReadProblem, std::string> problem_from(std::string_view text) {
  unsigned kind = 0;
  ReadProblem problem;
  // The kind is checked against the highest accepted value before the cast, so that no number
  // outside that range becomes a Kind.
  if (!read_number(text, kind) || !read_number(text, problem.error_number) || !read_number(text, problem.mode) ||
      !read_number(text, problem.limit) || !text.empty() || kind > static_cast<unsigned>(ReadProblem::Kind::too_large))
    return std::unexpected("a handed file's problem is malformed");
  problem.kind = static_cast<ReadProblem::Kind>(kind);
  return problem;
}

}  // namespace

// The first NUL ends the path, so a path must not contain one; the content after it may. The
// identity is not in the payload and has to be passed to input_from_payload separately.
std::string input_payload(const SentInput& input) { return input.path + '\0' + content_text(input.content); }

std::expected<SentInput, std::string> input_from_payload(uint32_t identity, std::string_view payload) {
  const size_t end = payload.find('\0');
  // A mark must follow the NUL, which also keeps the substr at end + 2 within range. With path
  // "a.cfg" the NUL is at 5, the mark at 6 and the content starts at 7; nothing after a bytes mark
  // means an empty file.
  if (end == std::string_view::npos || end + 1 >= payload.size()) return std::unexpected("a handed file is malformed");
  SentInput input{.identity = identity, .path = std::string(payload.substr(0, end)), .content = FileBytes()};
  const std::string_view content = payload.substr(end + 2);
  if (payload[end + 1] == bytes_mark) {
    input.content = FileBytes(content.begin(), content.end());
  } else if (payload[end + 1] == problem_mark) {
    auto problem = problem_from(content);
    if (!problem) return std::unexpected(problem.error());
    input.content = std::unexpected(*problem);
  } else {
    return std::unexpected("a handed file is malformed");
  }
  return input;
}

std::string output_payload(const WrittenOutput& output) {
  return output.path + '\0' + std::string(output.bytes.begin(), output.bytes.end());
}

std::expected<WrittenOutput, std::string> output_from_payload(std::string_view payload) {
  const size_t end = payload.find('\0');
  if (end == std::string_view::npos) return std::unexpected("a written file without its path");
  const std::string_view bytes = payload.substr(end + 1);
  return WrittenOutput{std::string(payload.substr(0, end)), FileBytes(bytes.begin(), bytes.end())};
}

// Clears the line's inputs, taken or not, and leaves outputs_ empty for the next line. Kept inputs
// and recorded identities stay.
std::vector<WrittenOutput> WorkerFiles::end_line() {
  line_inputs_.clear();
  return std::exchange(outputs_, {});
}

std::expected<FileBytes, ReadProblem> WorkerFiles::read(const std::string& path, uint64_t most_bytes) {
  const SentInput* found = nullptr;
  for (LineInput& line_input : line_inputs_) {
    // Each line input serves one read, so a path handed twice gives its two contents in the order
    // handed. Once they are used up, reads of that path fall back to a kept input, which can be
    // read repeatedly.
    if (line_input.taken || line_input.input.path != path) continue;
    line_input.taken = true;
    found = &line_input.input;
    break;
  }
  for (const SentInput& kept : kept_)
    if (!found && kept.path == path) found = &kept;
  // Nothing was handed for this path: the worker may not open it itself.
  if (!found) return std::unexpected(ReadProblem{.kind = ReadProblem::Kind::system, .error_number = EACCES});
  // Recorded before the size and content are looked at, so a read that fails from here on still
  // updates the path's identity.
  last_identity_[path] = found->identity;
  if (found->content && found->content->size() > most_bytes)
    return std::unexpected(ReadProblem{.kind = ReadProblem::Kind::too_large, .limit = most_bytes});
  return found->content;
}

std::expected<void, std::string> WorkerFiles::write(const std::string& path, std::span<const uint8_t> bytes) {
  outputs_.push_back({path, FileBytes(bytes.begin(), bytes.end())});
  return {};
}

std::optional<uint32_t> WorkerFiles::identity(const std::string& path) const {
  const auto found = last_identity_.find(path);
  // An identity of 0 counts as none, just like a path that no read has found.
  if (found == last_identity_.end() || found->second == 0) return std::nullopt;
  return found->second;
}

}  // namespace host
