// A run of scenario commands against gauges loaded together on one panel with one
// simulation: what `gauge-host run` and the engine behind the live page share.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "apng.h"
#include "gauge_runtime.h"
#include "panel_file.h"
#include "panel_picture.h"
#include "render.h"
#include "scenario.h"
#include "simulation.h"

namespace host {

struct LoadedGauge {
  std::string name;
  std::string path;  // as opened
  std::unique_ptr<GaugeRuntime> runtime;
  size_t problems_reported = 0;  // of runtime->problems()
};

// Why a command did not go through.
struct Failure {
  enum class Kind {
    expectation,  // an expect command saw something else
    gauge,        // module code faulted or broke the host's contract
    error,        // anything else: a file not written, a module not loaded
  } kind;
  std::string message;
  std::string gauge;  // the gauge at fault, for Kind::gauge
};

// The size and parts of a started gauge, for checking commands before they run.
GaugeShape shape_of(const GaugeRuntime& runtime);

// Whether the environment asks for stored pictures to be written afresh: UPDATE=1.
bool pictures_update_requested();

// A path as taken in a folder: a relative path is joined to the folder, an absolute
// one (or any path, when the folder is empty: the working directory) stays as given.
std::string path_in(const std::string& folder, const std::string& path);

// The module path a load command opens: a relative path is looked up in module_dir
// (when there is one).
std::string resolve_module_path(const std::string& module_dir, const std::string& path);

// How a flight of this long is flown: one step a panel frame, at least one.
struct FlightSteps {
  long long count = 1;
  double seconds = 0;  // each
};
FlightSteps flight_steps(double seconds);

// The panel's picture from its gauges' pictures, in load order: side by side,
// top-aligned, on a panel-grey ground.
Picture panel_of(const std::vector<Picture>& pictures);

// The files a panel file names, itself first: what a process reading it is handed.
// A file that does not read as a panel names only itself.
std::vector<std::string> panel_files(const std::string& path, const PanelOptions& options);

// Each gauge of a window placed at the panel's own size, from its own size in
// `gauges` (nothing for one not loaded), in file order.
std::vector<Placement> placements_at_own_size(const PanelWindow& window,
                                              const std::map<std::string, GaugeShape>& gauges);

// A panel file's windows as commands are checked against them, each gauge at the
// size the file gives or, where it gives none, at its own size in `gauges`.
PanelShape shape_of_panel(const Panel& panel, const std::map<std::string, GaugeShape>& gauges);

// The folder a script lies in, as its path names it: empty for a script in the
// working directory.
std::string folder_of(const std::string& script);

struct CommandFiles {
  std::vector<std::string> reads;
  std::vector<std::string> writes;
};

// What a working gauge shows that a script can expect: the turn of its first sprite,
// each text cell's text at a point where that cell is the topmost, and its icons'
// states and sliders' offsets.
struct TextReading {
  int x = 0;
  int y = 0;
  std::string text;
};
// Each icon's state and each slider's offset from its position, read at the middle
// of where it shows, where it is the topmost of its kind; `element` is its place in
// the drawing order, so that a slider that moved is still the same one.
struct IconReading {
  size_t element = 0;
  int x = 0;
  int y = 0;
  double state = 0;
};
struct SliderReading {
  size_t element = 0;
  int x = 0;
  int y = 0;
  int64_t dx = 0;
  int64_t dy = 0;
};
struct GaugeReading {
  std::string gauge;
  bool faulted = false;
  std::optional<double> angle;
  std::vector<TextReading> texts;
  std::vector<IconReading> icons;
  std::vector<SliderReading> sliders;
};

class Session {
 public:
  // Where a command's relative paths lead. A script's files are its own: with
  // script_dir set, a relative path is taken in the script's folder, so the script
  // runs the same whatever the working directory. module_dir stands in for it for
  // the modules `load` opens, output_dir for the pictures `render` and `record`
  // write. A stored picture, and what a failed comparison writes beside it, is
  // always the script's. Every folder empty (the engine, which reads no script):
  // paths are taken as given.
  struct Options {
    LoadOptions load;
    std::string module_dir;  // where a relative load path is looked up; empty: script_dir
    std::string script_dir;  // where any other relative path is taken; empty: as given
    std::string output_dir;  // where a relative picture written is taken; empty: script_dir
    // `expect picture` writes the stored pictures afresh from what the gauges show
    // and passes, instead of comparing.
    bool update_pictures = false;
  };

  explicit Session(Options options) : options_(std::move(options)) {}
  ~Session();

  // Runs one command that check_command accepted against shapes() and recording().
  std::expected<void, Failure> run(const Command& command);
  // A gauge whose module code faulted takes no more commands naming it.
  std::optional<Failure> refused_by_fault(const Command& command) const;
  // "NAME has faulted: " and the problem that stopped it.
  static std::string fault_of(const LoadedGauge& gauge);
  // Forgets what the gauges' runtimes logged of their service calls, which grows with every
  // frame and every call (the events stay in the simulation's bounded log).
  void forget_logs();
  // Writes every animation still being recorded.
  std::expected<void, Failure> finish();
  // Loads every module afresh under its name, forgets variables, events and
  // recordings; the fresh simulation holds `variables` (the engine's worker takes
  // its supervisor's, which other gauges' starts may have changed).
  std::expected<void, Failure> reset(const std::map<uint32_t, double>& variables = {});
  // A new problem of some gauge since the last look, as a failure naming it; the
  // problem counts as reported from then on.
  std::expected<void, Failure> new_problems();
  // Loads one gauge's module file again in the gauge's place on the panel: a fresh
  // runtime, started and drawn once, replaces the old one (a stopped gauge comes back
  // fresh); the simulation and the other gauges are untouched. When the file does
  // not load, the old runtime stays.
  std::expected<void, Failure> reload(std::string_view name);
  // Stops a gauge without calling its code, for a problem found outside this
  // process (the engine's supervisor saw module code end the process that ran it).
  // A problem already reported is not reported again by the next command.
  void stop_gauge(std::string_view name, const std::string& problem, bool reported);

  const std::vector<LoadedGauge>& gauges() const { return gauges_; }
  const LoadedGauge* find(std::string_view name) const;
  std::map<std::string, GaugeShape> shapes() const;
  std::set<std::string> recording() const;
  Simulation& simulation() const { return *simulation_; }
  // What the last click or drag's callback returned, if an area took it.
  std::optional<int32_t> last_mouse_result() const { return last_mouse_result_; }
  // What each gauge shows now, in load order (nothing but `faulted` of a stopped gauge).
  std::vector<GaugeReading> readings() const;

  // The module path a load command opens.
  std::string resolve(const std::string& path) const;
  // The path a command's file has: what the session opens or writes for it.
  std::string path_of(const Command& command) const;
  // The files a command reads and writes, named as the session will name them.
  CommandFiles files_of(const Command& command) const;

  // The gauge as it shows now over what lies behind it; a stopped gauge as it was
  // left, or, when it has nothing to show, the problem that stopped it.
  // With `covered`, also which pixels its elements drew (render()'s mask).
  std::expected<Picture, std::string> picture(const LoadedGauge& gauge, Colour behind = nothing_behind,
                                              std::vector<uint8_t>* covered = nullptr) const;
  // Every gauge side by side in load order, top-aligned, mounted on a panel-grey
  // ground that shows through each gauge's transparent black; a stopped gauge with
  // nothing to show is left out. With a panel loaded, its windows instead
  // (draw_panel) at `percent` of its size.
  std::expected<Picture, std::string> panel_picture(int percent = 100) const;
  // One window of the panel at `percent` of its size, its gauges where the panel
  // places them; a stopped gauge with nothing to show is left out.
  std::expected<Picture, std::string> window_picture(const PanelWindow& window, int percent) const;

  // The panel `panel FILE` loaded, if any, and its windows as commands are checked
  // against them.
  const Panel* panel() const { return panel_ ? &*panel_ : nullptr; }
  std::optional<PanelShape> panel_shape() const;
  // Where a panel file's relative module paths lead: --modules when given.
  PanelOptions panel_options() const { return {.modules_dir = options_.module_dir}; }

 private:
  struct Recording {
    std::string gauge;  // panel_recording for the whole panel
    std::string path;
    long long every = 1;
    long long frames_seen = 0;
    Animation animation;
  };

  std::expected<void, Failure> load(const std::string& path, const std::string& name);
  // A module opened on this session's simulation, started and drawn once.
  std::expected<std::unique_ptr<GaugeRuntime>, Failure> open_started(const std::string& path);
  std::expected<void, Failure> load_panel(const std::string& path);
  std::expected<void, Failure> mouse(const Command& command);
  // A click-at or drag-at as the click or drag of the gauge it lands on.
  std::expected<Command, Failure> on_gauge(const Command& command) const;
  // What an expect picture compares: "window 'main' at 100 %" or the gauge's name,
  // who shows it ("the window", "the gauge"), and how far a channel may differ.
  struct Compared {
    std::string of;
    std::string_view shower;
    int tolerance = 0;
  };
  std::expected<void, Failure> compare_with_stored(const std::expected<Picture, std::string>& shown,
                                                   const Command& command, const Compared& compared);
  std::expected<GaugePicture, std::string> placed_picture(const LoadedGauge& gauge) const;
  // Each of a window's gauges' pictures, in file order (empty for one stopped with
  // nothing to show).
  std::expected<std::vector<GaugePicture>, std::string> window_pictures(const PanelWindow& window) const;
  std::expected<void, Failure> frames(long long count);
  std::expected<void, Failure> fly(double seconds, double knots);
  std::expected<void, Failure> expect(const Command& command);
  std::expected<void, Failure> expect_picture(const Command& command);
  std::expected<void, Failure> expect_fault(const std::string& name) const;
  std::expected<void, Failure> write(const std::string& path, const std::expected<Picture, std::string>& picture);
  std::expected<void, Failure> start_recording(const Command& command);
  std::expected<void, Failure> stop_recording(const std::string& gauge);
  std::expected<void, Failure> capture_frames();
  std::expected<Picture, std::string> recorded_picture(const std::string& gauge) const;
  // The event sent as number `number` (from 0), or null when the log no longer holds it.
  const SentEvent* sent_event(uint64_t number) const;
  static std::string describe_sent(const SentEvent* event);

  Options options_;
  std::shared_ptr<Simulation> simulation_ = std::make_shared<Simulation>();
  std::vector<LoadedGauge> gauges_;
  std::optional<Panel> panel_;
  std::vector<Recording> recordings_;
  mutable FontShelf fonts_;  // every picture of the session draws with the same fonts
  uint64_t events_expected_ = 0;  // counted over every event sent
  std::optional<int32_t> last_mouse_result_;
  // The last click or drag since an event was last expected that reached no
  // area's callback, and why: an expected event that then fails says so.
  std::string missed_mouse_step_;
};

}  // namespace host
