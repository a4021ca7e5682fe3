/*
 * Turns a Command into an ExecPlan before any fork. build rejects embedded NULs and environment
 * entries without '=', resolves the program to candidate paths, and copies the arguments and
 * environment into storage that the pointer vectors point into. A name containing a slash gives
 * one candidate; a bare name gives one candidate per PATH element. exec runs later in the child:
 * it walks the candidates with execve, retries through /bin/sh on ENOEXEC, and writes only
 * script_argv_'s second slot.
 */
#include "pty/exec_plan.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

// The host's environment at the moment exec runs; used only when the command brings none.
extern char** environ;

namespace quillo::pty {
namespace {

bool has_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

// The same default search path glibc's execvp uses when PATH is unset.
constexpr std::string_view kDefaultPath = "/bin:/usr/bin";

}  // namespace

std::expected<ExecPlan, Errno> ExecPlan::build(const Command& command) {
  // A NUL cannot cross exec: refuse before anything is forked.
  if (has_nul(command.program)) return std::unexpected(Errno::from_raw(EINVAL));
  for (const auto& arg : command.args) {
    if (has_nul(arg)) return std::unexpected(Errno::from_raw(EINVAL));
  }
  if (command.cwd && has_nul(*command.cwd)) return std::unexpected(Errno::from_raw(EINVAL));
  if (command.env) {
    for (const auto& entry : *command.env) {
      // An entry such as "FOO", without '=', is refused with EINVAL.
      if (has_nul(entry) || entry.find('=') == std::string::npos) {
        return std::unexpected(Errno::from_raw(EINVAL));
      }
    }
  }

  ExecPlan plan;
  const std::string& program = command.program;
  if (program.empty()) {
    plan.empty_name_ = true;
  } else if (program.find('/') != std::string::npos) {
    plan.candidates_.push_back(program);
  } else {
    // The host's PATH is read here, in the parent. A command environment replaces it even when it
    // has no PATH entry, which leaves the default list.
    const char* env_path = std::getenv("PATH");
    if (command.env) {
      env_path = nullptr;
      for (const auto& entry : *command.env) {
        // The loop does not stop at the first match, so with several PATH= entries the last one
        // wins.
        if (entry.starts_with("PATH=")) env_path = entry.c_str() + 5;
      }
    }
    std::string_view path = env_path != nullptr ? std::string_view(env_path) : kDefaultPath;
    // Example: PATH "/usr/local/bin::/bin" and program "ls" give "/usr/local/bin/ls", "ls",
    // "/bin/ls". An empty PATH gives the single candidate "ls".
    for (;;) {
      auto colon = path.find(':');
      std::string_view dir = path.substr(0, colon);
      // An empty element stands for the current directory.
      std::string candidate(dir);
      if (!candidate.empty()) candidate += '/';
      candidate += program;
      plan.candidates_.push_back(std::move(candidate));
      if (colon == std::string_view::npos) break;
      path.remove_prefix(colon + 1);
    }
  }

  plan.arg_storage_ = command.args;
  // With no arguments, the program name doubles as argv[0], so the vector never holds just the
  // terminator.
  if (plan.arg_storage_.empty()) plan.arg_storage_.push_back(program);
  // Moving the plan moves the vector's buffer, not its strings, so these pointers still hold in
  // the moved plan.
  for (auto& arg : plan.arg_storage_) plan.argv_.push_back(arg.data());
  plan.argv_.push_back(nullptr);

  // {"/bin/sh", <candidate>, args[1..], nullptr}; slot 1 is filled in the child.
  static char shell[] = "/bin/sh";
  plan.script_argv_.push_back(shell);
  plan.script_argv_.push_back(nullptr);
  // Example: args {"x","-a","-b"} give argv_ {x,-a,-b,null} and script_argv_ {"/bin/sh", null, -a,
  // -b, null}.
  for (std::size_t i = 1; i + 1 < plan.argv_.size(); ++i)
    plan.script_argv_.push_back(plan.argv_[i]);
  plan.script_argv_.push_back(nullptr);

  if (command.env) {
    plan.env_storage_ = *command.env;
    for (auto& entry : plan.env_storage_) plan.envp_.push_back(entry.data());
    plan.envp_.push_back(nullptr);
  }
  return plan;
}

int ExecPlan::exec() noexcept {
  if (empty_name_) return ENOENT;
  // An empty envp_ means the command gave no environment.
  char** envp = envp_.empty() ? environ : envp_.data();
  bool got_eacces = false;
  int last_error = ENOENT;
  for (auto& candidate : candidates_) {
    ::execve(candidate.c_str(), argv_.data(), envp);
    // ENOEXEC means the file could be opened but has no format the kernel runs. It is handed to
    // /bin/sh as a script, and if that exec also fails, its errno is the one judged below.
    if (errno == ENOEXEC) {
      script_argv_[1] = candidate.data();
      ::execve(script_argv_[0], script_argv_.data(), envp);
    }
    last_error = errno;
    // These errors make only this candidate unusable, so the search goes on; any other error ends
    // it at once. A seen EACCES outranks a later ENOENT in the final report.
    switch (last_error) {
      case EACCES:
        got_eacces = true;
        [[fallthrough]];
      case ENOENT:
      case ESTALE:
      case ENOTDIR:
      case ENODEV:
      case ETIMEDOUT:
        continue;
      default:
        return last_error;
    }
  }
  return got_eacces ? EACCES : last_error;
}

}  // namespace quillo::pty
