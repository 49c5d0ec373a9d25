// Records from a child to its parent: what a writer puts on a pipe the reader gives
// back whole, however the bytes arrive, and a stream that breaks the protocol is
// refused with what is wrong, once and for good.
#include "result_channel.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::string_literals;
using host::ChildRecord;
using host::RecordType;
using host::ResultReader;
using host::ResultWriter;
using Bytes = std::vector<uint8_t>;

// Copies by length and not up to a terminator, so a zero byte in the text is kept along with all
// that follows it.
Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// What the writer put on a pipe, read back whole. It writes beside the reading:
// long output fills the pipe.
Bytes through_pipe(const std::function<void(const ResultWriter&)>& write) {
  int ends[2];
  if (pipe(ends) != 0) {
    // ADD_FAILURE records the failure and goes on. The ASSERT macros return nothing, so they
    // cannot be used in a function that returns bytes; the caller carries on with an empty stream.
    ADD_FAILURE() << "cannot make a pipe";
    return {};
  }
  std::thread writer([&] {
    write(ResultWriter(ends[1]));
    // The loop below ends when read() returns 0, which happens only once the write end is closed.
    // Without this the reading would wait for ever and join() would never be reached.
    close(ends[1]);
  });
  Bytes stream;
  uint8_t buffer[1 << 16];
  // Each read gives whatever has arrived, up to 65536 bytes, with no regard for where a record
  // begins. The pieces are appended in order and the boundaries are left to ResultReader.
  for (ssize_t count; (count = read(ends[0], buffer, sizeof buffer)) > 0;) stream.insert(stream.end(), buffer, buffer + count);
  writer.join();
  close(ends[0]);
  return stream;
}

struct Reading {
  std::vector<ChildRecord> records;
  // Taken after finish(), so it also covers a stream that ended too early; empty when the stream
  // kept the protocol.
  std::optional<std::string> violation;
};

// What a reader makes of the stream given `piece` bytes at a time, to its end.
Reading read_in_pieces(std::span<const uint8_t> stream, size_t piece) {
  ResultReader reader;
  Reading reading;
  // A piece of 0 would never advance, so it is allowed only with an empty stream, where the loop
  // is not entered.
  for (size_t at = 0; at < stream.size(); at += piece) {
    // The last piece is cut to what is left: 7 bytes taken 3 at a time arrive as 3, 3 and 1. One
    // piece may complete several records or none, so next() is asked until it has nothing to give.
    reader.take(stream.subspan(at, std::min(piece, stream.size() - at)));
    while (auto record = reader.next()) reading.records.push_back(std::move(*record));
  }
  // An incomplete record is a fault only once no more bytes can come, so finish() has to precede
  // the question about a violation.
  reader.finish();
  reading.violation = reader.violation();
  return reading;
}

void expect_records(const std::vector<ChildRecord>& read, const std::vector<ChildRecord>& expected) {
  // The loop uses one index for both lists, so unequal sizes must stop here. ASSERT leaves this
  // function only; the calling test goes on.
  ASSERT_EQ(read.size(), expected.size());
  for (size_t i = 0; i < read.size(); ++i) {
    SCOPED_TRACE("record " + std::to_string(i));
    EXPECT_EQ(static_cast<int>(read[i].type), static_cast<int>(expected[i].type));
    EXPECT_EQ(read[i].path, expected[i].path);
    // Compared whole but not printed: output may be a megabyte.
    EXPECT_TRUE(read[i].bytes == expected[i].bytes) << read[i].bytes.size() << " bytes, " << expected[i].bytes.size()
                                                    << " expected";
    EXPECT_EQ(read[i].texts, expected[i].texts);
    EXPECT_EQ(read[i].exit_status, expected[i].exit_status);
  }
}

TEST(ResultChannel, EveryRecordTypeCrossesThePipeWholeOrByteByByte) {
  const uint32_t output_bound = host::most_record_bytes(RecordType::output);
  // Ten bytes more than one record may carry, so the writer has to split it: a full record and one
  // of 10 bytes are expected.
  std::string output(output_bound + 10, '\0');
  for (size_t i = 0; i < output.size(); ++i) output[i] = static_cast<char>(i % 251);
  // The s suffix keeps the literal's full length. Built from a plain literal, the path would end
  // at its zero byte and ".png" would never be sent.
  const std::string binary_path = "out/\x01\xFF name\0.png"s;
  const Bytes picture{0x89, 'P', 'N', 'G', 0x00, 0xFF};
  const std::vector<std::string> texts{"gauge_draw", "draws inside its box", "drew at (-3, 0)"};

  const Bytes stream = through_pipe([&](const ResultWriter& writer) {
    EXPECT_TRUE(writer.output(output));
    EXPECT_TRUE(writer.file("", {}));
    EXPECT_TRUE(writer.file(binary_path, picture));
    EXPECT_TRUE(writer.note("clicking at (3, 4)"));
    EXPECT_TRUE(writer.verdict(texts));
    // A verdict without texts is a valid record and comes back with none, although the malformed
    // cases below show 2 or 4 texts being refused.
    EXPECT_TRUE(writer.verdict({}));
    EXPECT_TRUE(writer.done(2));
  });
  const std::vector<ChildRecord> expected = {
      {.type = RecordType::output, .bytes = bytes_of(std::string_view(output).substr(0, output_bound))},
      {.type = RecordType::output, .bytes = bytes_of(std::string_view(output).substr(output_bound))},
      {.type = RecordType::file},
      {.type = RecordType::file, .path = binary_path, .bytes = picture},
      {.type = RecordType::note, .bytes = bytes_of("clicking at (3, 4)")},
      {.type = RecordType::verdict, .texts = texts},
      {.type = RecordType::verdict},
      {.type = RecordType::done, .exit_status = 2},
  };
  // The same captured bytes are read twice. One byte at a time puts a break at every place inside
  // every header and payload.
  for (const size_t piece : {stream.size(), size_t{1}}) {
    SCOPED_TRACE(std::to_string(piece) + " bytes at a time");
    const Reading reading = read_in_pieces(stream, piece);
    EXPECT_EQ(reading.violation, std::nullopt);
    expect_records(reading.records, expected);
  }
}

TEST(ResultChannel, WriterCutsNotesAndVerdictsToWhatTheReaderTakes) {
  const uint32_t note_bound = host::most_record_bytes(RecordType::note);
  const std::string note(note_bound + 100, 'n');
  // Each text alone is as long as a whole verdict record may be, so three of them with their
  // lengths cannot fit uncut.
  const std::vector<std::string> texts(3, std::string(host::most_record_bytes(RecordType::verdict), 'v'));
  const Bytes stream = through_pipe([&](const ResultWriter& writer) {
    writer.note(note);
    writer.verdict(texts);
  });

  const Reading reading = read_in_pieces(stream, stream.size());
  EXPECT_EQ(reading.violation, std::nullopt);
  ASSERT_EQ(reading.records.size(), 2u);
  // A long note is cut and its rest dropped, where long output is split into further records.
  EXPECT_TRUE(reading.records[0].bytes == bytes_of(std::string_view(note).substr(0, note_bound)));
  ASSERT_EQ(reading.records[1].texts.size(), 3u);
  for (const std::string& text : reading.records[1].texts) {
    // Where the writer cuts is left open. What must hold is that all three texts survive, none of
    // them emptied, each a beginning of the original.
    EXPECT_FALSE(text.empty());
    EXPECT_TRUE(texts[0].starts_with(text));
  }
}

// Streams made by hand: a type byte, the payload's length, the payload.
Bytes word(uint32_t value) {
  // Least significant byte first, whatever the machine's own order: 0x01020304 becomes 04 03 02
  // 01.
  return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
          static_cast<uint8_t>(value >> 24)};
}

Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The length is given apart from any payload, so a case can announce bytes that never come, as the
// cut stream does with 10 announced and 3 sent.
Bytes header(RecordType type, uint32_t length) { return joined({{static_cast<uint8_t>(type)}, word(length)}); }
Bytes record(RecordType type, const Bytes& payload) {
  return joined({header(type, static_cast<uint32_t>(payload.size())), payload});
}
// One text as a verdict carries it, its length first and no terminator: "a" becomes 01 00 00 00
// 61.
Bytes text(std::string_view value) { return joined({word(static_cast<uint32_t>(value.size())), bytes_of(value)}); }

struct MalformedCase {
  std::string what;
  Bytes stream;
  size_t records_before;  // whole records read before the fault
  std::string violation;
};

// A length over the kind's bound is refused from the header alone: those streams hold no payload
// and still are not reported as cut short. A length within the bound is judged by what the payload
// holds, so a done of 5 bytes and one of 3 fail with different words.
TEST(ResultChannel, MalformedStreamsAreRefusedWithWhatIsWrong) {
  const uint32_t note_bound = host::most_record_bytes(RecordType::note);
  const Bytes done = record(RecordType::done, word(0));
  const MalformedCase cases[] = {
      {"an unknown type", {7, 0, 0, 0, 0}, 0, "a record of unknown type 7"},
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
    // No stream in the table is empty, so neither piece size is 0. The records and the violation
    // must not depend on how the bytes were divided.
    for (const size_t piece : {c.stream.size(), size_t{1}}) {
      SCOPED_TRACE(c.what + ", " + std::to_string(piece) + " bytes at a time");
      const Reading reading = read_in_pieces(c.stream, piece);
      EXPECT_EQ(reading.records.size(), c.records_before);
      // An absent violation equals no text, so a stream accepted by mistake fails here too.
      EXPECT_EQ(reading.violation, c.violation);
    }
  }
}

TEST(ResultChannel, NothingIsReadAfterAViolation) {
  ResultReader reader;
  // The good note arrives in the same piece as the bad record. It is already with the reader when
  // the fault is found, and a reader that merely skipped the bad record would return it.
  reader.take(joined({{7, 0, 0, 0, 0}, record(RecordType::note, bytes_of("after"))}));
  EXPECT_FALSE(reader.next());
  reader.take(record(RecordType::note, bytes_of("later still")));
  EXPECT_FALSE(reader.next());
  reader.finish();
  // The first violation stands: neither the later bytes nor finish() may replace or clear it.
  EXPECT_EQ(reader.violation(), "a record of unknown type 7");
}

}  // namespace
