// A recording of the live page's session, kept by the engine's supervisor: the
// steps it ran (variables set, clicks and drags at the gauge pixels it received,
// frames, flights, resets and reloads), in the order it ran them, and the
// expectations of what it saw, as a scenario that `gauge-host run` replays.
//
// The supervisor decides what goes in: every line is checked as a scenario line
// before it is taken, whatever the worker said, and only expectations are taken
// from the worker's looks.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine_request.h"

namespace host {

// A module as the recording names it: the gauge, the file and its SHA-256.
struct RecordedModule {
  std::string gauge;
  std::string path;
  std::string digest;
};

// The commands a recording keeps as steps, and whether the step lets time pass
// (a frame or a flight: its expectations wait for the next other step).
struct RecordedStep {
  bool time_passes = false;
  std::string gauge;  // the gauge the step names, if any
};
std::optional<RecordedStep> recorded_step(const EngineRequest& request);

// Whether a name may name a saved scenario and its pictures: letters, digits, '_',
// '-' and '.', not first, at most 64.
bool is_recording_name(const std::string& name);

class EngineRecording {
 public:
  // Beyond this much text the recording ends by itself, saying so.
  static constexpr size_t most_bytes = 8u << 20;

  bool active() const { return active_; }
  bool expects_each_step() const { return each_step_; }
  bool time_passed() const { return time_passed_; }
  bool finished() const { return !active_ && started_; }
  size_t steps() const { return steps_; }
  // Why the recording ended by itself, or "".
  const std::string& cut_off() const { return cut_off_; }

  // Begins afresh: the comment that says where it comes from (`when` as UTC), a
  // load line for each working gauge, the setup lines (variables that differ from
  // a fresh simulation's). Stopped gauges are named in a comment and not loaded.
  // With a panel file (`panel`: its path), its `panel` line loads the gauges
  // instead, stopped ones too (a comment names them).
  void start(bool each_step, const std::string& when, const std::vector<RecordedModule>& modules,
             const std::set<std::string>& stopped, const std::vector<std::string>& setup,
             const std::string& panel = {});
  // A step the engine ran; `faulted`: the gauge its module code stopped meanwhile.
  void add_step(const EngineRequest& request, const RecordedStep& step, const std::string& faulted);
  // Expectation lines from a look: lines that are not expectations are left out.
  void add_expectations(const std::vector<std::string>& lines);
  // After a reset or reload: a comment for each module whose file is not the one
  // the recording named before.
  void note_modules(const std::vector<RecordedModule>& modules);
  // Ends it, with the gauges' last pictures (base64 PNG by gauge).
  void stop(std::map<std::string, std::string> pictures);

  struct Scenario {
    std::string text;
    std::map<std::string, std::string> pictures;  // file name -> base64 PNG
  };
  // The finished recording; with a name, an `expect picture` line for each gauge
  // pictured at the end, its picture named NAME-GAUGE.png.
  std::expected<Scenario, std::string> scenario(const std::string& name) const;

 private:
  void take(const std::string& line);
  bool merge_flight(const Command& command);

  // The flight of the last line, while more steps may be added to it.
  struct OpenFlight {
    long long count = 0;
    double step = 0;  // seconds each
    double knots = 0;
    size_t lines = 0;  // the lines at the end that fly it
  };

  bool active_ = false;
  bool started_ = false;
  bool each_step_ = true;
  bool time_passed_ = false;
  size_t steps_ = 0;
  size_t bytes_ = 0;
  long long open_frames_ = 0;  // frames of the last line, while more may be added to it
  std::optional<OpenFlight> open_flight_;
  std::string just_faulted_;  // the gauge whose fault the last step expects
  std::string cut_off_;
  std::vector<std::string> lines_;
  std::map<std::string, std::string> digests_;  // gauge -> the module's SHA-256 last named
  std::map<std::string, std::string> pictures_;
};

}  // namespace host
