#include "benchmark.h"

#include <time.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "apng.h"
#include "call_gate.h"
#include "render.h"
#include "session.h"

namespace host {
namespace {

constexpr std::chrono::nanoseconds least_measuring_time = std::chrono::milliseconds(800);
constexpr int click_rounds = 40;
constexpr const char* default_gauges[] = {"velnor.gau", "trosmark.gau", "tarvek.gau", "mizzel.gau"};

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
  double module_share = 0;
};

GaugeFigures measure(GaugeRuntime& panel) {
  GaugeFigures figures;
  figures.frames_per_second = rate([&] { panel.frame(); }).per_second;
  {
    // A pass of its own: counting module time costs clock readings at every crossing.
    ModuleTimeMeter meter;
    const Rate counted = rate([&] { panel.frame(); });
    figures.module_share = std::chrono::duration<double>(meter.spent()) / std::chrono::duration<double>(counted.spent);
  }
  FontShelf fonts;  // as a session keeps them
  figures.drawn_frames_per_second = rate([&] {
    panel.update();
    panel.draw();
    (void)render(panel, fonts);
  }).per_second;
  return figures;
}

// From a click on the direction finder's tens of degrees to the PNG the live page
// receives: the click, the frame that shows it, the drawing and the encoding.
double click_to_picture_ms(GaugeRuntime& panel) {
  FontShelf fonts;
  const std::chrono::nanoseconds start = processor_time();
  for (int round = 0; round < click_rounds; ++round) {
    panel.click(58, 10);
    panel.frame();
    auto picture = render(panel, fonts);
    if (picture) (void)encode_png(*picture);
  }
  return std::chrono::duration<double, std::milli>(processor_time() - start).count() / click_rounds;
}

}  // namespace

int run_benchmark(const CommandOptions& options) {
  std::vector<std::string> files = options.files;
  if (files.empty()) files.assign(std::begin(default_gauges), std::end(default_gauges));
  Session session({.load = options.load, .module_dir = options.module_dir});

  std::printf("%-10s %14s %14s %14s\n", "gauge", "frames/s", "drawn/s", "module code");
  for (const std::string& file : files) {
    Command load{.kind = CommandKind::load, .gauge = default_gauge_name(file), .path = file};
    if (auto loaded = session.run(load); !loaded) {
      std::fprintf(stderr, "gauge-host: %s\n", loaded.error().message.c_str());
      return 1;
    }
    GaugeRuntime& panel = *session.find(load.gauge)->panel;
    const GaugeFigures figures = measure(panel);
    std::printf("%-10s %14.0f %14.0f %13.1f%%\n", load.gauge.c_str(), figures.frames_per_second,
                figures.drawn_frames_per_second, 100 * figures.module_share);
  }
  std::printf("\nframes/s: update + generate + draw; drawn/s: update + draw + render to pixels; both per\n"
              "second of processor time; module code: share of the first column's processor time spent\n"
              "in the module's own code (from the call gate's entry to its return, less host services)\n");
  if (const LoadedGauge* velnor = session.find("velnor"))
    std::printf("click to picture (velnor: click, frame, render, PNG): %.2f ms of processor time\n",
                click_to_picture_ms(*velnor->panel));
  return 0;
}

}  // namespace host
