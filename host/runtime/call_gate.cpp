#include "call_gate.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <time.h>
#include <ucontext.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "fpu_state.h"
#include "number_text.h"

// The host's own code, from the linker: an address in here is never module code.
extern "C" char __executable_start[];
extern "C" char etext[];

namespace host {
namespace {

constexpr uint32_t module_stack_size = 1 << 20;  // what Windows gives a thread by default
// Unmapped below the stack: deep enough that a frame of a few pages can't step over it.
constexpr uint32_t guard_size = 64 << 10;
// Room left below host frames that run on the module stack (a service calling back
// into module code) before the nested call's arguments.
constexpr uint32_t nested_call_margin = 1024;
constexpr uint32_t least_stack_for_a_call = 16 << 10;
constexpr size_t signal_stack_size = 64 << 10;
constexpr int max_nesting = 8;
// After a time limit expired in host code: how much more processor time before
// looking again.
constexpr std::chrono::milliseconds retry_stop{10};
// What module code can raise by itself: the gate catches each of them.
constexpr int trapped_faults[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP};
// The time limit counts processor time (user and system), not waiting: a good
// module is not cut short because the machine is busy.
constexpr int time_limit_timer = ITIMER_PROF;
constexpr int time_limit_signal = SIGPROF;
// What the landing receives for an expired time limit (faults land with their signal).
constexpr int stopped_by_timer = -1;

// The x87 control word's defined bits: exception masks, precision, rounding.
constexpr uint16_t x87_control_bits = 0x0F3F;
constexpr uint32_t x87_empty_tag = 3;
constexpr uint32_t direction_flag = 1u << 10;
constexpr uint32_t trap_flag = 1u << 8;

// What the callee-saved registers hold on entry; the callee must give back exactly
// these. Unusual values, unlike any address or count a callee would leave by chance.
constexpr uint32_t handed_registers[4] = {0xEB0000EB, 0xE51000E5, 0xED1000ED, 0xEB9000EB};
constexpr const char* register_names[4] = {"EBX", "ESI", "EDI", "EBP"};

// What gate_enter reads and writes; the offsets are spelled out in its assembly.
struct GateFrame {
  uint32_t target;
  uint32_t module_esp;  // where the first argument lies
  uint32_t handed[4];   // EBX, ESI, EDI, EBP
  uint32_t fpu_control;
  uint32_t mxcsr;
  uint32_t host_esp;
  uint32_t returned_esp;
  uint32_t returned[4];
  uint32_t eax;
  uint32_t edx;
  uint32_t returned_mxcsr;
  uint32_t fpu_environment[7];  // control word, status word, tag word, ...
  double st0;
  uint32_t returned_flags;  // EFLAGS
};
static_assert(offsetof(GateFrame, module_esp) == 4);
static_assert(offsetof(GateFrame, handed) == 8);
static_assert(offsetof(GateFrame, fpu_control) == 24);
static_assert(offsetof(GateFrame, mxcsr) == 28);
static_assert(offsetof(GateFrame, host_esp) == 32);
static_assert(offsetof(GateFrame, returned_esp) == 36);
static_assert(offsetof(GateFrame, returned) == 40);
static_assert(offsetof(GateFrame, eax) == 56);
static_assert(offsetof(GateFrame, edx) == 60);
static_assert(offsetof(GateFrame, returned_mxcsr) == 64);
static_assert(offsetof(GateFrame, fpu_environment) == 68);
static_assert(offsetof(GateFrame, st0) == 96);
static_assert(offsetof(GateFrame, returned_flags) == 104);

// One call in progress. Calls nest when module code calls a host service that
// calls module code again.
struct GateLevel {
  GateFrame frame;
  sigjmp_buf landing;
  bool in_host_code;  // a service or stand-in runs for this call's module code
  int fault_signal;
  int fault_code;  // si_code
  bool traced;     // the fault was a trap of the trap flag
  uint32_t fault_eip;
  uint32_t fault_address;
  // What a stand-in refused to do for this call's module code: the first refusal.
  std::string refused_function;
  std::string refusal_reason;
};

GateLevel levels[max_nesting];
volatile sig_atomic_t depth = 0;  // levels in use; the signal handlers read it

struct MappedStack {
  uint32_t low = 0;   // lowest usable address, just above the guard
  uint32_t high = 0;  // one past the highest
};
MappedStack module_stack;

// The mask in force while module code runs, and the host code it calls: every
// signal but the faults and the time limit. qemu-i386 loses the x87 register stack
// across a signal handler, so nothing that lets the module go on may land in its
// code. The outermost call sets it and gives the caller's mask back; nested calls
// find it in force.
sigset_t module_code_mask;
sigset_t caller_mask;

}  // namespace
}  // namespace host

// The innermost call's frame: gate_enter's return path finds it here whatever the
// callee left in the registers.
extern "C" {
host::GateFrame* gate_frame = nullptr;
// The host's own FS and GS (GS holds its thread-local storage): module code may load
// anything into them, so the gate's return path and its signal handlers load these
// back before any host code runs.
uint16_t gate_host_fs = 0;
uint16_t gate_host_gs = 0;
void gate_enter(host::GateFrame* frame);
void gate_enter_end();
void gate_signal_entry(int signal_number, siginfo_t* info, void* context);
void gate_on_signal(int signal_number, siginfo_t* info, void* context);
}

// void gate_enter(GateFrame* frame), cdecl. Keeps the host's callee-saved registers
// and ESP, loads the handed state, switches to the module stack, calls, records
// what came back and returns on the host's stack with the x87 unit reset, the
// direction flag clear and the host's segment registers: DS and ES as SS (always
// the flat data segment: a process cannot load another into SS and go on), FS and GS
// from what the host had.
// fnstenv masks every exception and fnclex drops a pending one before fstl reads
// ST(0), so nothing the callee left unmasked can fault in here.
asm(R"(
        .text
        .globl  gate_enter
        .type   gate_enter, @function
gate_enter:
        pushl   %ebp
        pushl   %ebx
        pushl   %esi
        pushl   %edi
        movl    20(%esp), %eax
        movl    %esp, 32(%eax)
        fninit
        fldcw   24(%eax)
        ldmxcsr 28(%eax)
        cld
        movl    8(%eax), %ebx
        movl    12(%eax), %esi
        movl    16(%eax), %edi
        movl    20(%eax), %ebp
        movl    4(%eax), %esp
        call    *(%eax)
        movw    %ss, %cx
        movw    %cx, %ds
        movl    gate_frame, %ecx
        movl    %esp, 36(%ecx)
        movl    %ebx, 40(%ecx)
        movl    %esi, 44(%ecx)
        movl    %edi, 48(%ecx)
        movl    %ebp, 52(%ecx)
        movl    %eax, 56(%ecx)
        movl    %edx, 60(%ecx)
        movl    32(%ecx), %esp
        call    gate_load_host_segments
        pushfl
        popl    104(%ecx)
        stmxcsr 64(%ecx)
        fnstenv 68(%ecx)
        fnclex
        fstl    96(%ecx)
        fninit
        cld
        popl    %edi
        popl    %esi
        popl    %ebx
        popl    %ebp
        ret
        .globl  gate_enter_end
gate_enter_end:
        .size   gate_enter, .-gate_enter

# DS and ES as SS, FS and GS the host's own. Changes EAX only.
        .globl  gate_load_host_segments
        .type   gate_load_host_segments, @function
gate_load_host_segments:
        movw    %ss, %ax
        movw    %ax, %ds
        movw    %ax, %es
        movw    gate_host_fs, %ax
        movw    %ax, %fs
        movw    gate_host_gs, %ax
        movw    %ax, %gs
        ret
        .size   gate_load_host_segments, .-gate_load_host_segments

# The handler of every signal the gate takes: the host's segment registers first
# (the kernel resets DS and ES for a handler, never FS and GS), then C++.
        .globl  gate_signal_entry
        .type   gate_signal_entry, @function
gate_signal_entry:
        call    gate_load_host_segments
        jmp     gate_on_signal
        .size   gate_signal_entry, .-gate_signal_entry
)");

namespace host {
namespace {

bool in_host_code(uint32_t address) {
  return address >= reinterpret_cast<uintptr_t>(__executable_start) && address < reinterpret_cast<uintptr_t>(etext);
}

void arm_timer(std::chrono::milliseconds delay) {
  itimerval timer{};
  timer.it_value.tv_sec = static_cast<time_t>(delay.count() / 1000);
  timer.it_value.tv_usec = static_cast<suseconds_t>(delay.count() % 1000 * 1000);
  setitimer(time_limit_timer, &timer, nullptr);
}

void disarm_timer() { arm_timer(std::chrono::milliseconds{0}); }

// Whether the signal interrupted module code: no host service runs for the innermost
// call and the instruction is not the host's. Module code may have jumped anywhere
// (to address 0, into its data), so anything outside the host's code counts as its.
bool module_code_interrupted(const GateLevel& level, uint32_t eip) { return !level.in_host_code && !in_host_code(eip); }

template <typename Function>
uint32_t address_of(Function* code) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(code));
}

// gate_enter holds nothing that a landing would leak: leaving it from anywhere is
// as safe as leaving module code.
bool in_gate_enter(uint32_t eip) { return eip >= address_of(&gate_enter) && eip < address_of(&gate_enter_end); }

void on_fault(int signal_number, siginfo_t* info, void* context) {
  const mcontext_t& interrupted = static_cast<ucontext_t*>(context)->uc_mcontext;
  const auto eip = static_cast<uint32_t>(interrupted.gregs[REG_EIP]);
  const bool traced = signal_number == SIGTRAP && (interrupted.gregs[REG_EFL] & trap_flag) != 0;
  if (depth > 0) {
    GateLevel& level = levels[depth - 1];
    // The trap flag traps after each instruction, so it may trap just after module
    // code returned or called the host, before any host code did anything: land.
    if (module_code_interrupted(level, eip) || (traced && !level.in_host_code)) {
      level.fault_signal = signal_number;
      level.fault_code = info->si_code;
      level.traced = traced;
      level.fault_eip = eip;
      level.fault_address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(info->si_addr));
      siglongjmp(level.landing, signal_number);
    }
  }
  // The host's own fault: end the process with it, so that the parent sees which.
  signal(signal_number, SIG_DFL);
  raise(signal_number);
}

void on_timer(void* context) {
  if (depth == 0) return;  // the call ended just before the timer fired
  const uint32_t eip = static_cast<uint32_t>(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_EIP]);
  GateLevel& level = levels[depth - 1];
  if (module_code_interrupted(level, eip) || (!level.in_host_code && in_gate_enter(eip)))
    siglongjmp(level.landing, stopped_by_timer);
  arm_timer(retry_stop);  // host code is running: never jump over it
}

}  // namespace
}  // namespace host

// Called by gate_signal_entry once the host's segment registers are back.
extern "C" void gate_on_signal(int signal_number, siginfo_t* info, void* context) {
  if (signal_number == host::time_limit_signal)
    host::on_timer(context);
  else
    host::on_fault(signal_number, info, context);
}

namespace host {
namespace {

// FS and GS as module code left them, while host code runs on its behalf.
struct ModuleSegments {
  uint16_t fs;
  uint16_t gs;
};

void load_host_segments() { asm volatile("call gate_load_host_segments" ::: "eax", "memory"); }

void load_module_segments(ModuleSegments segments) {
  asm volatile("movw %0, %%fs\n\tmovw %1, %%gs" : : "r"(segments.fs), "r"(segments.gs) : "memory");
}

// Processor time spent in module code, counted while a ModuleTimeMeter lives.
struct ModuleTime {
  bool counting = false;
  std::chrono::nanoseconds spent{};
  std::chrono::nanoseconds since{};  // when module code last began to run
  long stretches = 0;                // of module code, each timed by two readings
};
ModuleTime module_time;

std::chrono::nanoseconds thread_processor_time() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

void module_code_resumes() {
  if (module_time.counting) module_time.since = thread_processor_time();
}

void module_code_pauses() {
  if (!module_time.counting) return;
  module_time.spent += thread_processor_time() - module_time.since;
  ++module_time.stretches;
}

constexpr int calibration_readings = 1000;

// What reading the clock costs: each timed stretch holds about one reading's worth.
std::chrono::nanoseconds clock_reading_cost() {
  const std::chrono::nanoseconds start = thread_processor_time();
  for (int reading = 1; reading < calibration_readings; ++reading) (void)thread_processor_time();
  return (thread_processor_time() - start) / calibration_readings;
}

uint16_t segment_fs() {
  uint16_t selector;
  asm volatile("movw %%fs, %0" : "=r"(selector));
  return selector;
}

uint16_t segment_gs() {
  uint16_t selector;
  asm volatile("movw %%gs, %0" : "=r"(selector));
  return selector;
}

// Once per process: the signal stack, the handlers and the module stack. Returns
// what failed, if anything did.
std::optional<std::string> prepare_gate() {
  static const std::optional<std::string> failure = []() -> std::optional<std::string> {
    void* signal_stack = mmap(nullptr, signal_stack_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (signal_stack == MAP_FAILED) return "cannot map a signal stack: " + std::string(std::strerror(errno));
    stack_t alternate{};
    alternate.ss_sp = signal_stack;
    alternate.ss_size = signal_stack_size;
    if (sigaltstack(&alternate, nullptr) != 0) return "cannot use a signal stack: " + std::string(std::strerror(errno));

    const uint32_t mapped_size = module_stack_size + guard_size;
    void* stack = mmap(nullptr, mapped_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (stack == MAP_FAILED) return "cannot map a stack for module code: " + std::string(std::strerror(errno));
    if (mprotect(stack, guard_size, PROT_NONE) != 0)
      return "cannot protect the module stack's guard: " + std::string(std::strerror(errno));
    module_stack.low = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(stack)) + guard_size;
    module_stack.high = module_stack.low + module_stack_size;

    gate_host_fs = segment_fs();
    gate_host_gs = segment_gs();
    sigfillset(&module_code_mask);
    for (int signal_number : trapped_faults) sigdelset(&module_code_mask, signal_number);
    sigdelset(&module_code_mask, time_limit_signal);

    struct sigaction action {};
    // A system call of a host service resumes after a tick of the time limit.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    // One handler at a time: a time limit never lands in the middle of a fault's.
    sigemptyset(&action.sa_mask);
    for (int signal_number : trapped_faults) sigaddset(&action.sa_mask, signal_number);
    sigaddset(&action.sa_mask, time_limit_signal);
    action.sa_sigaction = &gate_signal_entry;
    for (int signal_number : trapped_faults) sigaction(signal_number, &action, nullptr);
    sigaction(time_limit_signal, &action, nullptr);
    return std::nullopt;
  }();
  return failure;
}

// Where the call's stack starts: the top of the module stack, or, when the host
// itself runs on it (called back from module code), below the host's frames.
uint32_t stack_top_for_call(uint32_t here) {
  if (here > module_stack.low && here <= module_stack.high) return here - nested_call_margin;
  return module_stack.high;
}

// Separate from call_through_gate so that the landing sits in a frame of its own,
// and only module frames lie between it and module code.
__attribute__((noinline)) int enter_module_code(GateLevel& level, std::span<const uint32_t> arguments) {
  // The mask needs no saving here: the gate sets the caller's back after every landing.
  if (int stopped = sigsetjmp(level.landing, 0); stopped != 0) return stopped;
  uint32_t here = 0;
  const uint32_t top = stack_top_for_call(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&here)));
  // 16-byte aligned as a courtesy: Windows code relies on 4 only.
  const uint32_t esp = (top - 4 * static_cast<uint32_t>(arguments.size())) & ~uint32_t{15};
  // A routine without arguments hands an empty span, whose data may be null: no memcpy.
  std::ranges::copy(arguments, reinterpret_cast<uint32_t*>(static_cast<uintptr_t>(esp)));
  level.frame.module_esp = esp;
  gate_enter(&level.frame);
  return 0;
}

// The x87 unit, MXCSR and the direction flag as the host had them.
void restore_host_state(const FpuState& host_state) {
  asm volatile("fninit\n\tcld" ::: "memory");
  load_fpu_state(host_state);
}

std::string plural(int count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

const char* fault_name(int signal_number) {
  switch (signal_number) {
    case SIGSEGV: return "an invalid memory access";
    case SIGBUS: return "a bus error";
    case SIGILL: return "an illegal instruction";
    case SIGFPE: return "an arithmetic fault";
    default: return "a fault";
  }
}

constexpr uint8_t breakpoint_opcode = 0xCC;  // int3
constexpr uint8_t interrupt_opcode = 0xCD;   // int n
constexpr uint8_t overflow_interrupt_opcode = 0xCE;  // into: traps, so the fault names the next instruction
constexpr uint8_t two_byte_opcode = 0x0F;
// Segment overrides, operand and address size, rep.
constexpr uint8_t instruction_prefixes[] = {0x26, 0x2E, 0x36, 0x3E, 0x64, 0x65, 0x66, 0x67, 0xF2, 0xF3};
// hlt, cli, sti, in, out, ins, outs.
constexpr uint8_t privileged_opcodes[] = {0xF4, 0xFA, 0xFB, 0xE4, 0xE5, 0xE6, 0xE7,
                                          0xEC, 0xED, 0xEE, 0xEF, 0x6C, 0x6D, 0x6E, 0x6F};
// After 0x0F: the descriptor table group, clts, invd, wbinvd, moves to and from
// control and debug registers, wrmsr, rdmsr.
constexpr uint8_t privileged_two_byte_opcodes[] = {0x01, 0x06, 0x08, 0x09, 0x20, 0x21, 0x22, 0x23, 0x30, 0x32};
constexpr int most_prefixes = 4;

// A byte of the module's image (mapped readable as a whole), or nothing outside it.
std::optional<uint8_t> image_byte(const ModuleCode& code, uint32_t address) {
  if (address - code.base >= code.size) return std::nullopt;
  return *reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(address));
}

bool is_one_of(std::optional<uint8_t> byte, std::span<const uint8_t> set) {
  return byte && std::ranges::find(set, *byte) != set.end();
}

// The opcode at an address, past its prefixes: one byte, or 0x0F and the next.
std::array<std::optional<uint8_t>, 2> opcode_at(const ModuleCode& code, uint32_t address) {
  for (int prefix = 0; prefix < most_prefixes && is_one_of(image_byte(code, address), instruction_prefixes); ++prefix)
    ++address;
  return {image_byte(code, address), image_byte(code, address + 1)};
}

// What stopped module code, and where: the address of the instruction that did it.
struct Stop {
  std::string what;
  uint32_t at;
};

// A protection fault that is no page fault (si_code SI_KERNEL): an instruction a
// process may not run, told apart by its bytes where they are the module's.
Stop protection_fault(const ModuleCode& code, uint32_t eip) {
  const auto [opcode, second] = opcode_at(code, eip);
  if (opcode == interrupt_opcode) return {"with an interrupt instruction", eip};
  if (is_one_of(opcode, privileged_opcodes) ||
      (opcode == two_byte_opcode && is_one_of(second, privileged_two_byte_opcodes)))
    return {"with a privileged instruction", eip};
  if (image_byte(code, eip - 1) == overflow_interrupt_opcode) return {"with an interrupt instruction", eip - 1};
  return {"with an invalid memory access", eip};
}

Stop fault_stop(const ModuleCode& code, const GateLevel& level) {
  const uint32_t eip = level.fault_eip;
  switch (level.fault_signal) {
    case SIGTRAP:
      // int3 traps with EIP past it; the trap flag stops before the next instruction.
      if (!level.traced && image_byte(code, eip - 1) == breakpoint_opcode) return {"at a breakpoint", eip - 1};
      return {"at a breakpoint", eip};
    case SIGSEGV:
      if (level.fault_code == SI_KERNEL) return protection_fault(code, eip);
      break;
  }
  return {"with " + std::string(fault_name(level.fault_signal)), eip};
}

std::string describe_stop(const ModuleCode& code, const GateLevel& level, int stopped) {
  if (stopped == stopped_by_timer)
    return "did not return within " + seconds(code.time_limit) + " of processor time";
  // The trap flag left set traps in the host's first instruction after module code.
  if (level.traced && in_host_code(level.fault_eip))
    return in_gate_enter(level.fault_eip) ? "returned with the trap flag set (it must clear it)"
                                          : "called the host with the trap flag set (it must clear it)";
  const Stop stop = fault_stop(code, level);
  const std::string what = "stopped " + stop.what + " at " + code.name(stop.at);
  const bool in_guard = level.fault_signal == SIGSEGV && level.fault_address < module_stack.low &&
                        level.fault_address >= module_stack.low - guard_size;
  return in_guard ? what + ": it ran out of stack" : what;
}

int x87_stack_depth(const GateFrame& frame) {
  const uint32_t tags = frame.fpu_environment[2];
  int used = 0;
  for (int slot = 0; slot < 8; ++slot) used += ((tags >> (2 * slot)) & 3) != x87_empty_tag;
  return used;
}

// What the callee broke of the stdcall contract, if anything: the first breach found.
std::optional<std::string> contract_breach(const GateFrame& frame, const GateCall& call) {
  const uint32_t argument_bytes = 4 * static_cast<uint32_t>(call.arguments.size());
  const auto esp_off = static_cast<int32_t>(frame.returned_esp - (frame.module_esp + argument_bytes));
  if (esp_off != 0)
    return "returned with ESP " + std::to_string(std::abs(int64_t{esp_off})) + " bytes off (it must pop " +
           std::to_string(argument_bytes) + " bytes of arguments: declare it __attribute__((stdcall)), as "
           "framework/records.h does)";
  for (int index = 0; index < 4; ++index)
    if (frame.returned[index] != frame.handed[index])
      return "returned with " + std::string(register_names[index]) + " changed (it must preserve EBX, ESI, EDI and EBP)";
  if (frame.returned_flags & direction_flag) return "returned with the direction flag set (it must clear it)";
  const int wanted = call.returns == Returns::double_value ? 1 : 0;
  if (const int left = x87_stack_depth(frame); left != wanted)
    return "returned with " + plural(left, "value", "values") + " on the x87 stack (it must leave " +
           std::to_string(wanted) + ")";
  const auto control = static_cast<uint16_t>(frame.fpu_environment[0]);
  if ((control & x87_control_bits) != (frame.fpu_control & x87_control_bits))
    return "returned with the x87 control word " + hex(control, 4) + " where it was called with " +
           hex(frame.fpu_control, 4);
  const FpuState handed{static_cast<uint16_t>(frame.fpu_control), frame.mxcsr};
  const FpuState returned{control, frame.returned_mxcsr};
  if (returned.mxcsr_control() != handed.mxcsr_control())
    return "returned with MXCSR control bits " + hex(returned.mxcsr_control(), 4) + " where it was called with " +
           hex(handed.mxcsr_control(), 4);
  return std::nullopt;
}

}  // namespace

std::string call_name(std::string_view routine, std::string_view subject, const std::string& address) {
  std::string name(routine);
  if (!subject.empty()) {
    name += ' ';
    name += subject;
  }
  return name + " at " + address;
}

std::string ModuleCode::name(uint32_t address) const {
  if (address - base < size) return file_name + "+" + hex(address - base, 1);
  return hex(address, 8);
}

std::array<uint32_t, 2> double_words(double value) { return std::bit_cast<std::array<uint32_t, 2>>(value); }

std::expected<GateReturn, std::string> call_through_gate(const ModuleCode& code, const GateCall& call) {
  const std::string who = call_name(call.routine, call.subject, code.name(call.address));
  if (auto failure = prepare_gate()) return std::unexpected(who + " was not called: " + *failure);
  if (depth == max_nesting)
    return std::unexpected(who + " was not called: module calls nest more than " + std::to_string(max_nesting) + " deep");
  uint32_t here = 0;
  const uint32_t here_address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&here));
  if (stack_top_for_call(here_address) < module_stack.low + least_stack_for_a_call)
    return std::unexpected(who + " was not called: the module stack is used up");

  GateLevel& level = levels[depth];
  level.in_host_code = false;
  level.fault_signal = 0;
  level.traced = false;
  level.refused_function.clear();
  level.refusal_reason.clear();
  const FpuState host_state = read_fpu_state();
  level.frame = GateFrame{.target = call.address, .fpu_control = code.fpu_control, .mxcsr = host_state.mxcsr};
  std::memcpy(level.frame.handed, handed_registers, sizeof handed_registers);

  // Signals that would let module code go on wait until it returns.
  if (depth == 0) sigprocmask(SIG_SETMASK, &module_code_mask, &caller_mask);
  GateFrame* const outer_frame = gate_frame;
  gate_frame = &level.frame;
  depth = depth + 1;
  if (depth == 1) arm_timer(code.time_limit);
  module_code_resumes();
  const int stopped = enter_module_code(level, call.arguments);
  module_code_pauses();
  if (depth == 1) disarm_timer();
  depth = depth - 1;
  gate_frame = outer_frame;
  restore_host_state(host_state);
  if (depth == 0)
    sigprocmask(SIG_SETMASK, &caller_mask, nullptr);
  else if (stopped != 0)
    sigprocmask(SIG_SETMASK, &module_code_mask, nullptr);  // not the handler's, which a landing keeps

  // What a stand-in refused came first: what the module did after it follows from it.
  if (!level.refused_function.empty())
    return std::unexpected(level.refused_function + " called from " + who + ": refused (" + level.refusal_reason + ")");
  if (stopped != 0) {
    // Module code that called the host which called this one may still run: the
    // time is up for it too.
    if (stopped == stopped_by_timer && depth > 0) arm_timer(retry_stop);
    return std::unexpected(who + " " + describe_stop(code, level, stopped));
  }
  if (auto breach = contract_breach(level.frame, call)) return std::unexpected(who + " " + *breach);
  return GateReturn{.eax = level.frame.eax, .st0 = level.frame.st0};
}

void refuse_for_module(std::string_view function, std::string reason) {
  if (depth == 0) return;
  GateLevel& level = levels[depth - 1];
  if (!level.refused_function.empty()) return;
  level.refused_function = function;
  level.refusal_reason = std::move(reason);
}

HostCodeScope::HostCodeScope()
    : serves_module_code_(depth > 0 && !levels[depth - 1].in_host_code), module_fpu_(read_fpu_state()) {
  // The host's string instructions count upwards, whatever module code left set.
  asm volatile("cld" ::: "memory");
  load_fpu_state(host_fpu_state);
  if (!serves_module_code_) return;
  module_fs_ = segment_fs();
  module_gs_ = segment_gs();
  load_host_segments();
  module_code_pauses();
  levels[depth - 1].in_host_code = true;
}

HostCodeScope::~HostCodeScope() {
  load_fpu_state(module_fpu_);
  if (!serves_module_code_) return;
  levels[depth - 1].in_host_code = false;
  module_code_resumes();
  load_module_segments({module_fs_, module_gs_});
}

ModuleTimeMeter::ModuleTimeMeter() : reading_cost_(clock_reading_cost()) { module_time = ModuleTime{.counting = true}; }

ModuleTimeMeter::~ModuleTimeMeter() { module_time.counting = false; }

std::chrono::nanoseconds ModuleTimeMeter::spent() const {
  return std::max(std::chrono::nanoseconds{}, module_time.spent - module_time.stretches * reading_cost_);
}

}  // namespace host
