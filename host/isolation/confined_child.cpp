#include "confined_child.h"

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <new>

#include "child_process.h"
#include "exit_status.h"
#include "printable.h"
#include "running_call.h"
#include "shared_memory.h"

namespace host {
namespace {

bool in_child = false;
const ResultWriter* parent = nullptr;

// Takes a word only if the number fills it: "-13" gives -13, while "", "12x" and a value too large
// for int give nothing.
std::optional<int> whole_number(std::string_view word) {
  int value = 0;
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (error != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return value;
}

// Standard output as records: whatever the work prints reaches the parent, which
// alone holds the real standard output.
ssize_t write_output_record(void* cookie, const char* bytes, size_t size) {
  const auto* results = static_cast<const ResultWriter*>(cookie);
  return results->output(std::string_view(bytes, size)) ? static_cast<ssize_t>(size) : -1;
}

// A standard exception becomes exit_failure here, so run_as_child still flushes the output and
// reports a status.
int run_work(const std::function<int(std::span<const std::string>)>& work, std::span<const std::string> words) {
  try {
    return work(words);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "gauge-host: out of memory\n");
  } catch (const std::exception& exception) {
    std::fprintf(stderr, "gauge-host: %s\n", printable(exception.what()).c_str());
  }
  return exit_failure;
}

}  // namespace

bool is_confined_child() { return in_child; }

void note_to_parent(std::string_view what) {
  if (parent != nullptr) parent->note(what);
}

bool verdict_to_parent(std::span<const std::string> texts) { return parent != nullptr && parent->verdict(texts); }

void warning_to_parent(std::string_view text) {
  if (parent != nullptr) parent->warning(text);
}

bool script_end_to_parent(uint32_t lines) { return parent == nullptr || parent->script_end(lines); }

std::vector<std::string> child_start_words(const ChildStart& start) {
  std::vector<std::string> words{std::string(child_flag), std::to_string(start.notes), std::to_string(start.results),
                                 std::to_string(start.inputs.size())};
  for (const HandedInput& input : start.inputs) {
    // The sign tells the two cases apart: descriptor 5 becomes "5", a failed open with error 13
    // becomes "-13". A failed input needs a nonzero error_number, since "0" reads back as
    // descriptor 0.
    words.push_back(std::to_string(input.descriptor >= 0 ? input.descriptor : -input.error_number));
    words.push_back(input.path);
  }
  for (const auto* list : {&start.words, &start.environment}) {
    words.push_back(std::to_string(list->size()));
    words.insert(words.end(), list->begin(), list->end());
  }
  words.emplace_back("--");
  return words;
}

// On failure `arguments` is left as it was; the words are erased only once all of them, "--"
// included, have been read.
std::expected<ChildStart, std::string> read_child_start(std::vector<std::string_view>& arguments) {
  size_t next = 0;
  auto number = [&]() -> std::optional<int> {
    if (next >= arguments.size()) return std::nullopt;
    return whole_number(arguments[next++]);
  };
  const auto wrong = std::unexpected(std::string("a child's start words are malformed"));
  ChildStart start;
  const auto notes = number();
  const auto results = number();
  const auto inputs = number();
  if (!notes || !results || !inputs || *inputs < 0) return wrong;
  start.notes = *notes;
  start.results = *results;
  for (int i = 0; i < *inputs; ++i) {
    const auto handle = number();
    // A negative handle is -ERRNO: one with no positive counterpart names no error.
    if (!handle || *handle == std::numeric_limits<int>::min() || next >= arguments.size()) return wrong;
    start.inputs.push_back({.path = std::string(arguments[next++]),
                            .descriptor = *handle >= 0 ? *handle : -1,
                            .error_number = *handle < 0 ? -*handle : 0});
  }
  for (auto* list : {&start.words, &start.environment}) {
    const auto count = number();
    // `next` never passes the size, so the subtraction cannot wrap, and an overlong count is
    // refused before any word is copied.
    if (!count || *count < 0 || arguments.size() - next < static_cast<size_t>(*count)) return wrong;
    for (int i = 0; i < *count; ++i) list->emplace_back(arguments[next++]);
  }
  // The counts decide where the lists end, so a listed word may itself be "--".
  if (next >= arguments.size() || arguments[next++] != "--") return wrong;
  arguments.erase(arguments.begin(), arguments.begin() + static_cast<std::ptrdiff_t>(next));
  return start;
}

void run_as_child(const ChildStart& start, const std::function<int(std::span<const std::string> words)>& work) {
  in_child = true;
  for (const std::string& variable : start.environment) {
    // Only the first '=' splits: "A=b=c" sets A to "b=c". An entry without '=' is skipped.
    const size_t equals = variable.find('=');
    if (equals != std::string::npos) setenv(variable.substr(0, equals).c_str(), variable.c_str() + equals + 1, 1);
  }
  // Static, because `parent` and the output stream's cookie keep its address.
  static const ResultWriter results(start.results);
  parent = &results;
  auto notes = SharedMemory::adopt(start.notes, running_call_record_size);
  if (!notes) {
    std::fprintf(stderr, "gauge-host: %s\n", notes.error().c_str());
    _exit(exit_failure);
  }
  keep_running_call_in(notes->memory());
  static HandedFiles files(start.inputs, results);
  use_file_access(&files);
  static const cookie_io_functions_t as_records{
      .read = nullptr, .write = write_output_record, .seek = nullptr, .close = nullptr};
  // The cast only satisfies the void* parameter; write_output_record turns the cookie back into a
  // pointer to const.
  std::FILE* output = fopencookie(const_cast<ResultWriter*>(&results), "w", as_records);
  if (output == nullptr) {
    std::fprintf(stderr, "gauge-host: cannot make standard output a stream of records\n");
    _exit(exit_failure);
  }
  // From here printf and the like produce records; descriptor 1 itself is not touched.
  stdout = output;
  const int status = run_work(work, start.words);
  // Must come before done(), so the last output goes out ahead of the status, and before _exit,
  // which discards whatever stdio still buffers.
  std::fflush(nullptr);
  results.done(status);
  _exit(status);
}

}  // namespace host
