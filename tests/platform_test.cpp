// What the simulator's own platform asks of the modules: code any Pentium runs
// (read from binutils' disassembly of the built files), nothing imported but
// USER32!wsprintfA, and floating point that neither depends on nor changes the
// caller's x87 control word.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "every_gauge.h"
#include "fixtures/module_bytes.h"
#include "pe_image.h"
#include "test_support.h"

namespace {

// ---------------------------------------------------------------------------
// Instructions a Pentium lacks

// One instruction as objdump -d prints it: "10001005:\td9 7c 24 2a \tfnstcw 0x2a(%esp)".
struct Instruction {
  std::string address;
  std::vector<uint8_t> bytes;  // as far as the first line shows them
  std::string mnemonic;        // without lock/rep/segment prefixes
  std::string text;            // mnemonic and operands as printed
};

// Empty parts are kept, so "a  b" split at spaces gives "a", "" and "b", and a text without the
// separator comes back whole. The parts are views into the text, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t end = text.find(separator, start);
    // At the last part end is npos, and the huge count that results is cut by substr to what is
    // left.
    parts.push_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// Only spaces are removed, and a text of nothing else gives an empty view. The result points into
// the argument.
std::string_view trimmed(std::string_view text) {
  const size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

bool is_prefix_word(std::string_view word) {
  // Whole words are compared, so a mnemonic that merely begins like a prefix is not skipped.
  constexpr std::string_view prefixes[] = {"lock", "rep", "repz", "repnz", "repe", "repne", "data16", "addr16",
                                           "cs", "ds", "es", "ss", "fs", "gs", "bnd", "notrack"};
  for (std::string_view prefix : prefixes)
    if (word == prefix) return true;
  return false;
}

// An instruction line, or nothing for headers, labels and the continuation lines
// of long instructions.
std::optional<Instruction> parse_instruction(std::string_view line) {
  const std::vector<std::string_view> fields = split(line, '\t');
  // An instruction line has three fields between tabs: address, bytes and text. A continuation
  // line such as "1000103b:\t00 00" has only the first two.
  if (fields.size() < 3 || !trimmed(fields[0]).ends_with(':')) return std::nullopt;
  Instruction instruction;
  const std::string_view address = trimmed(fields[0]);
  instruction.address = "0x" + std::string(address.substr(0, address.size() - 1));
  // The trimmed field has one space between bytes. An empty or non-hex part would make stoul
  // throw.
  for (std::string_view byte : split(trimmed(fields[1]), ' '))
    instruction.bytes.push_back(static_cast<uint8_t>(std::stoul(std::string(byte), nullptr, 16)));
  instruction.text = trimmed(fields[2]);
  // The mnemonic is the first word that is not a prefix: "rep movsl %ds:(%esi),%es:(%edi)" gives
  // "movsl", while text keeps the whole line. With prefixes alone it stays empty.
  for (std::string_view word : split(instruction.text, ' '))
    if (!word.empty() && !is_prefix_word(word)) {
      instruction.mnemonic = word;
      break;
    }
  return instruction;
}

// Instructions that came after the Pentium, by mnemonic: each entry names a whole
// family (cmov covers cmovne, cmovael, ...).
struct LaterInstruction {
  std::string_view mnemonic_start;
  std::string_view since;
};
// Entries match as the start of a mnemonic, so none may begin an instruction the Pentium has.
// "fucomi" also catches fucomip, but leaves fucom and fucompp alone.
constexpr LaterInstruction later_instructions[] = {
    {"cmov", "Pentium Pro"},    {"fcmov", "Pentium Pro"},  {"fcomi", "Pentium Pro"},   {"fucomi", "Pentium Pro"},
    {"sysenter", "Pentium II"}, {"sysexit", "Pentium II"}, {"fxsave", "Pentium II"},   {"fxrstor", "Pentium II"},
    {"emms", "MMX"},            {"ldmxcsr", "SSE"},        {"stmxcsr", "SSE"},         {"prefetch", "SSE or 3DNow!"},
    {"sfence", "SSE"},          {"lfence", "SSE2"},        {"mfence", "SSE2"},         {"clflush", "SSE2"},
    {"movnti", "SSE2"},         {"fisttp", "SSE3"},        {"popcnt", "SSE4.2"},       {"crc32", "SSE4.2"},
    {"lzcnt", "ABM"},           {"tzcnt", "BMI1"},         {"movbe", "Atom"},          {"rdtscp", "K8 / Nehalem"},
    {"endbr", "CET"},
};

// Registers only later processors have.
struct LaterRegister {
  std::string_view name_start;
  std::string_view since;
};
// The percent sign keeps the names apart: "%mm" does not occur inside "%xmm0", so each register is
// reported under its own extension.
constexpr LaterRegister later_registers[] = {{"%mm", "MMX"}, {"%xmm", "SSE"}, {"%ymm", "AVX"}, {"%zmm", "AVX-512"}};

bool is_prefix_byte(uint8_t byte) {
  constexpr std::array<uint8_t, 11> prefixes = {0x66, 0x67, 0xF2, 0xF3, 0x2E, 0x3E, 0x26, 0x36, 0x64, 0x65, 0xF0};
  return std::ranges::find(prefixes, byte) != prefixes.end();
}

// Why a Pentium (P5, no MMX) cannot run the instruction, or nothing when it can.
std::optional<std::string> missing_on_pentium(const Instruction& instruction) {
  // The checks run from mnemonic to registers to bytes, and the first match gives the reason.
  // ldmxcsr is named by its mnemonic, while movsd and movq are not in the table and are caught
  // only by the registers they use.
  if (instruction.mnemonic == "(bad)") return "not an instruction at all";
  for (const LaterInstruction& later : later_instructions)
    if (instruction.mnemonic.starts_with(later.mnemonic_start)) return std::string(later.since);
  for (const LaterRegister& later : later_registers)
    if (instruction.text.find(later.name_start) != std::string::npos) return std::string(later.since) + " register";
  // The multi-byte NOP, 0F 1F, whatever objdump calls it.
  auto opcode = std::ranges::find_if_not(instruction.bytes, is_prefix_byte);
  // Prefix bytes have been skipped, so 66 0F 1F and plain 0F 1F are treated alike. Both end checks
  // are needed before the bytes are read, because the list may stop after the prefixes or after
  // the first opcode byte.
  if (opcode != instruction.bytes.end() && *opcode == 0x0F && opcode + 1 != instruction.bytes.end() &&
      opcode[1] == 0x1F)
    return "long NOP, Pentium Pro";
  return std::nullopt;
}

TEST(PentiumInstructions, TheCheckTellsLaterInstructionsFromPentiumOnes) {
  const struct {
    const char* line;
    const char* missing;  // nullptr: a Pentium has it
  } cases[] = {
      {"10001005:\td9 7c 24 2a          \tfnstcw 0x2a(%esp)", nullptr},
      {"100010a3:\tdb 5c 24 10          \tfistpl 0x10(%esp)", nullptr},
      {"10001053:\tdd e0                \tfucom  %st(0)", nullptr},
      {"10001023:\tda e9                \tfucompp", nullptr},
      {"100010fc:\t8d 74 26 00          \tlea    0x0(%esi,%eiz,1),%esi", nullptr},
      {"10001010:\tf3 a5                \trep movsl %ds:(%esi),%es:(%edi)", nullptr},
      {"10001010:\t0f 44 c1             \tcmove  %ecx,%eax", "Pentium Pro"},
      {"10001010:\tda c1                \tfcmovb %st(1),%st", "Pentium Pro"},
      {"10001010:\tdf e9                \tfucomip %st(1),%st", "Pentium Pro"},
      {"10001010:\tdb f1                \tfcomi  %st(1),%st", "Pentium Pro"},
      {"10001010:\tdd 0c 24             \tfisttpll (%esp)", "SSE3"},
      {"10001010:\tf2 0f 10 44 24 04    \tmovsd  0x4(%esp),%xmm0", "SSE register"},
      {"10001010:\t0f 6f c1             \tmovq   %mm1,%mm0", "MMX register"},
      {"10001010:\t0f ae 14 24          \tldmxcsr (%esp)", "SSE"},
      {"10001010:\t66 0f 1f 44 00 00    \tnopw   0x0(%eax,%eax,1)", "long NOP, Pentium Pro"},
      {"10001010:\t0f 1f 00             \tnopl   (%eax)", "long NOP, Pentium Pro"},
      {"10001010:\tf3 0f 1e fb          \tendbr32", "CET"},
      {"10001010:\tff                   \t(bad)", "not an instruction at all"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const std::optional<Instruction> instruction = parse_instruction(c.line);
    ASSERT_TRUE(instruction.has_value());
    // The sample addresses are eight digits long, so the first eight characters of the line are
    // the address without its colon.
    EXPECT_EQ(instruction->address, "0x" + std::string(c.line, 8));
    const std::optional<std::string> missing = missing_on_pentium(*instruction);
    if (c.missing == nullptr) {
      EXPECT_EQ(missing, std::nullopt);
    } else {
      // An empty optional never equals a string, so an instruction that slipped through fails here
      // as well as one given the wrong reason.
      EXPECT_EQ(missing, c.missing);
    }
  }
  for (const char* not_an_instruction : {"", "dist/mizzel.gau:     file format pei-i386",
                                         "Disassembly of section .text:", "10001000 <.text>:", "1000103b:\t00 00"})
    EXPECT_EQ(parse_instruction(not_an_instruction), std::nullopt) << not_an_instruction;
}

// The linker ends .text with the lists of static constructors and destructors,
// each -1 then its entries then 0. They are data: the disassembly stops before
// them. A module has no constructors (its records are constinit), so the lists
// are empty and only zero padding follows.
uint32_t end_of_code(const test_support::ModuleBytes& module, const std::string& file) {
  const host::Section text = module.section(".text").value();
  const auto begin = module.bytes.begin() + text.raw_offset;
  const auto end = begin + text.loaded_size();
  constexpr uint8_t empty_lists[] = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
  // find_end takes the last match, so the same bytes earlier in the section do not cut the code
  // short. It returns end when there is none.
  const auto lists = std::find_end(begin, end, std::begin(empty_lists), std::end(empty_lists));
  // The test for end comes first, because stepping over the lists from there would leave the
  // section. Anything but zeros after the lists means they are not the end of the section.
  if (lists == end || !std::all_of(lists + std::size(empty_lists), end, [](uint8_t byte) { return byte == 0; })) {
    ADD_FAILURE() << file << ": .text does not end with empty constructor and destructor lists";
    // After the failure is recorded, the end of the whole section is returned, so the caller can
    // still disassemble everything.
    return module.image().image_base() + text.virtual_address + text.loaded_size();
  }
  // objdump wants an address, not a file offset: image base, plus the section's address, plus the
  // distance into it. Lists 0x2C0 bytes into a section at 0x1000, with the image at 0x10000000,
  // give 0x100012C0.
  return module.image().image_base() + text.virtual_address + static_cast<uint32_t>(lists - begin);
}

std::vector<Instruction> disassembly(const std::string& path, uint32_t stop_address) {
  std::vector<Instruction> instructions;
  const std::string command =
      std::string(MINGW_OBJDUMP) + " -d --stop-address=" + host::hex(stop_address) + " '" + path + "'";
  // The pipe is closed on every way out. popen starts a shell and so succeeds even when objdump
  // itself cannot run; that shows up as a list with few or no instructions, which the caller's
  // minimum count catches.
  std::unique_ptr<FILE, decltype(&pclose)> output(popen(command.c_str(), "r"), &pclose);
  if (output == nullptr) {
    ADD_FAILURE() << "cannot run " << command;
    return instructions;
  }
  std::string line;
  // The character is kept as an int so that EOF stays distinct from a byte of value 0xFF.
  for (int c; (c = std::fgetc(output.get())) != EOF;) {
    if (c != '\n') {
      line += static_cast<char>(c);
      continue;
    }
    if (auto instruction = parse_instruction(line)) instructions.push_back(std::move(*instruction));
    line.clear();
  }
  return instructions;
}

TEST(PentiumInstructions, EveryModuleRunsOnAPentium) {
  for (std::string_view name : test_support::every_gauge) {
    const std::string file = std::string(name) + ".gau";
    const std::string path = test_support::dist_path(file);
    const std::vector<Instruction> instructions = disassembly(path, end_of_code(test_support::ModuleBytes(path), file));
    // Without this minimum, an empty disassembly would pass, since the loop below would have
    // nothing to object to.
    EXPECT_GT(instructions.size(), 100u) << file << ": too little code read to judge";
    // Failures are added without stopping, so one run lists every offending instruction in every
    // module.
    for (const Instruction& instruction : instructions)
      if (const std::optional<std::string> missing = missing_on_pentium(instruction))
        ADD_FAILURE() << file << " at " << instruction.address << ": " << instruction.text << " (" << *missing
                      << ")";
  }
}

// ---------------------------------------------------------------------------
// Imports

std::string lower_case(std::string text) {
  // tolower is undefined for negative values other than EOF, and a plain char may be negative,
  // hence the cast.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Each gauge imports exactly what its facts allow, and those may name nothing but
// USER32!wsprintfA, which every Windows has.
TEST(ModuleImports, NothingButWsprintfAFromUser32) {
  const std::vector<std::string> platform_has = {"user32.dll!wsprintfA"};
  for (std::string_view name : test_support::every_gauge) {
    const test_support::GaugeFacts* facts = test_support::facts_for(name);
    if (facts == nullptr) continue;
    const std::string file = facts->name + ".gau";
    const test_support::ModuleBytes module(test_support::dist_path(file));
    std::vector<std::string> imports;
    // Only the DLL name is lowered: Windows ignores case there, but function names must match
    // exactly.
    for (const host::Import& import : module.image().imports())
      imports.push_back(lower_case(import.dll) + "!" + import.function);
    EXPECT_TRUE(test_support::as_stated(*facts, ".imports", imports, facts->imports));
    // The stated facts are checked too, so widening them to fit a new import does not make this
    // test pass.
    for (const std::string& allowed : facts->imports)
      EXPECT_NE(std::ranges::find(platform_has, allowed), platform_has.end()) << file << " may import " << allowed;
  }
}

// ---------------------------------------------------------------------------
// The caller's control word

// The doubles nearest 1/3 with a 53-bit and with a 24-bit quotient.
constexpr uint64_t third_in_double = 0x3FD5555555555555;
// Rounding 1/3 to 24 bits goes up, turning the run of 5s into 555556 and leaving the low 29 bits
// zero. The two constants therefore differ in bits that a comparison with a tolerance could
// overlook.
constexpr uint64_t third_in_single_precision = 0x3FD5555560000000;

// memcpy is the defined way to read a double's bits, and comparing them allows no rounding slack.
uint64_t bits_of(double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// A failed open is recorded here and gives null, so callers must check the result before using it.
std::unique_ptr<host::GaugeRuntime> open_x87_gauge(uint16_t fpu_control) {
  auto panel = host::GaugeRuntime::open(X87_GAUGE_FIXTURE, {.fpu_control = fpu_control});
  if (!panel) {
    ADD_FAILURE() << panel.error();
    return nullptr;
  }
  (*panel)->start();
  // The pointer sits inside the result object and cannot be copied, so it has to be moved out
  // explicitly.
  return std::move(*panel);
}

// The unguarded division takes the caller's precision, so a test that passes under
// 24-bit precision proves the guard, not the caller's word, made the result.
TEST(ModuleFpuControl, OnlyTheGuardedDivisionIgnoresTheCallersPrecision) {
  // The two words differ only in the x87 precision field, bits 8 and 9: 0x027F selects 53-bit
  // results and 0x007F 24-bit ones.
  const struct {
    uint16_t fpu_control;
    uint64_t unguarded;
  } cases[] = {{0x027F, third_in_double}, {0x007F, third_in_single_precision}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "control word 0x" << std::hex << c.fpu_control);
    const std::unique_ptr<host::GaugeRuntime> panel = open_x87_gauge(c.fpu_control);
    ASSERT_NE(panel, nullptr);
    panel->frame();
    const std::optional<double> unguarded = panel->callback_result(*panel->element({0}));
    const std::optional<double> guarded = panel->callback_result(*panel->element({1}));
    ASSERT_TRUE(unguarded.has_value() && guarded.has_value());
    EXPECT_EQ(bits_of(*unguarded), c.unguarded);
    // The expected value is the same for both words. Under 0x007F it can only come out if the
    // division raised the precision itself.
    EXPECT_EQ(bits_of(*guarded), third_in_double);
    EXPECT_EQ(panel->problems(), std::vector<std::string>{});
  }
}

TEST(ModuleFpuControl, ACallbackThatChangesTheControlWordIsReported) {
  // Neither word equals the 0x037F the callback leaves behind, so both runs must see a change.
  for (uint16_t fpu_control : {uint16_t{0x027F}, uint16_t{0x007F}}) {
    const std::unique_ptr<host::GaugeRuntime> panel = open_x87_gauge(fpu_control);
    ASSERT_NE(panel, nullptr);
    ASSERT_EQ(panel->mouse_areas().size(), 1u);
    const auto callback = reinterpret_cast<uintptr_t>(panel->mouse_areas()[0].callback);
    EXPECT_EQ(panel->click(5, 5), std::nullopt) << "a breach stops the module";
    char expected[160];
    std::snprintf(expected, sizeof expected,
                  "the mouse callback of mouse area 0 at (0, 0) at x87_gauge.dll+0x%X returned with the x87 control word 0x037F where it was "
                  "called with 0x%04X",
                  static_cast<unsigned>(callback - panel->module().base()), fpu_control);
    EXPECT_EQ(panel->problems(), std::vector<std::string>{expected});
  }
}

}  // namespace
