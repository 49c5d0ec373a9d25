// Records from a child to its parent: what a writer puts on a pipe the reader gives
// back whole, however the bytes arrive; a stream that breaks the protocol, or
// carries what the command did not ask for, is refused with what is wrong, once and
// for good; and the child's text reaches the terminal printable.
#include "result_channel.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "apng.h"

namespace {

using namespace std::string_literals;
using host::ChildRecord;
using host::RecordType;
using host::ResultReader;
using host::ResultWriter;
using Bytes = std::vector<uint8_t>;

// Streams come from two sources: a real ResultWriter run through a pipe, and bytes put together by
// hand for what a writer would not send. Both go to a ResultReader in pieces of chosen sizes, and
// the tests compare the records taken and the violation, if one is found. Running the same stream
// whole and in small pieces shows that the result does not depend on where the bytes are cut. The
// last test feeds text to a PrintableStream in the same piecewise way.
Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// What the writer put on a pipe, read back whole. It writes beside the reading:
// long output fills the pipe.
Bytes through_pipe(const std::function<void(const ResultWriter&)>& write) {
  int ends[2];
  if (pipe(ends) != 0) {
    ADD_FAILURE() << "cannot make a pipe";
    return {};
  }
  // On one thread, a write larger than the pipe's capacity would block with nobody left to read.
  std::thread writer([&] {
    write(ResultWriter(ends[1]));
    // This close gives the loop below its end of stream; without it the last read would never
    // return.
    close(ends[1]);
  });
  Bytes stream;
  uint8_t buffer[1 << 16];
  for (ssize_t count; (count = read(ends[0], buffer, sizeof buffer)) > 0;) stream.insert(stream.end(), buffer, buffer + count);
  // The thread uses write and ends by reference, so it must finish before this function returns.
  // The read end stays open until then, so that the writer does not meet a closed pipe.
  writer.join();
  close(ends[0]);
  return stream;
}

// Both fields can be filled at once: the records taken before a violation are kept beside it.
struct Reading {
  std::vector<ChildRecord> records;
  std::optional<std::string> violation;
};

// What a reader that asked for `asked` makes of the stream given `piece` bytes at a
// time, to its end.
Reading read_in_pieces(std::span<const uint8_t> stream, size_t piece, const host::AskedOutputs& asked = {}) {
  ResultReader reader(asked);
  Reading reading;
  // The piece size must not be 0, or a stream with bytes in it would never advance. The last piece
  // is clipped: 10 bytes in pieces of 7 are taken as 7 and then 3.
  for (size_t at = 0; at < stream.size(); at += piece) {
    reader.take(stream.subspan(at, std::min(piece, stream.size() - at)));
    while (auto record = reader.next()) reading.records.push_back(std::move(*record));
  }
  // Only the end of the stream shows that a record was cut short, so violation() is read after
  // finish().
  reader.finish();
  reading.violation = reader.violation();
  return reading;
}

// The size check comes first and returns on failure, so the loop does not index past the shorter
// list. It leaves only this helper; the calling test goes on.
void expect_records(const std::vector<ChildRecord>& read, const std::vector<ChildRecord>& expected) {
  ASSERT_EQ(read.size(), expected.size());
  for (size_t i = 0; i < read.size(); ++i) {
    SCOPED_TRACE("record " + std::to_string(i));
    EXPECT_EQ(static_cast<int>(read[i].type), static_cast<int>(expected[i].type));
    EXPECT_EQ(read[i].path, expected[i].path);
    // Compared whole but not printed: output may be a megabyte.
    EXPECT_TRUE(read[i].bytes == expected[i].bytes) << read[i].bytes.size() << " bytes, " << expected[i].bytes.size()
                                                    << " expected";
    // These fields are compared for every type, so a record must also leave the fields it does not
    // use at their defaults.
    EXPECT_EQ(read[i].texts, expected[i].texts);
    EXPECT_EQ(read[i].exit_status, expected[i].exit_status);
    EXPECT_EQ(read[i].lines, expected[i].lines);
  }
}

TEST(ResultChannel, EveryRecordTypeCrossesThePipeWholeOrByteByByte) {
  const uint32_t output_bound = host::most_record_bytes(RecordType::output);
  // Ten bytes over the bound make the writer split the output into two records, one of exactly the
  // bound and one of 10 bytes.
  std::string output(output_bound + 10, '\0');
  // The values repeat every 251 bytes and include zeros, so bytes lost or shifted at the split, or
  // a stop at a NUL, would show.
  for (size_t i = 0; i < output.size(); ++i) output[i] = static_cast<char>(i % 251);
  // The s suffix keeps the NUL inside the name; a plain literal turned into a string would end
  // there.
  const std::string binary_path = "out/\x01\xFF name\0.png"s;
  const Bytes picture = host::encode_png({.width = 1, .height = 2, .rgb = {1, 2, 3, 4, 5, 6}});
  const Bytes dot = host::encode_png({.width = 1, .height = 1, .rgb = {0, 0, 0}});
  const std::vector<std::string> texts{"gauge_draw", "draws inside its box", "drew at (-3, 0)"};

  const Bytes stream = through_pipe([&](const ResultWriter& writer) {
    EXPECT_TRUE(writer.output(output));
    // An empty path is a path like another: it has to be asked for, as the list given to the
    // reader below does.
    EXPECT_TRUE(writer.file("", dot));
    EXPECT_TRUE(writer.file(binary_path, picture));
    EXPECT_TRUE(writer.note("clicking at (3, 4)"));
    EXPECT_TRUE(writer.verdict(texts));
    // A verdict carries three texts or none; this is the empty form, and it must come back with no
    // texts.
    EXPECT_TRUE(writer.verdict({}));
    EXPECT_TRUE(writer.warning("mouse area 0 reaches past the right edge"));
    EXPECT_TRUE(writer.script_end(12));
    EXPECT_TRUE(writer.done(2));
  });
  const std::vector<ChildRecord> expected = {
      {.type = RecordType::output, .bytes = bytes_of(std::string_view(output).substr(0, output_bound))},
      {.type = RecordType::output, .bytes = bytes_of(std::string_view(output).substr(output_bound))},
      {.type = RecordType::file, .bytes = dot},
      {.type = RecordType::file, .path = binary_path, .bytes = picture},
      {.type = RecordType::note, .bytes = bytes_of("clicking at (3, 4)")},
      {.type = RecordType::verdict, .texts = texts},
      {.type = RecordType::verdict},
      {.type = RecordType::warning, .bytes = bytes_of("mouse area 0 reaches past the right edge")},
      {.type = RecordType::script_end, .lines = 12},
      {.type = RecordType::done, .exit_status = 2},
  };
  // One byte at a time puts a cut at every position, inside type, length and payload alike.
  for (const size_t piece : {stream.size(), size_t{1}}) {
    SCOPED_TRACE(std::to_string(piece) + " bytes at a time");
    const Reading reading = read_in_pieces(stream, piece, {.files = {binary_path, ""}});
    EXPECT_EQ(reading.violation, std::nullopt);
    expect_records(reading.records, expected);
  }
}

TEST(ResultChannel, WriterCutsNotesAndVerdictsToWhatTheReaderTakes) {
  const uint32_t note_bound = host::most_record_bytes(RecordType::note);
  const std::string note(note_bound + 100, 'n');
  // Each text alone is as long as a whole verdict may be, so the three together are far over the
  // bound and must be cut.
  const std::vector<std::string> texts(3, std::string(host::most_record_bytes(RecordType::verdict), 'v'));
  const Bytes stream = through_pipe([&](const ResultWriter& writer) {
    writer.note(note);
    writer.verdict(texts);
  });

  // Nothing is asked for here, and notes and verdicts are taken all the same.
  const Reading reading = read_in_pieces(stream, stream.size());
  EXPECT_EQ(reading.violation, std::nullopt);
  ASSERT_EQ(reading.records.size(), 2u);
  EXPECT_TRUE(reading.records[0].bytes == bytes_of(std::string_view(note).substr(0, note_bound)));
  ASSERT_EQ(reading.records[1].texts.size(), 3u);
  // How the room is shared among the texts is left open: each must keep something, and what it
  // keeps must be the start of the original. Comparing with texts[0] is enough, as all three are
  // equal.
  for (const std::string& text : reading.records[1].texts) {
    EXPECT_FALSE(text.empty());
    EXPECT_TRUE(texts[0].starts_with(text));
  }
}

// Streams made by hand: a type byte, the payload's length, the payload.
Bytes word(uint32_t value) {
  // Lowest byte first: 300 is 0x12C and becomes 2C 01 00 00.
  return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
          static_cast<uint8_t>(value >> 24)};
}

Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Five bytes with no payload, so a test can announce a length that it does not send.
Bytes header(RecordType type, uint32_t length) { return joined({{static_cast<uint8_t>(type)}, word(length)}); }
Bytes record(RecordType type, const Bytes& payload) {
  return joined({header(type, static_cast<uint32_t>(payload.size())), payload});
}
// A text inside a payload has its own length before it: "a" becomes 1 0 0 0 and then the letter.
Bytes text(std::string_view value) { return joined({word(static_cast<uint32_t>(value.size())), bytes_of(value)}); }

struct MalformedCase {
  std::string what;
  Bytes stream;
  size_t records_before;  // whole records read before the fault
  std::string violation;
};

TEST(ResultChannel, MalformedStreamsAreRefusedWithWhatIsWrong) {
  const uint32_t note_bound = host::most_record_bytes(RecordType::note);
  const Bytes done = record(RecordType::done, word(0));
  // The first two streams are a type byte and a length of 0. An excessive length is refused from
  // the header alone, so those cases send no payload. A done of 5 bytes is over its bound, while
  // one of 3 is within it but has the wrong shape, hence the different messages. In the
  // overrunning file the path claims 10 bytes and 3 follow.
  const MalformedCase cases[] = {
      {"an unknown type", {8, 0, 0, 0, 0}, 0, "a record of unknown type 8"},
      {"type 0", {0, 0, 0, 0, 0}, 0, "a record of unknown type 0"},
      {"a note over its bound", header(RecordType::note, note_bound + 1), 0,
       "a record of " + std::to_string(note_bound + 1) + " bytes, more than its kind may carry"},
      {"a done of 5 bytes", header(RecordType::done, 5), 0, "a record of 5 bytes, more than its kind may carry"},
      {"a record after done", joined({done, record(RecordType::note, bytes_of("late"))}), 1,
       "a record after its exit status"},
      {"a second done", joined({done, done}), 1, "a record after its exit status"},
      {"a file whose path overruns it", record(RecordType::file, joined({word(10), bytes_of("abc")})), 0,
       "a malformed record of type 2"},
      {"a file too short for its path's length", record(RecordType::file, {1, 0}), 0, "a malformed record of type 2"},
      {"a verdict with 2 texts", record(RecordType::verdict, joined({text("a"), text("b")})), 0,
       "a malformed record of type 4"},
      {"a verdict with 4 texts", record(RecordType::verdict, joined({text("a"), text("b"), text("c"), text("d")})), 0,
       "a malformed record of type 4"},
      {"a verdict text that overruns it", record(RecordType::verdict, joined({word(100), bytes_of("abc")})), 0,
       "a malformed record of type 4"},
      {"a done of 3 bytes", record(RecordType::done, {0, 0, 0}), 0, "a malformed record of type 5"},
      {"a stream cut inside a record",
       joined({record(RecordType::note, bytes_of("ok")), header(RecordType::output, 10), bytes_of("abc")}), 1,
       "a record cut short"},
      {"a stream cut inside a header", {static_cast<uint8_t>(RecordType::output), 1, 0}, 0, "a record cut short"},
  };
  for (const MalformedCase& c : cases) {
    for (const size_t piece : {c.stream.size(), size_t{1}}) {
      SCOPED_TRACE(c.what + ", " + std::to_string(piece) + " bytes at a time");
      // A case with one record before its fault must still yield that record, whether the fault
      // arrives in the same piece or later.
      const Reading reading = read_in_pieces(c.stream, piece);
      EXPECT_EQ(reading.records.size(), c.records_before);
      EXPECT_EQ(reading.violation, c.violation);
    }
  }
}

TEST(ResultChannel, NothingIsReadAfterAViolation) {
  ResultReader reader;
  // The well-formed note arrives in the same piece as the bad header, so this shows that the
  // reader does not skip ahead to the next good record.
  reader.take(joined({{8, 0, 0, 0, 0}, record(RecordType::note, bytes_of("after"))}));
  EXPECT_FALSE(reader.next());
  reader.take(record(RecordType::note, bytes_of("later still")));
  EXPECT_FALSE(reader.next());
  // finish() must not replace the first violation with one about the bytes left unread.
  reader.finish();
  EXPECT_EQ(reader.violation(), "a record of unknown type 8");
}

// What the command asked for bounds what the reader takes: files it names (as often
// as it names them), each a picture of the shape the host writes, and standard
// output up to its bound in all; warnings up to theirs.
struct AskedCase {
  std::string what;
  host::AskedOutputs asked;
  Bytes stream;
  size_t records_taken;
  std::optional<std::string> violation;
};

// The path has a length before it but the picture has none: it runs to the end of the record.
Bytes file_record(std::string_view path, const Bytes& bytes) { return record(RecordType::file, joined({text(path), bytes})); }

TEST(ResultChannel, OnlyPicturesAskedForAndBoundedOutputAreTaken) {
  // Two by two pixels of three bytes each make the 12 bytes.
  const Bytes picture = host::encode_png({.width = 2, .height = 2, .rgb = Bytes(12, 0x80)});
  host::Animation animation(1, 10);
  ASSERT_TRUE(animation.add({.width = 1, .height = 1, .rgb = {0, 0, 0}}));
  ASSERT_TRUE(animation.add({.width = 1, .height = 1, .rgb = {9, 9, 9}}));
  // A PNG file starts with a signature of 8 bytes. The header chunk is 25 bytes: 4 of length, 4 of
  // type, 13 of data and 4 of checksum. The end chunk has no data and so takes 12. The cases below
  // cut and reassemble the picture at these borders.
  const Bytes signature(picture.begin(), picture.begin() + 8);
  const Bytes header_chunk(picture.begin() + 8, picture.begin() + 8 + 25);
  const Bytes end_chunk(picture.end() - 12, picture.end());
  Bytes bad_checksum = picture;
  // The offset passes the signature, the header chunk, and the length and type of the next chunk.
  // Flipping a bit of data leaves the chunk lengths right, so only the checksum can fail.
  bad_checksum[8 + 25 + 8] ^= 0x01;  // the first byte of the image data
  // The name is given as the message shows it, with control characters already escaped.
  const auto not_asked = [](std::string_view name) {
    return "a file record for " + std::string(name) + ", which its command does not ask for";
  };
  const auto no_picture = [](std::string_view problem) { return "a file record for a.png that is no picture: " + std::string(problem); };
  const host::AskedOutputs a_png{.files = {"a.png"}};
  const Bytes five_bytes = record(RecordType::output, bytes_of("12345"));
  const Bytes a_warning = record(RecordType::warning, bytes_of("mouse area 0 reaches past the right edge"));
  Bytes most_warnings, one_warning_more;
  for (size_t i = 0; i < host::most_warnings; ++i) most_warnings = joined({most_warnings, a_warning});
  one_warning_more = joined({most_warnings, a_warning});
  // Each entry in files allows one record, so a name listed twice may be sent twice and a name
  // listed once is refused the second time. Chunks are numbered from 0: header, image data, end.
  // Output is counted over all records: 5 and 5 reach the bound of 10 and are taken, and a third 5
  // would make 15. A bound of 0 has its own message, as output was not asked for at all.
  const AskedCase cases[] = {
      {"a picture asked for", a_png, file_record("a.png", picture), 1, std::nullopt},
      {"an animated picture asked for", a_png, file_record("a.png", animation.encode()), 1, std::nullopt},
      {"a picture asked for twice, sent twice", {.files = {"a.png", "a.png"}},
       joined({file_record("a.png", picture), file_record("a.png", picture)}), 2, std::nullopt},
      {"a file asked for by no command", {}, file_record("a.png", picture), 0, not_asked("a.png")},
      {"another file", a_png, file_record("b.png", picture), 0, not_asked("b.png")},
      {"a file whose name would drive the terminal", a_png, file_record("\x1B[2J\x07.png", picture), 0,
       not_asked("\\x1B[2J\\x07.png")},
      {"a picture asked for once, sent twice", a_png, joined({file_record("a.png", picture), file_record("a.png", picture)}),
       1, not_asked("a.png")},
      {"text", a_png, file_record("a.png", bytes_of("not a picture")), 0, no_picture("it does not start as a PNG file does")},
      {"nothing", a_png, file_record("a.png", {}), 0, no_picture("it does not start as a PNG file does")},
      {"a picture cut short", a_png, file_record("a.png", Bytes(picture.begin(), picture.end() - 1)), 0,
       no_picture("its chunk 2 runs past its end")},
      {"a picture without its end chunk", a_png, file_record("a.png", Bytes(picture.begin(), picture.end() - 12)), 0,
       no_picture("it has no end chunk")},
      {"a picture with bytes after its end", a_png, file_record("a.png", joined({picture, {0}})), 0,
       no_picture("bytes follow its end chunk")},
      {"a changed picture", a_png, file_record("a.png", bad_checksum), 0, no_picture("its chunk 1 fails its checksum")},
      {"an end chunk alone", a_png, file_record("a.png", joined({signature, end_chunk})), 0,
       no_picture("its header chunk is not its first")},
      {"a header without image data", a_png, file_record("a.png", joined({signature, header_chunk, end_chunk})), 0,
       no_picture("it has no image data")},
      {"a picture of no pixels", a_png, file_record("a.png", host::encode_png({})), 0, no_picture("it is 0 x 0 pixels")},
      {"standard output up to its bound", {.most_standard_output = 10}, joined({five_bytes, five_bytes}), 2, std::nullopt},
      {"standard output past its bound", {.most_standard_output = 10}, joined({five_bytes, five_bytes, five_bytes}), 2,
       "more than 10 bytes of standard output"},
      {"standard output where none is asked for", {.most_standard_output = 0}, five_bytes, 0,
       "standard output, which its command does not ask for"},
      {"warnings up to their bound", {}, most_warnings, host::most_warnings, std::nullopt},
      {"warnings past their bound", {}, one_warning_more, host::most_warnings,
       "more than " + std::to_string(host::most_warnings) + " warnings"},
  };
  for (const AskedCase& c : cases) {
    // Pieces of 7 do not line up with the records. An output record of five bytes is 10 bytes
    // long, so the first cut falls in its payload and the second, at 14, inside the next record's
    // header.
    for (const size_t piece : {c.stream.size(), size_t{7}}) {
      SCOPED_TRACE(c.what + ", " + std::to_string(piece) + " bytes at a time");
      const Reading reading = read_in_pieces(c.stream, piece, c.asked);
      EXPECT_EQ(reading.records.size(), c.records_taken);
      EXPECT_EQ(reading.violation, c.violation);
    }
  }
}

TEST(ResultChannel, EveryKindOfRecordHasItsBound) {
  for (const RecordType type : {RecordType::output, RecordType::file, RecordType::note, RecordType::verdict,
                                RecordType::done, RecordType::script_end, RecordType::warning}) {
    const uint32_t bound = host::most_record_bytes(type);
    SCOPED_TRACE("type " + std::to_string(static_cast<int>(type)));
    EXPECT_GT(bound, 0u);
    // Only the header is sent. The answer is the bound's message and not "a record cut short", so
    // the length is judged before a payload is awaited.
    const Reading reading = read_in_pieces(header(type, bound + 1), 1);
    EXPECT_EQ(reading.violation, "a record of " + std::to_string(bound + 1) + " bytes, more than its kind may carry");
  }
}

// A child's text as the terminal gets it, given in pieces: control characters
// (ESC, BEL, the 8-bit CSI) and bytes that are not UTF-8 escaped, lines kept, a
// character cut between pieces whole.
TEST(PrintableStream, ChildTextReachesTheTerminalEscaped) {
  // Of the control characters here only the newline passes; tab and carriage return are escaped.
  // The pair C2 9B is valid UTF-8 but encodes a control character, so both of its bytes are
  // escaped. Its literal is split because a hex escape would otherwise take in the digits 31.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"plain text\nand lines\n"}, "plain text\nand lines\n"},
      {{"\x1B]0;title\x07\x1B[2J"}, "\\x1B]0;title\\x07\\x1B[2J"},
      {{"\x1B", "[31mred\n"}, "\\x1B[31mred\n"},
      {{"\xC2\x9B" "31m"}, "\\xC2\\x9B31m"},
      {{"\r\t\b"}, "\\x0D\\x09\\x08"},
      {{"\xFF\xFE"}, "\\xFF\\xFE"},
      {{"caf\xC3", "\xA9 ok"}, "caf\xC3\xA9 ok"},
      {{"\xE2", "\x80", "\xA6\n"}, "\xE2\x80\xA6\n"},
      {{"\xF0\x9F\x98", "\x80"}, "\xF0\x9F\x98\x80"},
      {{"cut \xE2\x80"}, "cut \\xE2\\x80"},
      {{"\xE2\x80", "x"}, "\\xE2\\x80x"},
  };
  for (const auto& [pieces, shown] : cases) {
    SCOPED_TRACE(shown);
    // A new stream for each case, since it holds the bytes of an unfinished character from one
    // take() to the next.
    host::PrintableStream stream;
    std::string out;
    for (const std::string& piece : pieces) out += stream.take(piece);
    // Bytes still held at the end can no longer become a character, so finish() gives them out
    // escaped: "cut " followed by E2 80 ends as \xE2\x80.
    out += stream.finish();
    EXPECT_EQ(out, shown);
  }
}

}  // namespace
