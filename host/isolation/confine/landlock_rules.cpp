#include "landlock_rules.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace confine {
namespace {

// From newer kernel headers (Linux 6.2 to 6.12): Debian 12's linux/landlock.h is
// Linux 6.1's and knows none of them.
constexpr std::uint64_t access_fs_truncate = 1ULL << 14;   // ABI 3
constexpr std::uint64_t access_fs_ioctl_dev = 1ULL << 15;  // ABI 5
constexpr std::uint64_t access_net_bind_tcp = 1ULL << 0;   // ABI 4
constexpr std::uint64_t access_net_connect_tcp = 1ULL << 1;
constexpr std::uint64_t scope_abstract_unix_socket = 1ULL << 0;  // ABI 6
constexpr std::uint64_t scope_signal = 1ULL << 1;

// struct landlock_ruleset_attr as of ABI 6; the 6.1 header has only the first field.
struct RulesetAttributes {
  std::uint64_t handled_access_fs;
  std::uint64_t handled_access_net;
  std::uint64_t scoped;
};

// The ABI that brought network rules, and the one that brought scopes. Before them
// the system call filter does their work on its own: no socket can be made, and
// signals go only to the process itself.
constexpr int network_abi = 4;
constexpr int scope_abi = 6;

// The file-system rights each ABI knows: a right the ruleset does not handle is
// allowed everywhere, so the ruleset handles every one the kernel knows.
struct RightsOfAbi {
  int abi;
  std::uint64_t rights;
};
constexpr RightsOfAbi file_system_rights[] = {
    {1, LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_READ_FILE |
            LANDLOCK_ACCESS_FS_READ_DIR | LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
            LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
            LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
            LANDLOCK_ACCESS_FS_MAKE_SYM},
    {2, LANDLOCK_ACCESS_FS_REFER},
    {3, access_fs_truncate},
    {5, access_fs_ioctl_dev},
};

// Of the rights a rule allows, those that make sense on a file that is no folder.
constexpr std::uint64_t file_rights = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE |
                                      LANDLOCK_ACCESS_FS_READ_FILE | access_fs_truncate | access_fs_ioctl_dev;
constexpr std::uint64_t read_rights = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
constexpr std::uint64_t run_rights = read_rights | LANDLOCK_ACCESS_FS_EXECUTE;

std::uint64_t handled_file_system_rights(int abi) {
  std::uint64_t rights = 0;
  for (const RightsOfAbi& known : file_system_rights)
    if (known.abi <= abi) rights |= known.rights;
  return rights;
}

std::string system_error(const char* call) { return std::string(call) + ": " + std::strerror(errno); }

// The rules of every ABI up to `abi`: a right, network rule or scope the ruleset does
// not name is allowed everywhere, so it names all the kernel knows.
RulesetAttributes attributes_of(int abi) {
  return {.handled_access_fs = handled_file_system_rights(abi),
          .handled_access_net = abi >= network_abi ? access_net_bind_tcp | access_net_connect_tcp : 0,
          .scoped = abi >= scope_abi ? scope_abstract_unix_socket | scope_signal : 0};
}

// Allows `rights` beneath `path` (a folder) or on it (any other file).
std::optional<std::string> allow_beneath(int ruleset, const std::string& path, std::uint64_t rights,
                                         const char* option) {
  const int fd = open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return std::string("cannot open ") + option + " " + path + " (" + std::strerror(errno) + ")";
  struct stat status {};
  if (fstat(fd, &status) != 0) {
    const std::string problem = std::string("cannot examine ") + option + " " + path + " (" + std::strerror(errno);
    close(fd);
    return problem + ")";
  }
  if (!S_ISDIR(status.st_mode)) rights &= file_rights;
  const landlock_path_beneath_attr rule{.allowed_access = rights, .parent_fd = fd};
  const long added = syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0);
  const int added_errno = errno;
  close(fd);
  if (added != 0)
    return std::string("cannot allow ") + option + " " + path + " (landlock_add_rule: " + std::strerror(added_errno) +
           ")";
  return std::nullopt;
}

std::optional<std::string> add_rules(int ruleset, const FileAccess& access) {
  for (const std::string& path : access.readable)
    if (auto problem = allow_beneath(ruleset, path, read_rights, "--read")) return problem;
  for (const std::string& path : access.executable)
    if (auto problem = allow_beneath(ruleset, path, run_rights, "--run")) return problem;
  return std::nullopt;
}

}  // namespace

bool scopes_signals(int abi) { return abi >= scope_abi; }

std::variant<int, std::string> landlock_abi() {
  const long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (abi < 1) return "Landlock is not available (" + system_error("landlock_create_ruleset") + ")";
  return static_cast<int>(abi);
}

std::optional<std::string> enter_landlock_domain(const FileAccess& access, int abi) {
  // An older kernel takes the longer structure when what it does not know is zero.
  const RulesetAttributes attributes = attributes_of(abi);
  const int ruleset = static_cast<int>(syscall(SYS_landlock_create_ruleset, &attributes, sizeof attributes, 0));
  if (ruleset < 0) return "cannot make a Landlock ruleset (" + system_error("landlock_create_ruleset") + ")";
  std::optional<std::string> problem = add_rules(ruleset, access);
  if (!problem && syscall(SYS_landlock_restrict_self, ruleset, 0) != 0)
    problem = "cannot enter the Landlock domain (" + system_error("landlock_restrict_self") + ")";
  close(ruleset);
  return problem;
}

}  // namespace confine
