// The stand-in simulation, scenario sessions and the animated pictures they record.
#include <gtest/gtest.h>

#include <malloc.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>

#include "every_gauge.h"
#include "picture_check.h"
#include "render.h"
#include "session.h"
#include "test_support.h"

extern "C" char* stbi_zlib_decode_malloc(const char* buffer, int len, int* outlen);

namespace {

using host::Session;
using host::Simulation;

// Runs scenario lines in order, failing the test on the first that does not go through.
void run(Session& session, std::initializer_list<std::string_view> lines) {
  for (std::string_view line : lines) {
    auto parsed = host::parse_command(line);
    ASSERT_TRUE(parsed && *parsed) << line;
    const std::string problem = host::check_command(**parsed, session.shapes(), session.recording());
    ASSERT_EQ(problem, "") << line;
    auto ran = session.run(**parsed);
    ASSERT_TRUE(ran) << line << ": " << ran.error().message;
  }
}

Session::Options in_dist() { return {.module_dir = GAUGE_DIST_DIR}; }

TEST(SimulationTest, EventsSetTheirVariableWithinTheLeverRange) {
  struct Case {
    uint32_t event;
    int32_t value;
    uint32_t token;
    double expected;
  };
  const Case cases[] = {
      {0x1011C, 8192, 0x80, 8192},  {0x1011D, 1, 0xA3, 1},         {0x1011E, 16384, 0xC6, 16384},
      {0x1011F, 0, 0xE9, 0},        {0x100ED, 19780, 0x82, 16384}, {0x100ED, -5, 0x82, 0},
      {0x1011C, INT32_MAX, 0x80, 16384},
  };
  for (const Case& c : cases) {
    Simulation simulation;
    simulation.set_variable(c.token, 1234);
    simulation.send_event({c.event, c.value});
    EXPECT_EQ(simulation.variable(c.token), c.expected) << std::hex << c.event << std::dec << " " << c.value;
    EXPECT_EQ(simulation.events(), (std::vector<host::SentEvent>{{c.event, c.value}}));
  }
}

TEST(SimulationTest, OtherEventsAreOnlyLogged) {
  for (uint32_t event : {0x10000u, 0x1019Fu, 0x12345u}) {
    Simulation simulation;
    simulation.send_event({event, 77});
    EXPECT_TRUE(simulation.variables().empty()) << std::hex << event;
    EXPECT_EQ(simulation.events().size(), 1u);
  }
}

TEST(SimulationTest, TheEventLogKeepsTheNewestEvents) {
  constexpr int sent = 25000;
  Simulation simulation;
  for (int value = 0; value < sent; ++value) simulation.send_event({0x10000, value});
  const auto& log = simulation.events();
  EXPECT_GE(log.size(), Simulation::max_logged_events);
  EXPECT_LE(log.size(), 2 * Simulation::max_logged_events);
  EXPECT_EQ(simulation.events_sent(), uint64_t{sent});
  EXPECT_EQ(simulation.events_dropped() + log.size(), uint64_t{sent});
  EXPECT_EQ(log.back().value, sent - 1);
  const auto last_ten = simulation.events_since(sent - 10);
  ASSERT_EQ(last_ten.size(), 10u);
  EXPECT_EQ(last_ten.front().value, sent - 10);
  EXPECT_EQ(simulation.events_since(0).size(), log.size()) << "as far as the log holds them";
}

// A gauge's runtime sends into its simulation's one log and shows it from where it
// opened or last cleared its logs on; the log stays bounded and its count goes on
// across a clear, so the runtime's place in it stays true.
TEST(SimulationTest, GaugesSendIntoTheSimulationsOneLog) {
  auto simulation = std::make_shared<Simulation>();
  const size_t before = 2 * Simulation::max_logged_events;
  for (size_t sent = 0; sent < before; ++sent) simulation->send_event({0x10000, 1});
  auto panel = host::GaugeRuntime::open(std::string(GAUGE_DIST_DIR) + "/mizzel.gau", {}, simulation);
  ASSERT_TRUE(panel) << panel.error();
  host::GaugeRuntime& mizzel = **panel;
  mizzel.start();
  EXPECT_TRUE(mizzel.events().empty()) << "what others sent before it opened";

  const std::vector<host::SentEvent> flipped{{0x1019F, 0}};
  mizzel.click(5, 5);
  EXPECT_EQ(mizzel.events(), flipped);
  EXPECT_EQ(simulation->events().back(), flipped.back());
  EXPECT_EQ(simulation->events_sent(), before + 1);
  EXPECT_LE(simulation->events().size(), 2 * Simulation::max_logged_events);

  simulation->clear();
  EXPECT_TRUE(mizzel.events().empty());
  mizzel.click(5, 5);
  EXPECT_EQ(mizzel.events(), flipped);
  mizzel.clear_logs();
  EXPECT_TRUE(mizzel.events().empty());
  EXPECT_EQ(simulation->events(), flipped) << "clearing a runtime's logs leaves the simulation's";
}

TEST(SimulationTest, FlyingMovesAlongTheHeadingInHostUnits) {
  const double latitude_degree = latitude_variable_per_degree;
  const double longitude_degree = longitude_variable_per_degree;  // 2^47 per 180 degrees, nearly
  EXPECT_NEAR(180 * longitude_degree / std::ldexp(1.0, 47), 1.0, 1e-9);
  struct Case {
    double heading;
    double start_latitude;  // degrees
    double seconds;
    double knots;
    double latitude;  // degrees afterwards
    double longitude;
  };
  const Case cases[] = {
      {0, 0, 3600, 60, 1, 0},          // a minute of latitude is a mile
      {180, 1, 1800, 60, 0.5, 0},      // south
      {90, 0, 3600, 60, 0, 1},         // east on the equator: a minute of longitude is a mile
      {90, 60, 3600, 60, 60, 2},       // at 60 degrees a mile is two minutes of longitude
      {270, 0, 3600, 60, 0, 359},      // west of the zero meridian comes round to 359
      {45, 0, 3600, 60 * std::numbers::sqrt2, 1, 1},
      {0, 89.5, 3600, 60, 90, 0},      // stops at the pole
  };
  for (const Case& c : cases) {
    Simulation simulation;
    simulation.set_variable(host::heading_token, c.heading);
    simulation.set_variable(host::latitude_token, c.start_latitude * latitude_degree);
    simulation.fly(c.seconds, c.knots);
    EXPECT_NEAR(simulation.variable(host::latitude_token) / latitude_degree, c.latitude, 1e-9) << c.heading;
    EXPECT_NEAR(simulation.variable(host::longitude_token) / longitude_degree, c.longitude, 1e-9) << c.heading;
  }
}

TEST(ScenarioSessionTest, ALeverDragMovesThatLeverOnTheNextFrame) {
  Session session(in_dist());
  run(session, {"load trosmark.gau"});
  const host::GaugeRuntime& panel = *session.find("trosmark")->runtime;
  // Lever 1 is the last slider drawn: the background's children nest lever 4 to 1.
  const auto* lever = reinterpret_cast<const SliderElement*>(panel.element({0, 0, 0, 0}));
  ASSERT_NE(lever, nullptr);
  const PixelPoint before = host::slider_position(*lever);
  run(session, {"drag trosmark 220 87"});
  EXPECT_EQ(session.simulation().variable(0x80), 10419);
  EXPECT_EQ(host::slider_position(*lever).y, before.y) << "moves only when the host updates the gauge";
  run(session, {"frame"});
  const PixelPoint after = host::slider_position(*lever);
  EXPECT_EQ(after.y, 64 - static_cast<int>(std::lround(10419 / 256.0)));
  EXPECT_LT(after.x, before.x);
}

// The waypoint N 0°10.0' E 0°05.0' keyed in; the aircraft flies north from 0°, 0°
// at a mile a second and passes it five miles to the west. Bearings and distances
// come from the host units the aircraft's position is kept in.
TEST(ScenarioSessionTest, AnExpectedEventTheLogNoLongerHoldsIsAMismatch) {
  Session session(in_dist());
  for (size_t sent = 0; sent <= 2 * Simulation::max_logged_events; ++sent) session.simulation().send_event({0x10000, 0});
  auto expectation = host::parse_command("expect event 0x10000 0");
  ASSERT_TRUE(expectation && *expectation);
  auto ran = session.run(**expectation);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().message, "expected event 0x10000 0, saw an event older than the log keeps (the newest 10000)");
}

// The panels log every service call a frame makes; a long command (a day's flight is
// 1.5 million frames) must not keep them.
TEST(ScenarioSessionTest, ALongCommandKeepsNoLogOfItsFrames) {
  Session session(in_dist());
  run(session, {"load velnor.gau", "load trosmark.gau", "frame 10"});
  const size_t before = mallinfo2().uordblks;
  run(session, {"frame 3000"});
  const size_t after = mallinfo2().uordblks;
  EXPECT_LT(after, before + 64 * 1024) << "heap in use went from " << before << " to " << after << " bytes";
}

TEST(ScenarioSessionTest, FlyingPastAWaypointTurnsTheArrowSectorBySector) {
  Session session(in_dist());
  run(session, {"load velnor.gau", "set 0x56 0", "click velnor 128 0", "click velnor 3 55"});
  for (int click = 0; click < 5; ++click) run(session, {"click velnor 153 55"});
  run(session, {"frame"});
  const host::GaugeRuntime& panel = *session.find("velnor")->runtime;
  const auto& arrow = *reinterpret_cast<const SpriteElement*>(panel.element({0}));
  const ElementHeader& distance_cell = *panel.element({0, 0});

  const double latitude_minute = latitude_variable_per_degree / 60;
  const double east_minutes = 5.0;
  const double mean_cosine_abeam = (1 + std::cos(10.0 / 60 * std::numbers::pi / 180)) / 2;
  std::vector<double> angles;
  std::vector<int> distances;
  for (int frame = 0; frame <= 20 * host::panel_frame_rate; ++frame) {
    const double north = 10.0 - session.simulation().variable(host::latitude_token) / latitude_minute;
    const double east = east_minutes * mean_cosine_abeam;
    const double bearing = std::atan2(east, north) * 180 / std::numbers::pi;
    const double distance = std::hypot(north, east);
    const double sector = 5 * std::round(bearing / 5);
    // Away from a sector's edge and a whole mile the plane model decides alone.
    if (std::abs(bearing - sector) < 2.2) {
      EXPECT_EQ(panel.sprite_angle(arrow), -sector) << "frame " << frame;
    }
    if (distance - std::floor(distance) > 0.01 && distance - std::floor(distance) < 0.99) {
      EXPECT_EQ(std::stoi(panel.text(distance_cell)), static_cast<int>(distance)) << "frame " << frame;
    }
    angles.push_back(panel.sprite_angle(arrow));
    distances.push_back(std::stoi(panel.text(distance_cell)));
    run(session, {"fly 0.0555555555555556 3600"});
  }
  // The arrow swings from ahead-right to behind one sector at a time.
  EXPECT_EQ(angles.front(), -25);
  EXPECT_EQ(angles.back(), -155);
  for (size_t at = 1; at < angles.size(); ++at)
    EXPECT_TRUE(angles[at] == angles[at - 1] || angles[at] == angles[at - 1] - 5) << "frame " << at;
  // The distance falls to its least abeam and rises again.
  const auto nearest = std::min_element(distances.begin(), distances.end());
  EXPECT_EQ(*nearest, 4);
  EXPECT_TRUE(std::is_sorted(distances.begin(), nearest, std::greater<>()));
  EXPECT_TRUE(std::is_sorted(nearest, distances.end()));
  EXPECT_EQ(distances.front(), 11);
  EXPECT_EQ(distances.back(), 11);
}

// Three pixels: alike, off by 3 in two channels, off by 200 in one.
TEST(PictureCheckTest, CountsPixelsOffByMoreThanTheToleranceAndMarksThem) {
  const host::Picture stored{3, 1, {10, 10, 10, 100, 100, 100, 0, 0, 0}};
  const host::Picture shown{3, 1, {10, 10, 10, 103, 100, 97, 0, 200, 0}};
  constexpr uint8_t red[] = {255, 0, 0};
  struct Case {
    int tolerance;
    long long differing;
    std::vector<uint8_t> marked;  // dimmed to a quarter where alike
  };
  const Case cases[] = {
      {0, 2, {2, 2, 2, red[0], red[1], red[2], red[0], red[1], red[2]}},
      {3, 1, {2, 2, 2, 25, 25, 25, red[0], red[1], red[2]}},
      {200, 0, {2, 2, 2, 25, 25, 25, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    const host::PictureDifference difference = host::compare_pictures(stored, shown, c.tolerance);
    EXPECT_EQ(difference.differing_pixels, c.differing) << "tolerance " << c.tolerance;
    EXPECT_EQ(difference.largest, 200) << "tolerance " << c.tolerance;
    EXPECT_EQ(difference.marked.rgb, c.marked) << "tolerance " << c.tolerance;
    EXPECT_EQ(difference.marked.width, 3);
  }
}

// The chunks of a PNG file, checked against their CRCs by nobody: the decoder in
// the browser does that; here we read what the animation says about itself.
struct Chunk {
  std::string type;
  std::vector<uint8_t> data;
};

uint32_t big_endian(const std::vector<uint8_t>& bytes, size_t at) {
  return uint32_t{bytes[at]} << 24 | uint32_t{bytes[at + 1]} << 16 | uint32_t{bytes[at + 2]} << 8 | bytes[at + 3];
}

std::vector<Chunk> read_chunks(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(file), {}};
  std::vector<Chunk> chunks;
  EXPECT_GE(bytes.size(), 8u) << path;
  for (size_t at = 8; at + 12 <= bytes.size();) {
    const uint32_t length = big_endian(bytes, at);
    if (at + 12 + length > bytes.size()) {
      ADD_FAILURE() << path << ": a chunk runs past the end";
      break;
    }
    chunks.push_back({std::string(bytes.begin() + at + 4, bytes.begin() + at + 8),
                      std::vector<uint8_t>(bytes.begin() + at + 8, bytes.begin() + at + 8 + length)});
    at += 12 + length;
  }
  return chunks;
}

struct AnimationFacts {
  uint32_t frames_announced = 0;
  std::vector<double> delays;  // seconds, one per frame control
  int width = 0;
  int height = 0;
  bool frames_decode = true;  // each frame inflates to the size of its rows
  bool sequence_in_order = true;
};

AnimationFacts read_animation(const std::string& path) {
  AnimationFacts facts;
  uint32_t next_sequence = 0;
  auto frame_data_decodes = [&](const uint8_t* data, size_t size) {
    int length = 0;
    char* rows = stbi_zlib_decode_malloc(reinterpret_cast<const char*>(data), static_cast<int>(size), &length);
    std::free(rows);
    return rows != nullptr && length == (facts.width * 3 + 1) * facts.height;
  };
  for (const Chunk& chunk : read_chunks(path)) {
    if (chunk.type == "IHDR") {
      facts.width = static_cast<int>(big_endian(chunk.data, 0));
      facts.height = static_cast<int>(big_endian(chunk.data, 4));
    } else if (chunk.type == "acTL") {
      facts.frames_announced = big_endian(chunk.data, 0);
    } else if (chunk.type == "fcTL" || chunk.type == "fdAT") {
      facts.sequence_in_order = facts.sequence_in_order && big_endian(chunk.data, 0) == next_sequence++;
      if (chunk.type == "fdAT") facts.frames_decode = facts.frames_decode && frame_data_decodes(&chunk.data[4], chunk.data.size() - 4);
      else facts.delays.push_back(double((chunk.data[20] << 8) | chunk.data[21]) / ((chunk.data[22] << 8) | chunk.data[23]));
    } else if (chunk.type == "IDAT") {
      facts.frames_decode = facts.frames_decode && frame_data_decodes(chunk.data.data(), chunk.data.size());
    }
  }
  return facts;
}

TEST(AnimationTest, ARecordingHoldsEveryNthFrameWithItsDelay) {
  const std::filesystem::path out = std::filesystem::temp_directory_path() / "scenario_test_switch.png";
  Session session(in_dist());
  // Six frames recorded every second frame: three pictures, the switch flipped
  // before the last, so the first two (alike) become one picture shown twice as long.
  run(session, {"load mizzel.gau", "record mizzel " + out.string() + " 2", "frame 4", "click mizzel 10 10", "frame 2",
                "stop mizzel"});
  const AnimationFacts facts = read_animation(out.string());
  EXPECT_EQ(facts.frames_announced, 2u);
  EXPECT_EQ(facts.width, 24);
  EXPECT_EQ(facts.height, 20);
  EXPECT_EQ(facts.delays, (std::vector<double>{4.0 / 18, 2.0 / 18}));
  EXPECT_TRUE(facts.frames_decode);
  EXPECT_TRUE(facts.sequence_in_order);
  std::filesystem::remove(out);
}

TEST(AnimationTest, ARecordingWithoutFramesIsRefusedNamingTheFile) {
  Session session(in_dist());
  run(session, {"load mizzel.gau", "record mizzel /tmp/never-written.png"});
  auto stopped = session.run(**host::parse_command("stop mizzel"));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, "cannot write /tmp/never-written.png: the animation has no frames");
}

TEST(AnimationTest, TheBuiltPreviewsAreAnimations) {
  std::vector<std::string> previews(test_support::every_gauge.begin(), test_support::every_gauge.end());
  previews.push_back("panel");
  for (const std::string& name : previews) {
    const AnimationFacts facts = read_animation(std::string(GAUGE_DIST_DIR) + "/preview/" + name + "-animated.png");
    EXPECT_GT(facts.frames_announced, 2u) << name;
    EXPECT_EQ(facts.delays.size(), facts.frames_announced) << name;
    EXPECT_TRUE(facts.frames_decode) << name;
    EXPECT_TRUE(facts.sequence_in_order) << name;
  }
}

TEST(AnimationTest, TheReadmePanelPictureIsWhatTheBuildDraws) {
  auto committed = host::read_png(std::string(GAUGE_DOCS_DIR) + "/panel.png");
  auto built = host::read_png(std::string(GAUGE_DIST_DIR) + "/preview/panel.png");
  ASSERT_TRUE(committed) << committed.error();
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(committed->width, built->width);
  EXPECT_EQ(committed->height, built->height);
  EXPECT_TRUE(committed->rgb == built->rgb) << "copy dist/preview/panel.png to docs/panel.png";
}

}  // namespace
