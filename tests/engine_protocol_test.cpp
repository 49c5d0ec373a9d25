// What the engine's supervisor takes from its worker, which it does not trust: a
// reply is one printable JSON object on a line with a boolean "ok", frames are
// checked before their bytes are kept; and the worker's files are the ones handed to
// it, in the order handed, each with the identity the supervisor gave it.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "frames.h"
#include "engine_files.h"
#include "json_check.h"
#include "json_writer.h"

namespace {

TEST(JsonReply, AWellFormedObjectGivesItsOutcomeAndGauge) {
  auto reply = host::check_json_reply(R"({"ok": false, "error": "velnor: caf\u00E9 \"x\"", "gauge": "velnor"})");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_FALSE(reply->ok);
  // The gauge comes back still in its JSON form, quotes included, not as the bare name.
  EXPECT_EQ(reply->gauge, host::json_quoted("velnor"));
  reply = host::check_json_reply(R"({"ok":true,"png":"iVBO","list":[1,-2.5e3,{"a":null}],"gauge_like":[]})");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_TRUE(reply->ok);
  // No "gauge" member gives an empty string, and a member whose name only begins that way does not
  // count.
  EXPECT_EQ(reply->gauge, "");
}

// Positions count from 1. Some name the offending byte: in 01 the number ends after the 0 at byte
// 19, so a comma is expected at byte 20. Others name the byte after a value that was read whole
// and then judged: the 1 given for "ok" is byte 8, and the message says 9.
TEST(JsonReply, AnythingElseIsRefusedSayingWhere) {
  struct Case {
    std::string_view text;
    std::string_view problem;
  };
  // One level more than allowed, even without counting the object around it. The brackets are
  // balanced, so depth is the only thing wrong.
  const std::string deep = std::string(host::deepest_json_nesting + 1, '[') + std::string(host::deepest_json_nesting + 1, ']');
  const std::string too_deep = R"({"ok": true, "x": )" + deep + "}";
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
    // Only the end is compared, so a message may start with a position that the case leaves out,
    // as the nesting case does.
    EXPECT_TRUE(reply.error().ends_with(c.problem)) << c.text << ": " << reply.error();
  }
}

// The callback is the reader's list of kinds: it returns the most bytes a kind may carry, or
// nothing for an unknown kind. Only REPLY is known here, with up to 16 bytes.
host::FrameReader reader_of_replies() {
  return host::FrameReader([](std::string_view kind) -> std::optional<uint64_t> {
    if (kind == "REPLY") return 16;
    return std::nullopt;
  });
}

TEST(Frames, ComeWholeAndInPiecesAsTheyArrive) {
  host::FrameReader reader = reader_of_replies();
  const std::string bytes = host::frame_bytes("REPLY", 7, "{\"ok\": true}") + host::frame_bytes("REPLY", 8, "");
  // Ten bytes stop within the first frame's header, before its line end, so not even the length
  // can be relied on yet.
  reader.take(std::string_view(bytes).substr(0, 10));
  // The result has two layers: an error when the bytes are no frame, an empty optional when more
  // bytes are needed, and otherwise the frame.
  auto frame = reader.next();
  ASSERT_TRUE(frame);
  EXPECT_FALSE(*frame) << "half a frame is no frame yet";
  reader.take(std::string_view(bytes).substr(10));
  frame = reader.next();
  ASSERT_TRUE(frame && *frame);
  EXPECT_EQ((*frame)->kind, "REPLY");
  EXPECT_EQ((*frame)->number, 7u);
  EXPECT_EQ((*frame)->payload, "{\"ok\": true}");
  // No bytes were added since the last call: the second frame arrived in the same piece and had to
  // be kept. Its empty payload is still a frame.
  frame = reader.next();
  ASSERT_TRUE(frame && *frame);
  EXPECT_EQ((*frame)->number, 8u);
  EXPECT_EQ((*frame)->payload, "");
  // Nothing may be left over once both frames have been taken out.
  EXPECT_FALSE(reader.holds_bytes());
}

// The refusal needs no payload: the 17-byte REPLY is rejected from its header alone. The 100 x's
// have no line end, so the reader must also give up on a header that grows too long rather than
// wait for more.
TEST(Frames, WhatIsNoFrameIsRefusedBeforeItsBytesAreKept) {
  struct Case {
    std::string text;
    std::string_view problem;
  };
  const Case cases[] = {
      {"hello world\n", "a frame header is not 'KIND NUMBER LENGTH'"},
      {"REPLY 1 -2\n", "a frame header is not 'KIND NUMBER LENGTH'"},
      {"reply 1 2\n{}", "a frame header is not 'KIND NUMBER LENGTH'"},
      {std::string(100, 'x'), "a frame header is not 'KIND NUMBER LENGTH'"},
      {"OUTPUT 1 2\nab", "a frame of an unknown kind, OUTPUT"},
      {"REPLY 1 17\n", "a REPLY frame of 17 bytes, more than the 16 it may carry"},
  };
  for (const Case& c : cases) {
    // A new reader for each case, so that refused bytes do not affect the next one.
    host::FrameReader reader = reader_of_replies();
    reader.take(c.text);
    const auto frame = reader.next();
    ASSERT_FALSE(frame) << c.text;
    EXPECT_EQ(frame.error(), c.problem);
  }
}

// Builds an input whose read succeeded; failed reads are written out in the tests that need them.
host::SentInput handed(uint32_t identity, const std::string& path, std::string_view bytes) {
  return {.identity = identity, .path = path, .content = host::FileBytes(bytes.begin(), bytes.end())};
}

TEST(WorkerFiles, ReadsTakeWhatWasHandedInOrderWithItsIdentity) {
  host::WorkerFiles files;
  // keep holds a file across lines, while hand gives it only until end_line.
  files.keep(handed(0, "font.ttf", "font"));
  // A reset hands one file twice when two gauges came from it.
  files.hand(handed(4, "dist/velnor.gau", "first"));
  files.hand(handed(5, "dist/velnor.gau", "second"));
  files.hand({.identity = 6, .path = "gone.gau",
              .content = std::unexpected(host::ReadProblem{.kind = host::ReadProblem::Kind::system, .error_number = ENOENT})});
  // Dereferences without a check, so it may be used only on reads that are expected to succeed.
  const auto text = [](const auto& read) { return std::string(read->begin(), read->end()); };
  EXPECT_EQ(text(files.read("dist/velnor.gau", 100)), "first");
  // Asked between the two reads because the path is the same: the identity follows the copy read
  // last.
  EXPECT_EQ(files.identity("dist/velnor.gau"), 4u);
  EXPECT_EQ(text(files.read("dist/velnor.gau", 100)), "second");
  EXPECT_EQ(files.identity("dist/velnor.gau"), 5u);
  EXPECT_EQ(files.read("gone.gau", 100).error().error_number, ENOENT);
  // The file has 4 bytes and the limit is 3. The limit belongs to the read, so a later read with a
  // higher one succeeds.
  EXPECT_EQ(files.read("font.ttf", 3).error().kind, host::ReadProblem::Kind::too_large);
  EXPECT_EQ(files.read("elsewhere.png", 100).error().error_number, EACCES) << "nothing handed: not opened";
  // The font was kept with identity 0, yet the answer is no identity rather than 0.
  EXPECT_EQ(files.identity("font.ttf"), std::nullopt);

  ASSERT_TRUE(files.write("out.png", std::vector<uint8_t>{1, 2}));
  // Ends the line: it returns what was written and drops the files handed for it.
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
  // The explicit length of 3 keeps the zero byte inside the content. The path has a space and a
  // byte that is not UTF-8, and the second input is empty, which must not turn into a failed read.
  for (const host::SentInput& input : {handed(3, "a b/\xFF.gau", std::string_view("M\0Z", 3)), handed(0, "e", ""), problem}) {
    // The identity is passed beside the payload on the way back.
    const auto back = host::input_from_payload(input.identity, host::input_payload(input));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->identity, input.identity);
    EXPECT_EQ(back->path, input.path);
    EXPECT_EQ(back->content.has_value(), input.content.has_value());
    if (input.content) {
      EXPECT_EQ(*back->content, *input.content);
    } else {
      // A problem is compared by its text, which is what a user would be shown.
      EXPECT_EQ(back->content.error().text(), input.content.error().text());
    }
  }
  const auto output = host::output_from_payload(host::output_payload({"p\xFF.png", {0, 1, 0}}));
  ASSERT_TRUE(output);
  EXPECT_EQ(output->path, "p\xFF.png");
  EXPECT_EQ(output->bytes, (host::FileBytes{0, 1, 0}));
  EXPECT_FALSE(host::input_from_payload(1, "no separator"));
  // All 7 bytes count, including the zero after the path. The separator is present, but what
  // follows it is refused.
  EXPECT_FALSE(host::input_from_payload(1, std::string_view("p\0Xjunk", 7)));
}

}  // namespace
