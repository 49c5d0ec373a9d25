#include "benchmark.h"

#include <time.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <expected>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "apng.h"
#include "call_gate.h"
#include "files.h"
#include "printable.h"
#include "render.h"
#include "session.h"

namespace host {
namespace {

constexpr std::chrono::nanoseconds least_measuring_time = std::chrono::milliseconds(800);
constexpr int click_rounds = 40;
constexpr const char* gauge_list_name = "gauges.txt";  // the build writes it beside the modules
constexpr uint64_t largest_gauge_list = 1 << 20;

// The processor time this process has used. Rates per second of it, unlike rates per
// second of wall time, do not fall when other programs share the processor.
std::chrono::nanoseconds processor_time() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

struct Rate {
  double per_second = 0;
  std::chrono::nanoseconds spent{};
};

// Repeats the work until it has used enough processor time; the rate per second of it.
template <typename Work>
Rate rate(Work&& work) {
  long rounds = 0;
  const std::chrono::nanoseconds start = processor_time();
  std::chrono::nanoseconds spent{};
  do {
    work();
    ++rounds;
    spent = processor_time() - start;
  } while (spent < least_measuring_time);
  return {static_cast<double>(rounds) / std::chrono::duration<double>(spent).count(), spent};
}

struct GaugeFigures {
  double frames_per_second = 0;
  double drawn_frames_per_second = 0;
  double live_frames_per_second = 0;
  double module_share = 0;
};

GaugeFigures measure(GaugeRuntime& runtime) {
  GaugeFigures figures;
  figures.frames_per_second = rate([&] { runtime.frame(); }).per_second;
  {
    // A pass of its own: counting module time costs clock readings at every crossing.
    ModuleTimeMeter meter;
    const Rate counted = rate([&] { runtime.frame(); });
    figures.module_share = std::chrono::duration<double>(meter.spent()) / std::chrono::duration<double>(counted.spent);
  }
  FontShelf fonts;  // as a session keeps them
  figures.drawn_frames_per_second = rate([&] {
    runtime.update();
    runtime.draw();
    (void)render(runtime, fonts);
  }).per_second;
  // What the live page asks of a gauge whose picture changed: the same, encoded.
  figures.live_frames_per_second = rate([&] {
    runtime.update();
    runtime.draw();
    if (auto picture = render(runtime, fonts)) (void)encode_png(*picture);
  }).per_second;
  return figures;
}

// From a click at the centre of the gauge's first mouse area to the PNG the live
// page receives: the click, the frame that shows it, the drawing and the encoding.
// Nothing for a gauge without mouse areas.
std::optional<double> click_to_picture_ms(GaugeRuntime& runtime) {
  if (runtime.mouse_areas().empty()) return std::nullopt;
  const MouseArea& area = runtime.mouse_areas().front();
  const int x = area.box.x + area.box.width / 2;
  const int y = area.box.y + area.box.height / 2;
  FontShelf fonts;
  const std::chrono::nanoseconds start = processor_time();
  for (int round = 0; round < click_rounds; ++round) {
    runtime.click(x, y);
    runtime.frame();
    auto picture = render(runtime, fonts);
    if (picture) (void)encode_png(*picture);
  }
  return std::chrono::duration<double, std::milli>(processor_time() - start).count() / click_rounds;
}

// The build's gauges, "NAME.gau" for each name its list gives, one a line.
std::expected<std::vector<std::string>, std::string> listed_gauges(const std::string& module_dir) {
  const std::string list = (std::filesystem::path(module_dir) / gauge_list_name).string();
  auto text = read_input(list, largest_gauge_list);
  if (!text)
    return std::unexpected("bench: cannot read the build's list of gauges " + printable(list) + " (" +
                           text.error().text() + ")");
  std::vector<std::string> files;
  std::istringstream lines(std::string(text->begin(), text->end()));
  for (std::string name; std::getline(lines, name);)
    if (!name.empty()) files.push_back(name + ".gau");
  if (files.empty()) return std::unexpected("bench: " + printable(list) + " lists no gauge");
  return files;
}

struct PanelFigures {
  size_t gauges = 0;
  double frames_per_second = 0;
  double drawn_frames_per_second = 0;
};

// A frame of the whole panel: every running gauge's frame; drawn, also every
// gauge rendered and every window composed from them, as preview draws it.
PanelFigures measure_panel(const Session& session) {
  std::vector<GaugeRuntime*> running;
  for (const LoadedGauge& gauge : session.gauges())
    if (!gauge.runtime->faulted()) running.push_back(gauge.runtime.get());
  PanelFigures figures{.gauges = running.size()};
  figures.frames_per_second = rate([&] {
    for (GaugeRuntime* runtime : running) runtime->frame();
  }).per_second;
  figures.drawn_frames_per_second = rate([&] {
    for (GaugeRuntime* runtime : running) {
      runtime->update();
      runtime->draw();
    }
    (void)session.panel_picture();
  }).per_second;
  return figures;
}

int run_panel_benchmark(const CommandOptions& options, const std::string& file) {
  Session session({.load = options.load, .module_dir = options.module_dir});
  if (auto loaded = session.run({.kind = CommandKind::panel, .path = file}); !loaded) {
    std::fprintf(stderr, "gauge-host: %s\n", printable(loaded.error().message).c_str());
    return 1;
  }
  const PanelFigures figures = measure_panel(session);
  std::printf("%-24s %8s %14s %14s\n", "panel", "gauges", "frames/s", "drawn/s");
  std::printf("%-24s %8zu %14.0f %14.0f\n", printable(std::filesystem::path(file).filename().string()).c_str(),
              figures.gauges, figures.frames_per_second, figures.drawn_frames_per_second);
  std::printf("\nframes/s: a frame of every running gauge (update + generate + draw); drawn/s: every\n"
              "gauge updated and drawn, rendered, and every window composed from them, stretched\n"
              "as preview draws it; both per second of processor time, all gauges in one process\n");
  return 0;
}

}  // namespace

std::vector<std::string> benchmark_inputs(const CommandOptions& options) {
  std::vector<std::string> files = options.files;
  if (files.size() == 1 && is_panel_file(files.front()))
    return panel_files(files.front(), {.modules_dir = options.module_dir});
  std::vector<std::string> inputs{(std::filesystem::path(options.module_dir) / gauge_list_name).string()};
  if (files.empty()) files = listed_gauges(options.module_dir).value_or(std::vector<std::string>{});
  const Session session({.load = options.load, .module_dir = options.module_dir});
  for (const std::string& file : files) inputs.push_back(session.resolve(file));
  return inputs;
}

int run_benchmark(const CommandOptions& options) {
  std::vector<std::string> files = options.files;
  if (files.size() == 1 && is_panel_file(files.front())) return run_panel_benchmark(options, files.front());
  for (const std::string& file : files) {
    if (is_panel_file(file)) {
      std::fprintf(stderr, "gauge-host: bench: a panel file (%s) is measured alone, not beside other files\n",
                   printable(file).c_str());
      return 2;
    }
  }
  if (files.empty()) {
    auto listed = listed_gauges(options.module_dir);
    if (!listed) {
      std::fprintf(stderr, "gauge-host: %s\n", listed.error().c_str());
      return 1;
    }
    files = std::move(*listed);
  }
  Session session({.load = options.load, .module_dir = options.module_dir});

  std::printf("%-10s %14s %14s %14s %14s %14s\n", "gauge", "frames/s", "drawn/s", "to PNG/s", "module code",
              "click to PNG");
  for (const std::string& file : files) {
    Command load{.kind = CommandKind::load, .gauge = default_gauge_name(file), .path = file};
    if (auto loaded = session.run(load); !loaded) {
      std::fprintf(stderr, "gauge-host: %s\n", printable(loaded.error().message).c_str());
      return 1;
    }
    GaugeRuntime& runtime = *session.find(load.gauge)->runtime;
    const GaugeFigures figures = measure(runtime);
    const std::optional<double> click_ms = click_to_picture_ms(runtime);
    char click[32] = "no mouse area";
    if (click_ms) std::snprintf(click, sizeof click, "%.2f ms", *click_ms);
    std::printf("%-10s %14.0f %14.0f %14.0f %13.1f%% %14s\n", printable(load.gauge).c_str(),
                figures.frames_per_second, figures.drawn_frames_per_second, figures.live_frames_per_second,
                100 * figures.module_share, click);
  }
  std::printf("\nframes/s: update + generate + draw; drawn/s: update + draw + render to pixels; to PNG/s:\n"
              "the same and the picture encoded as the live page is sent it; all per second of\n"
              "processor time; module code: share of the first column's processor time spent\n"
              "in the module's own code (from the call gate's entry to its return, less host services);\n"
              "click to PNG: a click at the centre of the gauge's first mouse area, a frame, rendering\n"
              "and encoding the picture, in milliseconds of processor time\n");
  return 0;
}

}  // namespace host
