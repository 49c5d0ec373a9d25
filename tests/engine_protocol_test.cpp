// What the engine's supervisor takes from its worker, which it does not trust: a
// reply is one printable JSON object on a line with a boolean "ok", frames are
// checked before their bytes are kept; and the worker's files are the ones handed to
// it, in the order handed, each with the identity the supervisor gave it; what a
// worker says of its line (the events its gauge sent, the gauge's state, its pixels)
// comes back as sent, and anything malformed is refused, never guessed at.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <tuple>

#include "frames.h"
#include "engine_files.h"
#include "json_check.h"
#include "json_writer.h"
#include "worker_state.h"

namespace {

TEST(JsonReply, AWellFormedObjectGivesItsOutcomeAndGauge) {
  auto reply = host::check_json_reply(R"({"ok": false, "error": "velnor: caf\u00E9 \"x\"", "gauge": "velnor"})");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_FALSE(reply->ok);
  // The gauge comes back with its quotes, hence the comparison with the quoted form.
  EXPECT_EQ(reply->gauge, host::json_quoted("velnor"));
  // Nested values, a signed number with fraction and exponent, and a key that merely begins with
  // "gauge": none of them may disturb the two members that count.
  reply = host::check_json_reply(R"({"ok":true,"png":"iVBO","list":[1,-2.5e3,{"a":null}],"gauge_like":[]})");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_TRUE(reply->ok);
  EXPECT_EQ(reply->gauge, "");
}

TEST(JsonReply, AnythingElseIsRefusedSayingWhere) {
  struct Case {
    std::string_view text;
    std::string_view problem;
  };
  // One array more than the limit. The object around them has depth 0, so the 65th bracket is the
  // one refused.
  const std::string deep = std::string(host::deepest_json_nesting + 1, '[') + std::string(host::deepest_json_nesting + 1, ']');
  const std::string too_deep = R"({"ok": true, "x": )" + deep + "}";
  // Positions count from 1. The first text has 12 characters before its line break, so the break
  // is byte 13. Problems with a member are found once its value has been read, so they point just
  // past it: in {"ok": 1} the 1 is byte 8 and the message says byte 9.
  const Case cases[] = {
      {R"({"ok": true}
)", "at byte 13: a character that is not printable"},
      {"{\"ok\": true, \"e\": \"\xFF\"}", "at byte 20: a character that is not printable"},
      {R"([{"ok": true}])", "at byte 1: the reply is not a JSON object"},
      {R"({"ok": true} {})", "at byte 14: more follows the object"},
      {R"({"error": "x"})", "the object has no \"ok\" member that is true or false"},
      {R"({"ok": 1})", "at byte 9: \"ok\" is neither true nor false"},
      {R"({"ok": true, "ok": false})", "at byte 25: a second \"ok\" member"},
      {R"({"ok": false, "gauge": 7})", "at byte 25: \"gauge\" is not a string"},
      {R"({"ok": true, "e": "a\q"})", "at byte 22: an unknown escape in a string"},
      {R"({"ok": true, "e": "open)", "at byte 24: a string runs to the end of the line"},
      {R"({"ok": true, "n": 01})", "at byte 20: ',' expected"},
      {R"({"ok": tru})", "at byte 8: a value expected"},
      {too_deep, "nested too deeply"},
  };
  for (const Case& c : cases) {
    const auto reply = host::check_json_reply(c.text);
    ASSERT_FALSE(reply) << c.text;
    // Comparing the end of the message lets the nesting case leave out its byte position.
    EXPECT_TRUE(reply.error().ends_with(c.problem)) << c.text << ": " << reply.error();
  }
}

// A table of one kind, a reply of at most 16 bytes after its number.
constexpr host::ChannelKind small_reply{.code = 15, .name = "REPLY", .most_bytes = host::frame_number_size + 16};
// The reader is handed this array, and the test below expects a frame's kind to point at its
// entry, not at small_reply.
constexpr host::ChannelKind replies_only[] = {small_reply};

TEST(Frames, ComeWholeAndInPiecesAsTheyArrive) {
  host::FrameReader reader(replies_only);
  // The second frame has an empty payload and a number above 32 bits, so a number cut short on the
  // way would show.
  const std::string bytes =
      host::frame_bytes(small_reply, 7, "{\"ok\": true}") + host::frame_bytes(small_reply, uint64_t{1} << 40, "");
  // Ten bytes end inside the first frame: its number and the 12 characters of its payload alone
  // take more.
  reader.take(std::string_view(bytes).substr(0, 10));
  auto frame = reader.next();
  // There are two layers to test: the outer one fails on a malformed frame, the inner one is empty
  // while more bytes are needed.
  ASSERT_TRUE(frame);
  EXPECT_FALSE(*frame) << "half a frame is no frame yet";
  reader.take(std::string_view(bytes).substr(10));
  frame = reader.next();
  ASSERT_TRUE(frame && *frame);
  EXPECT_EQ((*frame)->kind, &replies_only[0]);
  EXPECT_EQ((*frame)->number, 7u);
  EXPECT_EQ((*frame)->payload, "{\"ok\": true}");
  // Both frames are complete after the second take, so this one must come out without feeding the
  // reader again.
  frame = reader.next();
  ASSERT_TRUE(frame && *frame);
  EXPECT_EQ((*frame)->number, uint64_t{1} << 40);
  EXPECT_EQ((*frame)->payload, "");
  EXPECT_FALSE(reader.holds_bytes());
}

TEST(Frames, WhatIsNoFrameIsRefusedBeforeItsBytesAreKept) {
  struct Case {
    std::string text;
    std::string_view problem;
  };
  // In the line of text the first byte, R, is read as the kind, and R is 82 in ASCII. Kind 11 is
  // absent from the reader's table, which lists 15. The third case sends a header alone,
  // announcing 8 + 17 = 25 bytes against a limit of 8 + 16 = 24, so the refusal cannot depend on
  // the payload arriving. The last has seven bytes, one short of a frame number.
  const Case cases[] = {
      // A line of text, as module code writing into every descriptor might send.
      {"REPLY 1 12\n{\"ok\": true}\n", "a frame of an unknown kind, 82"},
      {host::channel_header(11, 2) + "ab", "a frame of an unknown kind, 11"},
      {host::channel_header(15, host::frame_number_size + 17), "a REPLY frame of 25 bytes, more than the 24 it may carry"},
      {host::channel_message(15, "1234567"), "a REPLY frame without its number"},
  };
  for (const Case& c : cases) {
    // A new reader for each case, so that no bytes or error carry over from the one before.
    host::FrameReader reader(replies_only);
    reader.take(c.text);
    const auto frame = reader.next();
    ASSERT_FALSE(frame) << c.text;
    EXPECT_EQ(frame.error(), c.problem);
  }
}

// Builds an input whose content was read successfully; the problem cases are written out where
// they are used.
host::SentInput handed(uint32_t identity, const std::string& path, std::string_view bytes) {
  return {.identity = identity, .path = path, .content = host::FileBytes(bytes.begin(), bytes.end())};
}

TEST(WorkerFiles, ReadsTakeWhatWasHandedInOrderWithItsIdentity) {
  host::WorkerFiles files;
  // Kept rather than handed: this file must still be readable after end_line().
  files.keep(handed(0, "font.ttf", "font"));
  // A reset hands one file twice when two gauges came from it.
  files.hand(handed(4, "dist/velnor.gau", "first"));
  files.hand(handed(5, "dist/velnor.gau", "second"));
  // A file that could not be read is handed over as its problem. Reading it repeats that error,
  // ENOENT, while a path nobody handed gives EACCES.
  files.hand({.identity = 6, .path = "gone.gau",
              .content = std::unexpected(host::ReadProblem{.kind = host::ReadProblem::Kind::system, .error_number = ENOENT})});
  const auto text = [](const auto& read) { return std::string(read->begin(), read->end()); };
  EXPECT_EQ(text(files.read("dist/velnor.gau", 100)), "first");
  // The identity asked for by path follows the latest read, so it is checked between the two
  // reads: 4 after the first, 5 after the second.
  EXPECT_EQ(files.identity("dist/velnor.gau"), 4u);
  EXPECT_EQ(text(files.read("dist/velnor.gau", 100)), "second");
  EXPECT_EQ(files.identity("dist/velnor.gau"), 5u);
  EXPECT_EQ(files.read("gone.gau", 100).error().error_number, ENOENT);
  // The content is four bytes long and the limit is three.
  EXPECT_EQ(files.read("font.ttf", 3).error().kind, host::ReadProblem::Kind::too_large);
  EXPECT_EQ(files.read("elsewhere.png", 100).error().error_number, EACCES) << "nothing handed: not opened";
  // No identity is expected for this file although 0 was passed with it: it was kept, not handed.
  EXPECT_EQ(files.identity("font.ttf"), std::nullopt);

  ASSERT_TRUE(files.write("out.png", std::vector<uint8_t>{1, 2}));
  // Ends the line: gives back what was written during it and drops the handed files, as the reads
  // below show.
  const auto written = files.end_line();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].path, "out.png");
  EXPECT_EQ(files.read("dist/velnor.gau", 100).error().error_number, EACCES) << "a line's files go with it";
  EXPECT_EQ(text(files.read("font.ttf", 100)), "font") << "kept files stay";
}

TEST(WorkerFiles, CrossAsPayloadsAndBack) {
  const host::SentInput problem{.identity = 9, .path = "big.gau",
                                  .content = std::unexpected(host::ReadProblem{.kind = host::ReadProblem::Kind::too_large,
                                                                               .limit = 0x4000000})};
  // Awkward inputs on purpose: a path with a space and a byte that is not UTF-8, content with a
  // NUL inside, a file of no bytes that must not turn into a problem, and a problem in place of
  // content. The length 3 is spelled out because a view made from the plain literal would end at
  // the NUL.
  for (const host::SentInput& input : {handed(3, "a b/\xFF.gau", std::string_view("M\0Z", 3)), handed(0, "e", ""), problem}) {
    // The identity travels beside the payload, so it is passed in again here.
    const auto back = host::input_from_payload(input.identity, host::input_payload(input));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->identity, input.identity);
    EXPECT_EQ(back->path, input.path);
    EXPECT_EQ(back->content.has_value(), input.content.has_value());
    if (input.content) {
      EXPECT_EQ(*back->content, *input.content);
    } else {
      EXPECT_EQ(back->content.error().text(), input.content.error().text());
    }
  }
  const auto output = host::output_from_payload(host::output_payload({"p\xFF.png", {0, 1, 0}}));
  ASSERT_TRUE(output);
  EXPECT_EQ(output->path, "p\xFF.png");
  EXPECT_EQ(output->bytes, (host::FileBytes{0, 1, 0}));
  EXPECT_FALSE(host::input_from_payload(1, "no separator"));
  // The length 7 takes in the NUL and the five bytes after it; without it the view would hold just
  // the p.
  EXPECT_FALSE(host::input_from_payload(1, std::string_view("p\0Xjunk", 7)));
}

}  // namespace

namespace {

using host::StepEvent;

TEST(WorkerState, WhatAWorkerSendsComesBackAsSent) {
  // The value -1.5e-300 would become zero if it passed through a float, and the last token has all
  // 32 bits set.
  const host::VariableValues variables{{0x56, 90.0}, {0x47, -1.5e-300}, {0xFFFFFFFF, 0.0}};
  EXPECT_EQ(host::variables_from_payload(host::variables_payload(variables)).value(), variables);
  // Two events share step 2, which is allowed, and the last one carries the lowest 32-bit value.
  const std::vector<StepEvent> events{{0, {0x10000, 0}}, {2, {0x1011C, -7}}, {2, {0xFFFFFFFF, INT32_MIN}}};
  // The 2 is the highest step the line has, so events in step 2 itself still pass.
  EXPECT_EQ(host::events_from_payload(host::events_payload(events), 2).value(), events);
  // Neighbouring flags differ and the numbers are distinct, so fields written and read in
  // different orders are likely to show. The halves of picture_inputs differ too, which exposes a
  // lost or swapped half.
  host::GaugeState state{.refusal = host::Refusal{"velnor: stopped", "velnor"}, .loaded = true, .faulted = true,
                         .shape = {.width = 345, .height = 100, .has_sprite = true, .has_text = false,
                                   .has_icon = true, .has_slider = false},
                         .tokens = {0x47, 0x56},
                         .areas = {{.box = {3, 0, 20, 35}, .cursor = 5, .event_mask = 0x20000000, .callback = true}},
                         .mouse_result = -1,
                         .picture_inputs = 0xFEDCBA9876543210,
                         .declared = "velnor",
                         .unreported_problem = "later"};
  const auto back = host::state_from_payload(host::state_payload(state));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->refusal->message, "velnor: stopped");
  EXPECT_EQ(back->refusal->gauge, "velnor");
  EXPECT_EQ((std::tuple{back->loaded, back->faulted, back->shape.width, back->shape.height, back->shape.has_icon}),
            (std::tuple{true, true, 345, 100, true}));
  EXPECT_EQ(back->tokens, state.tokens);
  // Asserted, not just expected, because the next check indexes the first area.
  ASSERT_EQ(back->areas.size(), 1u);
  EXPECT_EQ((std::tuple{back->areas[0].box.width, back->areas[0].cursor, back->areas[0].callback}),
            (std::tuple{20, 5, true}));
  EXPECT_EQ(back->mouse_result, -1);
  EXPECT_EQ(back->picture_inputs, 0xFEDCBA9876543210);
  EXPECT_EQ(back->declared, "velnor");
  EXPECT_EQ(back->unreported_problem, "later");
  // Two pixels of three bytes each make the six bytes; the size must match them, as the refusals
  // in the next test show.
  const host::Picture picture{.width = 2, .height = 1, .rgb = {1, 2, 3, 4, 5, 6}};
  EXPECT_EQ(host::picture_from_payload(host::picture_payload(picture)).value().rgb, picture.rgb);
}

// The value's four bytes in the machine's own order, used below to forge the counts and lengths
// inside payloads.
std::string word(uint32_t value) { return std::string(reinterpret_cast<const char*>(&value), sizeof value); }

// The payload with its first byte replaced (appended, not `"\x02" + ...`, which GCC
// 12 misreads as an overlapping copy).
std::string first_byte(char byte, const std::string& rest, const std::string& payload) {
  // The result is the new byte, then rest, then the payload from its second byte on, so a nonempty
  // rest also makes it longer.
  std::string changed(1, byte);
  changed += rest;
  changed += payload.substr(1);
  return changed;
}

TEST(WorkerState, AMalformedPayloadIsRefused) {
  const std::string one_event = host::events_payload({{1, {0x10000, 0}}});
  const std::string backwards = host::events_payload({{2, {0x10000, 0}}, {1, {0x10000, 0}}});
  // A default state has no refusal, so its first byte is a flag of 0, which two of the cases below
  // overwrite.
  const std::string state = host::state_payload({});
  struct Case {
    std::string_view what;
    bool refused;
  };
  // Each refusal is worked out while the table is built. The count of 2 stands before the bytes of
  // a single event, and the variables promise one entry but bring three bytes. Setting the first
  // flag to 1 announces a refusal, and the two zero words make its message and gauge empty. The 2
  // by 1 picture needs six bytes and has three.
  const Case cases[] = {
      {"an event in a step the line has not", !host::events_from_payload(one_event, 0)},
      {"events going back a step", !host::events_from_payload(backwards, 2)},
      {"more events than a line may send", !host::events_from_payload(word(host::most_events_per_line + 1), 0)},
      {"a count the bytes do not hold", !host::events_from_payload(word(2) + one_event.substr(4), 1)},
      {"bytes after the events", !host::events_from_payload(one_event + "x", 1)},
      {"variables cut short", !host::variables_from_payload(word(1) + "abc")},
      {"a state cut short", !host::state_from_payload(state.substr(0, state.size() - 1))},
      {"a state with more after it", !host::state_from_payload(state + "x")},
      {"a flag that is neither 0 nor 1", !host::state_from_payload(first_byte('\x02', "", state))},
      {"a refusal without words", !host::state_from_payload(first_byte('\x01', word(0) + word(0), state))},
      {"a picture whose size is not its pixels'",
       !host::picture_from_payload(host::picture_payload({.width = 2, .height = 1, .rgb = {1, 2, 3}}))},
      {"a picture of no pixels", !host::picture_from_payload(host::picture_payload({.width = 0, .height = 0, .rgb = {}}))},
  };
  // The description is printed on failure, since the flag alone would not tell which payload was
  // accepted.
  for (const Case& c : cases) EXPECT_TRUE(c.refused) << c.what;
}

}  // namespace
