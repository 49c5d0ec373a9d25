// A confined child's files: it reads only what its parent handed it, by the path
// the command named, as often as it likes; each input is known by its place in
// the list; and what it writes reaches the parent as file records.
#include "handed_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "apng.h"

namespace {

using host::FileBytes;
using host::HandedFiles;
using host::ReadProblem;

// Each test gets a fresh temporary folder, a list of four inputs that carry either a descriptor or
// an error number, and a pipe. The tests build a ResultWriter over the pipe's write end and a
// HandedFiles over the list and that writer, then check reads, refusals, places in the list and
// writes. What is written comes back from the pipe's read end through a ResultReader. A test that
// closes a pipe end itself sets its slot to -1, so that TearDown does not close that number again.
const FileBytes module_bytes{'M', 'Z', 0x00, 0x90, 0xFF, 0x00, 'P', 'E'};
constexpr uint64_t big_size = 100;

// A folder of files opened as a parent opens them for its child, and a pipe to
// the parent for what the child writes.
class HandedFilesTest : public ::testing::Test {
 protected:
  // A failed ASSERT here skips the test body but not TearDown, which then finds the list still
  // empty and the pipe slots at -1.
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "handed_files_test.XXXXXX").string();
    // mkdtemp writes the name it chose over the X's in place, so the folder is known only from
    // pattern after the call.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    // The temporary stream closes at the end of the statement, so the bytes are on disk before
    // opened() is called.
    std::ofstream(folder_ / "module.gau", std::ios::binary)
        .write(reinterpret_cast<const char*>(module_bytes.data()), static_cast<std::streamsize>(module_bytes.size()));
    std::ofstream(folder_ / "big.gau") << std::string(big_size, 'b');
    std::filesystem::create_directory(folder_ / "gauges");
    ASSERT_EQ(pipe(to_parent_), 0);
    // The order counts: a place in this list is the identity a later test expects. The first path
    // differs from the name on disk, so a read that opened the path instead of using the
    // descriptor would fail.
    handed_ = {{.path = "dist/module.gau", .descriptor = opened("module.gau")},
               {.path = "missing.gau", .error_number = ENOENT},
               {.path = "gauges", .descriptor = opened("gauges")},
               {.path = "big.gau", .descriptor = opened("big.gau")}};
  }

  void TearDown() override {
    for (const host::HandedInput& input : handed_)
      if (input.descriptor >= 0) close(input.descriptor);
    for (const int end : to_parent_)
      if (end >= 0) close(end);
    std::filesystem::remove_all(folder_);
  }

  // EXPECT and not ASSERT, since ASSERT cannot be used in a function that returns a value. A
  // failed open returns its negative descriptor, which TearDown skips.
  int opened(const std::string& name) const {
    const int descriptor = host::open_to_read((folder_ / name).string());
    EXPECT_GE(descriptor, 0) << name;
    return descriptor;
  }

  std::filesystem::path folder_;
  int to_parent_[2] = {-1, -1};
  std::vector<host::HandedInput> handed_;
};

TEST_F(HandedFilesTest, AHandedFileReadsWholeEveryTime) {
  const host::ResultWriter results(to_parent_[1]);
  HandedFiles files(handed_, results);
  for (int time = 1; time <= 2; ++time) {
    SCOPED_TRACE("read " + std::to_string(time));
    const auto bytes = files.read("dist/module.gau", 1024);
    ASSERT_TRUE(bytes) << bytes.error().text();
    EXPECT_EQ(*bytes, module_bytes);
    // Whatever moved the descriptor's offset, the file is read from its start.
    lseek(handed_[0].descriptor, 0, SEEK_END);
  }
  // The limit is inclusive: 100 bytes are read under a limit of 100, while the next test is
  // refused the same file at 99.
  const auto at_limit = files.read("big.gau", big_size);
  ASSERT_TRUE(at_limit) << at_limit.error().text();
  EXPECT_EQ(at_limit->size(), big_size);
}

struct RefusedRead {
  std::string path;
  uint64_t most_bytes;
  ReadProblem::Kind kind;
  int error_number;  // for a system problem
  std::string text;
};

TEST_F(HandedFilesTest, WhatCannotBeReadSaysWhy) {
  const host::ResultWriter results(to_parent_[1]);
  HandedFiles files(handed_, results);
  // Paths match only as spelled: "./dist/module.gau" names a handed file by another spelling and
  // gets EACCES, as an unlisted path does. The size message gives the limit in hex, 0x63 being 99.
  const RefusedRead cases[] = {
      {"missing.gau", 1024, ReadProblem::Kind::system, ENOENT, "No such file or directory"},
      {"not/handed.gau", 1024, ReadProblem::Kind::system, EACCES, "Permission denied"},
      {"./dist/module.gau", 1024, ReadProblem::Kind::system, EACCES, "Permission denied"},
      {"gauges", 1024, ReadProblem::Kind::not_regular, 0, "not a regular file (a directory)"},
      {"big.gau", big_size - 1, ReadProblem::Kind::too_large, 0, "the file is larger than 0x63 bytes"},
  };
  for (const RefusedRead& c : cases) {
    SCOPED_TRACE(c.path);
    const auto bytes = files.read(c.path, c.most_bytes);
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().kind, c.kind);
    if (c.kind == ReadProblem::Kind::system) {
      EXPECT_EQ(bytes.error().error_number, c.error_number);
    }
    EXPECT_EQ(bytes.error().text(), c.text);
  }
}

TEST_F(HandedFilesTest, AnInputIsKnownByItsPlaceInTheList) {
  const host::ResultWriter results(to_parent_[1]);
  const HandedFiles files(handed_, results);
  // An input that could not be opened still holds its place, so missing.gau is 1 and the inputs
  // after it keep their numbers.
  const std::pair<std::string, std::optional<uint32_t>> cases[] = {
      {"dist/module.gau", 0}, {"missing.gau", 1}, {"gauges", 2}, {"big.gau", 3}, {"not/handed.gau", std::nullopt},
  };
  for (const auto& [path, identity] : cases) EXPECT_EQ(files.identity(path), identity) << path;
}

TEST_F(HandedFilesTest, WritesReachTheParentAsFileRecords) {
  const host::ResultWriter results(to_parent_[1]);
  HandedFiles files(handed_, results);
  // The parent takes pictures alone, and only those it asked for.
  const FileBytes picture = host::encode_png({.width = 2, .height = 1, .rgb = {1, 2, 3, 4, 5, 6}});
  const FileBytes dot = host::encode_png({.width = 1, .height = 1, .rgb = {0, 0, 0}});
  ASSERT_TRUE(files.write("out/panel.png", picture));
  ASSERT_TRUE(files.write("dot.png", dot));
  // The read loop below ends only when every write end is closed; with this one open it would wait
  // forever.
  close(to_parent_[1]);
  to_parent_[1] = -1;

  host::ResultReader reader({.files = {"out/panel.png", "dot.png"}});
  uint8_t buffer[4096];
  for (ssize_t count; (count = read(to_parent_[0], buffer, sizeof buffer)) > 0;)
    reader.take(std::span(buffer, static_cast<size_t>(count)));
  for (const auto& [path, bytes] : {std::pair{"out/panel.png", picture}, std::pair{"dot.png", dot}}) {
    const auto record = reader.next();
    ASSERT_TRUE(record) << path;
    EXPECT_EQ(record->type, host::RecordType::file);
    EXPECT_EQ(record->path, path);
    EXPECT_EQ(record->bytes, bytes);
  }
  // No third record and no violation after finish() mean that the two records used up the stream
  // exactly.
  EXPECT_FALSE(reader.next());
  reader.finish();
  EXPECT_EQ(reader.violation(), std::nullopt);
}

TEST_F(HandedFilesTest, AWriteWithTheParentGoneIsAnError) {
  // As in the host, a closed pipe is a failed write, not a signal.
  const auto before = std::signal(SIGPIPE, SIG_IGN);
  // With no read end left, the write below fails at once with EPIPE.
  close(to_parent_[0]);
  to_parent_[0] = -1;
  const host::ResultWriter results(to_parent_[1]);
  HandedFiles files(handed_, results);
  const auto written = files.write("out/panel.png", FileBytes{1, 2, 3});
  // Restored before the assertions, because a failed ASSERT returns and would leave SIGPIPE
  // ignored for later tests.
  std::signal(SIGPIPE, before);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "cannot write out/panel.png (the parent process is gone)");
}

}  // namespace
