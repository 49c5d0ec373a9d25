// Loading a module into this process: mapping at its own base or another, the
// relocated records, bound imports, the entry routine, and the host's stand-ins
// for the Windows functions a module may call.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "module.h"
#include "test_support.h"
#include "win32_stand_ins.h"

namespace {

using host::LoadedModule;

// Below 0x20000000, where AddressSanitizer's 32-bit shadow memory begins.
constexpr uint32_t other_base = 0x18000000;

// Turns a load error into a test failure that carries the host's message, then returns null. The
// failure is not fatal, so callers must check the pointer before they use it.
std::unique_ptr<LoadedModule> load(const std::string& path, host::LoadOptions options = {}) {
  auto module = LoadedModule::load(path, options);
  if (!module) {
    ADD_FAILURE() << module.error();
    return nullptr;
  }
  // Moves the owning pointer out of the result object; the caller's pointer then decides how long
  // the module stays loaded.
  return std::move(*module);
}

// What the host relies on in a loaded gauge module's records: every address they
// hold points into this copy of the image, whichever base it was mapped at.
void expect_records_in_place(const LoadedModule& module) {
  SCOPED_TRACE("module at " + host::hex(module.base()));
  const ModuleLinkage& linkage = module.linkage();
  EXPECT_TRUE(module.contains(&linkage));
  EXPECT_EQ(linkage.module_id, 0x13u);
  EXPECT_TRUE(module.is_code(reinterpret_cast<const void*>(linkage.load_routine)));
  EXPECT_TRUE(module.is_code(reinterpret_cast<const void*>(linkage.unload_routine)));
  EXPECT_EQ(module.import_table().import_id, 0x0Fu);
  EXPECT_EQ(module.import_table().services, nullptr) << "nobody has written services yet";

  const GaugeHeader* gauge = linkage.gauges[0];
  // The pointer comes from the module's own data, so it is checked against the image before its
  // fields are read. On failure only this helper returns.
  ASSERT_TRUE(module.contains(gauge));
  EXPECT_EQ(linkage.gauges[1], nullptr);
  // Checked before the comparison below reads the name, which would otherwise run through a bad
  // pointer.
  ASSERT_TRUE(module.contains_string(gauge->name));
  EXPECT_STREQ(gauge->name, "mizzel");
  EXPECT_TRUE(module.contains(gauge->elements));
  for (auto routine :
       {gauge->gauge_query, gauge->gauge_initialize, gauge->gauge_update, gauge->gauge_draw, gauge->gauge_kill}) {
    EXPECT_TRUE(module.is_code(reinterpret_cast<const void*>(routine)));
  }
  // These two need a loop of their own because a braced list in a range-for must have a single
  // element type, and their signatures differ from those of the five routines above.
  for (auto routine : {gauge->gauge_install, gauge->gauge_generate}) {
    EXPECT_TRUE(module.is_code(reinterpret_cast<const void*>(routine)));
  }
}

TEST(LoadModule, RecordsPointIntoTheImageAtEitherBase) {
  const std::string path = test_support::dist_path("mizzel.gau");
  auto preferred = load(path);
  // Both copies stay loaded together until the test ends, so an address that wrongly pointed into
  // the other copy would still be readable. Only the contains checks can tell the two apart.
  auto moved = load(path, {.base = other_base});
  ASSERT_TRUE(preferred && moved);
  EXPECT_EQ(moved->base(), other_base);
  EXPECT_NE(moved->base(), moved->image().image_base()) << "the relocations must be applied for this to prove them";
  EXPECT_EQ(preferred->size(), preferred->image().size_of_image());
  expect_records_in_place(*preferred);
  expect_records_in_place(*moved);
  // The moved copy's gauge record must not lie in the preferred copy, as it would if its address
  // had been left unrelocated.
  EXPECT_FALSE(preferred->contains(moved->linkage().gauges[0])) << "each copy points into itself";
}

TEST(LoadModule, ContainsAndIsCodeFollowTheImageAndItsSections) {
  auto module = load(test_support::dist_path("mizzel.gau"));
  ASSERT_TRUE(module);
  const auto* base = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(module->base()));
  const uint32_t size = module->size();
  EXPECT_TRUE(module->contains(base, size));
  // The last four bytes end exactly at the end of the image and count as inside. Starting one byte
  // later, at size - 3, the same length ends at size + 1 and is refused.
  EXPECT_TRUE(module->contains(base + size - 4, 4));
  EXPECT_FALSE(module->contains(base + size - 3, 4));
  EXPECT_FALSE(module->contains(base - 1, 1));
  EXPECT_FALSE(module->contains(base, size + 1));
  EXPECT_FALSE(module->is_code(base)) << "the headers are not code";
  EXPECT_FALSE(module->is_code(&module->linkage())) << "data is not code";
  // The first address past the image is refused as the start of a string, so the end is exclusive
  // here too.
  EXPECT_FALSE(module->contains_string(reinterpret_cast<const char*>(base + size)));
}

TEST(LoadModule, ResourcesAreTheMappedBytes) {
  auto module = load(test_support::dist_path("mizzel.gau"));
  ASSERT_TRUE(module);
  auto background = module->resource(host::resource_type_bitmap, 0x1000);
  ASSERT_TRUE(background);
  // The resource must be a view into the mapping, not a copy held elsewhere.
  EXPECT_TRUE(module->contains(background->data(), static_cast<uint32_t>(background->size())));
  // Fetches the same bytes a second way, through the parsed image and the resource's RVA. As many
  // bytes are asked for as the view holds, because std::equal below takes its length from the
  // first range alone.
  auto in_file = module->image().bytes_at(module->image().find_resource(host::resource_type_bitmap, 0x1000)->data_rva,
                                          static_cast<uint32_t>(background->size()));
  ASSERT_TRUE(in_file);
  EXPECT_TRUE(std::equal(background->begin(), background->end(), in_file->begin()));
  // Type and id must both match: first a type that exists with an id that does not, then an id
  // that exists under another type.
  EXPECT_FALSE(module->resource(host::resource_type_bitmap, 0x1234));
  EXPECT_FALSE(module->resource(host::resource_type_version, 0x1000));
}

TEST(LoadModule, RefusesABaseItCannotMapAt) {
  const std::string path = test_support::dist_path("mizzel.gau");
  // Has to stay loaded for the whole test, because it is what occupies other_base when the first
  // case tries to map there.
  auto first = load(path, {.base = other_base});
  ASSERT_TRUE(first);
  struct Case {
    uint32_t base;
    std::string error;
  };
  // The second base is 0x18001000, which leaves a remainder of 0x1000 when divided by 0x10000 (64
  // KiB). The error must name the alignment, not an address in use.
  const Case cases[] = {
      {other_base, path + ": cannot map the image at " + host::hex(other_base) + " (the address is in use)"},
      {other_base + 0x1000,
       path + ": cannot map the image at " + host::hex(other_base + 0x1000) + ": not a multiple of 64 KiB"},
  };
  for (const Case& c : cases) {
    // Calls the host directly, since the load helper above would report the expected error as a
    // test failure.
    auto second = LoadedModule::load(path, {.base = c.base});
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), c.error);
  }
}

// An unloaded module's place is kept for the same file loaded again (an emulator then
// keeps its translation of the code), but the image must be as fresh as a first load,
// and the place must still be free for any other module.
TEST(LoadModule, LoadsAgainAsFreshAndFreesThePlaceForOthers) {
  const std::string mizzel = test_support::dist_path("mizzel.gau");
  std::vector<uint8_t> fresh;
  {
    // The inner block ends this module's life before the next load, which needs the same base to
    // be free.
    auto first = load(mizzel, {.base = other_base});
    ASSERT_TRUE(first);
    auto* image = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(first->base()));
    // Saves the image as the first load left it. The copy can be compared byte for byte later only
    // because the second load uses the same base, so that relocated addresses come out equal.
    fresh.assign(image, image + first->size());
    // A module may write anything over its own pages (its read-only ones once it
    // has made them writable with a system call); stopped, it is not called at unload.
    ASSERT_EQ(mprotect(image, first->size(), PROT_READ | PROT_WRITE | PROT_EXEC), 0);
    // Overwrites the whole image, headers included, so any byte the next load failed to restore
    // would stand out as 0xCC.
    std::fill(image, image + first->size(), 0xCC);
    first->stop();
  }
  {
    auto again = load(mizzel, {.base = other_base});
    ASSERT_TRUE(again);
    const auto* image = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(again->base()));
    EXPECT_TRUE(std::equal(fresh.begin(), fresh.end(), image));
  }
  // A different file at the same base: by now the second copy of mizzel is unloaded as well, and
  // the place kept for it must give way.
  auto other = load(test_support::dist_path("velnor.gau"), {.base = other_base});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->base(), other_base);
}

// A library that imports both stand-ins and calls them the way a gauge does.
class StandInCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    module_ = load(STAND_IN_FIXTURE);
    // A fatal failure here keeps the test bodies from running with a null module_.
    ASSERT_TRUE(module_);
  }
  template <typename Function>
  Function exported(const char* name) const {
    // Function may also be a pointer to data, as for attach_count. The check cannot be an ASSERT,
    // which needs a function returning void, so a missing export fails the test and yields the
    // module's base address.
    auto found = module_->image().find_export(name);
    EXPECT_TRUE(found) << name;
    return reinterpret_cast<Function>(module_->base() + (found ? found->rva : 0));
  }
  std::unique_ptr<LoadedModule> module_;
};

// SetUp has loaded the module once, and the counter lives in the module's own data. 0 would mean
// that the entry routine was skipped, 2 that it ran twice.
TEST_F(StandInCalls, EntryRoutineRanOnceForAttach) { EXPECT_EQ(*exported<const uint32_t*>("attach_count"), 1u); }

TEST_F(StandInCalls, ImportsAreBoundToTheStandIns) {
  for (const host::Import& import : module_->image().imports()) {
    SCOPED_TRACE(import.dll + "!" + import.function);
    uint32_t bound;
    // Copies the import's slot from the mapped image, where the loader has put the address that
    // module code calls through.
    std::memcpy(&bound, reinterpret_cast<const void*>(module_->base() + import.iat_rva), sizeof bound);
    EXPECT_EQ(bound, reinterpret_cast<uintptr_t>(host::stand_in(import.dll, import.function).value()));
  }
  // Without this count, an empty import list would pass the loop above unchecked.
  EXPECT_EQ(module_->image().imports().size(), 2u);
}

TEST_F(StandInCalls, ModuleCodeCallsThroughTheBoundImports) {
  auto cosine = exported<double(__attribute__((cdecl))*)(double)>("cosine");
  for (double angle : {0.0, 0.5, -2.0, 3.141592653589793}) EXPECT_EQ(cosine(angle), std::cos(angle)) << angle;

  auto format_number = exported<int(__attribute__((cdecl))*)(char*, int32_t)>("format_number");
  char buffer[host::wsprintf_limit];
  // The result counts the characters without the NUL: two brackets, five for the padded number,
  // two bars, two for ok and one for z make 12.
  EXPECT_EQ(format_number(buffer, 84), 12);
  EXPECT_STREQ(buffer, "[   84|ok|z]");
}

// The stand-in for USER32!wsprintfA, called directly with one argument per case.
struct FormatCase {
  const char* format;
  int32_t value;
  const char* expected;
};

// A width is a minimum, so 123456 is not cut to five places, and it includes the sign: -42 in %05d
// gives -0042. With h only the low 16 bits count: 65537 is 0x10001 and prints 1, while 0x8000
// prints as -32768. A minus flag overrides the zero flag, so %-05d pads with spaces on the right.
// The last case has no conversion and ignores its value.
const FormatCase number_cases[] = {
    {"%5d", 84, "   84"},
    {"%5d", 123456, "123456"},
    {"%1d", 7, "7"},
    {"%1d", 12, "12"},
    {"%d", -42, "-42"},
    {"%d", INT32_MIN, "-2147483648"},
    {"%i", INT32_MAX, "2147483647"},
    {"%ld", -1, "-1"},
    {"%hd", 65537, "1"},
    {"%hd", 0x8000, "-32768"},
    {"%u", -1, "4294967295"},
    {"%hu", -1, "65535"},
    {"%x", 255, "ff"},
    {"%X", 0xBEEF, "BEEF"},
    {"%#x", 255, "0xff"},
    {"%05d", -42, "-0042"},
    {"%04X", 10, "000A"},
    {"%-5d|", 3, "3    |"},
    {"%-05d|", 3, "3    |"},
    {"%.3d", 5, "005"},
    {"%c", 'A', "A"},
    {"%3c|", 'z', "  z|"},
    {"100%% %d", 1, "100% 1"},
    {"%d%%", 50, "50%"},
    {"no conversion", 0, "no conversion"},
};

TEST(WsprintfStandIn, FormatsNumbersAndCharactersAsWindowsDoes) {
  for (const FormatCase& c : number_cases) {
    SCOPED_TRACE(std::string(c.format) + " with " + std::to_string(c.value));
    char buffer[host::wsprintf_limit];
    // The return value is checked along with the text because callers may use it as the length;
    // the NUL is not counted.
    EXPECT_EQ(host::wsprintf_stand_in(buffer, c.format, c.value), static_cast<int>(std::strlen(c.expected)));
    EXPECT_STREQ(buffer, c.expected);
  }
}

TEST(WsprintfStandIn, FormatsStrings) {
  struct Case {
    const char* format;
    const char* text;
    const char* expected;
  };
  // A width pads but does not cut, while a precision cuts: %.2s keeps ab of abc. Empty text
  // returns 0 but still writes the NUL, unlike a refused call, which leaves the buffer as it was.
  const Case cases[] = {
      {"%s", "mizzel", "mizzel"},
      {"[%8s]", "abc", "[     abc]"},
      {"[%-8s]", "abc", "[abc     ]"},
      {"[%.2s]", "abc", "[ab]"},
      {"%s", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    char buffer[host::wsprintf_limit];
    EXPECT_EQ(host::wsprintf_stand_in(buffer, c.format, c.text), static_cast<int>(std::strlen(c.expected)));
    EXPECT_STREQ(buffer, c.expected);
  }
}

TEST(WsprintfStandIn, WritesAtMost1024CharactersWithTheNul) {
  const std::string long_text(2000, 'a');
  struct Case {
    const char* name;
    std::function<int(char*)> format;
  };
  // The output can grow too long in three ways: through the argument, through the padding of a
  // field, or through the format's own text. The limit must hold for each.
  const Case cases[] = {
      {"long string", [&](char* buffer) { return host::wsprintf_stand_in(buffer, "%s", long_text.c_str()); }},
      {"wide field", [](char* buffer) { return host::wsprintf_stand_in(buffer, "%5000d", 1); }},
      {"long literal", [&](char* buffer) { return host::wsprintf_stand_in(buffer, long_text.c_str()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Sixteen bytes more than the limit, filled with a marker, so that an overrun lands in owned
    // memory and shows. At most 1023 characters and the NUL at index 1023 may be written; index
    // 1024 must keep its marker.
    std::string buffer(host::wsprintf_limit + 16, '#');
    EXPECT_EQ(c.format(buffer.data()), 1023);
    EXPECT_EQ(buffer[1023], '\0');
    EXPECT_EQ(buffer[1024], '#') << "nothing written past the limit";
  }
}

// Addresses a module hands wsprintfA that it may not use: the stand-in refuses them
// without touching them (a fault there would be the host's), writes nothing and
// returns 0. Module code that calls it so is stopped by the gate with the refusal.
TEST(WsprintfStandIn, RefusesAddressesTheModuleMayNotUse) {
  auto* const unmapped = reinterpret_cast<char*>(uintptr_t{16});
  // Text that runs to the end of a readable page and on into an unreadable one.
  const long page = sysconf(_SC_PAGESIZE);
  // One mapping of two pages guarantees that the second follows the first directly, so text
  // running off the first page reaches the protected one.
  auto* pages = static_cast<char*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(pages, MAP_FAILED);
  ASSERT_EQ(mprotect(pages + page, page, PROT_NONE), 0);
  // Fills only the readable page and leaves no NUL in it, so nothing ends the text before the
  // boundary.
  std::memset(pages, 'a', page);
  // Four readable characters remain; reading the fifth would fault. A check of the first byte
  // alone would accept this address.
  const char* unterminated = pages + page - 4;
  struct Case {
    const char* name;
    std::function<int(char*)> format;
  };
  // The first two cases pass a bad destination of their own and ignore the buffer they are given.
  // The other three pass a usable buffer, and it is for them that the marker check below matters.
  const Case cases[] = {
      {"unwritable buffer", [&](char*) { return host::wsprintf_stand_in(unmapped, "%d", 1); }},
      {"read-only buffer", [&](char*) { return host::wsprintf_stand_in(const_cast<char*>("constant"), "%d", 1); }},
      {"unreadable format", [&](char* buffer) { return host::wsprintf_stand_in(buffer, unmapped); }},
      {"format running into an unreadable page", [&](char* buffer) { return host::wsprintf_stand_in(buffer, unterminated); }},
      {"unreadable text", [&](char* buffer) { return host::wsprintf_stand_in(buffer, "%s", unmapped); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string buffer(16, '#');
    EXPECT_EQ(c.format(buffer.data()), 0);
    // Compares all 16 markers, so not even a NUL or the start of the output may have been written
    // before the refusal.
    EXPECT_EQ(buffer, std::string(16, '#'));
  }
  munmap(pages, 2 * page);
}

TEST(StandIns, LookUpDllNamesWithoutRegardToCase) {
  struct Case {
    const char* dll;
    const char* function;
    bool provided;
  };
  // Only the DLL name ignores case; wsprintfa is refused because function names must match
  // exactly. The extension is part of the name and is not added, so plain msvcrt finds nothing.
  const Case cases[] = {
      {"msvcrt.dll", "cos", true},       {"MSVCRT.DLL", "cos", true},        {"USER32.dll", "wsprintfA", true},
      {"user32.dll", "wsprintfA", true}, {"USER32.dll", "wsprintfa", false}, {"USER32.dll", "wsprintfW", false},
      {"msvcrt.dll", "sin", false},      {"KERNEL32.dll", "Sleep", false},   {"msvcrt", "cos", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(host::stand_in(c.dll, c.function).has_value(), c.provided) << c.dll << "!" << c.function;
  }
  // Also checks which function is returned, since the loop above shows only that there is one.
  EXPECT_EQ(host::stand_in("msvcrt.dll", "cos"), reinterpret_cast<void*>(&host::cos_stand_in));
}

}  // namespace
