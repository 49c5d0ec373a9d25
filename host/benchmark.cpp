#include "benchmark.h"

#include <signal.h>
#include <sys/time.h>
#include <ucontext.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "apng.h"
#include "command_options.h"
#include "render.h"
#include "session.h"

namespace host {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto least_measuring_time = std::chrono::milliseconds(800);
constexpr int sampling_interval_us = 1000;
constexpr int click_rounds = 40;
constexpr size_t legacy_fpstate_size = 112;  // the FNSAVE image; the FXSAVE image follows
constexpr const char* default_gauges[] = {"velnor.gau", "trosmark.gau", "tarvek.gau", "mizzel.gau"};

// Where the profiling signal found the program: inside the module being measured
// or elsewhere. A signal handler can only reach state like this, at file scope.
struct Sampler {
  std::atomic<uint32_t> module_start{0};
  std::atomic<uint32_t> module_end{0};
  std::atomic<long> in_module{0};
  std::atomic<long> total{0};
};
Sampler sampler;

void take_sample(int, siginfo_t*, void* context) {
  const mcontext_t& interrupted = static_cast<ucontext_t*>(context)->uc_mcontext;
  const auto at = static_cast<uint32_t>(interrupted.gregs[REG_EIP]);
  ++sampler.total;
  if (at >= sampler.module_start && at < sampler.module_end) ++sampler.in_module;
  // qemu-i386 (7.2) saves the interrupted x87 control word in the frame's legacy
  // area but restores it from the FXSAVE image that follows, where it wrote the
  // default 0x037F: module code would go on at the wrong precision. Copy it over.
  if (interrupted.fpregs != nullptr) {
    auto* fxsave_control = reinterpret_cast<uint16_t*>(reinterpret_cast<char*>(interrupted.fpregs) + legacy_fpstate_size);
    *fxsave_control = static_cast<uint16_t>(interrupted.fpregs->cw);
  }
}

// Samples where the program runs, every millisecond of its processor time, while alive.
class Profiler {
 public:
  explicit Profiler(const LoadedModule& module) {
    sampler.module_start = module.base();
    sampler.module_end = module.base() + module.size();
    sampler.in_module = 0;
    sampler.total = 0;
    struct sigaction action {};
    action.sa_sigaction = &take_sample;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigaction(SIGPROF, &action, &previous_);
    const itimerval every{{0, sampling_interval_us}, {0, sampling_interval_us}};
    setitimer(ITIMER_PROF, &every, nullptr);
  }
  ~Profiler() {
    const itimerval off{};
    setitimer(ITIMER_PROF, &off, nullptr);
    sigaction(SIGPROF, &previous_, nullptr);
  }
  double module_share() const {
    return sampler.total == 0 ? 0.0 : static_cast<double>(sampler.in_module) / static_cast<double>(sampler.total);
  }
  long samples() const { return sampler.total; }

 private:
  struct sigaction previous_ {};
};

// Repeats the work until enough time has passed; the rate per second.
template <typename Work>
double rate(Work&& work) {
  long rounds = 0;
  const Clock::time_point start = Clock::now();
  Clock::duration spent{};
  do {
    work();
    ++rounds;
    spent = Clock::now() - start;
  } while (spent < least_measuring_time);
  return static_cast<double>(rounds) / std::chrono::duration<double>(spent).count();
}

struct GaugeFigures {
  double frames_per_second = 0;
  double drawn_frames_per_second = 0;
  double module_share = 0;
  long samples = 0;
};

GaugeFigures measure(Panel& panel) {
  GaugeFigures figures;
  {
    Profiler profiler(panel.module());
    figures.frames_per_second = rate([&] { panel.frame(); });
    figures.module_share = profiler.module_share();
    figures.samples = profiler.samples();
  }
  FontShelf fonts;  // as a session keeps them
  figures.drawn_frames_per_second = rate([&] {
    panel.update();
    panel.draw();
    (void)render(panel, fonts);
  });
  return figures;
}

// From a click on the direction finder's tens of degrees to the PNG the live page
// receives: the click, the frame that shows it, the drawing and the encoding.
double click_to_picture_ms(Panel& panel) {
  FontShelf fonts;
  const Clock::time_point start = Clock::now();
  for (int round = 0; round < click_rounds; ++round) {
    panel.click(58, 10);
    panel.frame();
    auto picture = render(panel, fonts);
    if (picture) (void)encode_png(*picture);
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / click_rounds;
}

}  // namespace

int run_benchmark(const std::vector<std::string_view>& arguments) {
  CommandOptions options;
  if (auto parsed = parse_command_options(arguments, options, "bench"); !parsed) {
    std::fprintf(stderr, "gauge-host: %s\n", parsed.error().c_str());
    return 2;
  }
  if (options.files.empty()) options.files.assign(std::begin(default_gauges), std::end(default_gauges));
  Session session({.load = options.load, .module_dir = options.module_dir});

  std::printf("%-10s %14s %14s %14s\n", "gauge", "frames/s", "drawn/s", "module code");
  for (const std::string& file : options.files) {
    Command load{.kind = CommandKind::load, .gauge = default_gauge_name(file), .path = file};
    if (auto loaded = session.run(load); !loaded) {
      std::fprintf(stderr, "gauge-host: %s\n", loaded.error().message.c_str());
      return 1;
    }
    Panel& panel = *session.find(load.gauge)->panel;
    const GaugeFigures figures = measure(panel);
    std::printf("%-10s %14.0f %14.0f %13.1f%%\n", load.gauge.c_str(), figures.frames_per_second,
                figures.drawn_frames_per_second, 100 * figures.module_share);
  }
  std::printf("\nframes/s: update + generate + draw; drawn/s: update + draw + render to pixels;\n"
              "module code: share of the first column's time spent in the module's own code\n");
  if (const LoadedGauge* velnor = session.find("velnor"))
    std::printf("click to picture (velnor: click, frame, render, PNG): %.2f ms\n", click_to_picture_ms(*velnor->panel));
  return 0;
}

}  // namespace host
