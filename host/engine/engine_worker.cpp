/*
 * Runs the worker's side of the pipes as one loop that takes frames in the order they arrive.
 * Files, variables and stop orders change what the worker holds and get no answer; a line is
 * answered with a batch of frames bearing its number. The loop owns the file store and leaves the
 * module work to the callbacks in `worker`. It never returns: the end of the commands, or a
 * payload that cannot be decoded, ends the process.
 */
#include "engine_worker.h"

#include <unistd.h>

#include <cstdio>
#include <optional>
#include <utility>

#include "child_process.h"
#include "descriptors.h"
#include "engine_files.h"
#include "frames.h"

namespace host {
namespace {

struct StopOrder {
  std::string gauge;
  std::string problem;
  bool reported = false;
};

// Takes apart what stop_payload joins. With flag 1, gauge "alt" and problem "late", the zero bytes
// are at 1 and 5, so the gauge is the 3 bytes from 2 and the problem starts at 6. The problem may
// itself hold zero bytes; the gauge's name may not.
std::optional<StopOrder> stop_order(std::string_view payload) {
  const size_t first = payload.find('\0');
  const size_t second = payload.find('\0', first + 1);
  if (first != 1 || second == std::string_view::npos) return std::nullopt;
  return StopOrder{std::string(payload.substr(2, second - 2)), std::string(payload.substr(second + 1)),
                   payload[0] == '1'};
}

// _exit runs no exit handlers or static destructors and flushes no stdio buffers, so those are
// flushed first.
[[noreturn]] void end_worker(int status) {
  std::fflush(nullptr);
  _exit(status);
}

}  // namespace

std::string stop_payload(const std::string& gauge, const std::string& problem, bool reported) {
  std::string payload(1, reported ? '1' : '0');
  payload += '\0';
  payload += gauge;
  payload += '\0';
  payload += problem;
  return payload;
}

WorkerChannels passed_worker_channels() {
  return {.commands = passed_descriptor(0), .replies = passed_descriptor(1)};
}

void serve_as_worker(const EngineWorker& worker, const WorkerChannels& channels) {
  WorkerFiles files;
  // A pointer to a local is enough here, because this function never returns.
  use_file_access(&files);
  while (auto frame = read_frame(channels.commands, to_worker::kinds)) {
    const uint8_t kind = frame->kind->code;
    if (kind == to_worker::keep.code || kind == to_worker::input.code) {
      auto input = input_from_payload(static_cast<uint32_t>(frame->number), frame->payload);
      if (!input) end_worker(1);
      kind == to_worker::keep.code ? files.keep(std::move(*input)) : files.hand(std::move(*input));
    } else if (kind == to_worker::variables.code) {
      auto variables = variables_from_payload(frame->payload);
      if (!variables) end_worker(1);
      worker.take_variables(*variables);
    } else if (kind == to_worker::stop.code) {
      auto order = stop_order(frame->payload);
      if (!order) end_worker(1);
      worker.stop(order->gauge, order->problem, order->reported);
    } else if (kind == to_worker::line.code) {
      // The answer's frames in one write: the supervisor wakes once for them.
      const WorkerAnswer answer = worker.answer(frame->payload);
      // The files are gathered after the answer, so those written while the line ran are among
      // them.
      std::string frames;
      for (const WrittenOutput& output : files.end_line())
        frames += frame_bytes(from_worker::output, frame->number, output_payload(output));
      frames += frame_bytes(from_worker::events, frame->number, events_payload(answer.events));
      frames += frame_bytes(from_worker::state, frame->number, state_payload(answer.state));
      if (answer.picture) frames += frame_bytes(from_worker::picture, frame->number, picture_payload(*answer.picture));
      if (!answer.covered.empty())
        frames += frame_bytes(from_worker::covered, frame->number,
                              std::string_view(reinterpret_cast<const char*>(answer.covered.data()), answer.covered.size()));
      frames += frame_bytes(from_worker::reply, frame->number, answer.reply);
      if (!write_all(channels.replies, frames)) end_worker(1);
    } else {
      end_worker(1);
    }
  }
  end_worker(0);
}

}  // namespace host
