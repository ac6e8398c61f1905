/*
 * Turns the arguments into option flags and a configuration path, builds the usage and version
 * texts, finds the path of the running executable, and ends the process with a message. At
 * start-up Agent::Run resolves argv[0] through LookPath and then AbsolutePath, and the parent
 * directory of the result becomes the home path; only then are the arguments parsed. Parsing and
 * path lookup print nothing: they return a Status whose text the caller shows. StopWithMessage is
 * the exception, since it writes its text itself and does not return.
 */
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "main/agent.h"
#include "main/build_info.h"

namespace vorpel::agent {
namespace fs = std::filesystem;

Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine result;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      // No operands are accepted, so "--" may only come last.
      if (i + 1 < args.size()) return Status::Error("unexpected argument: " + args[i + 1]);
      break;
    }
    if (arg.size() < 2 || arg[0] != '-') return Status::Error("unexpected argument: " + arg);
    std::string_view option(arg);
    option.remove_prefix(option.starts_with("--") ? 2 : 1);
    if (option.empty() || option[0] == '-' || option[0] == '=') {
      return Status::Error("bad option syntax: " + arg);
    }
    size_t equals = option.find('=');
    std::string_view name = option.substr(0, equals);
    if (name == "c") {
      if (equals != std::string_view::npos) {
        // Only the first "=" splits, so "-c=a=b" gives the path "a=b"; "-c=" gives an empty path,
        // the same as no -c.
        result.conf_path = std::string(option.substr(equals + 1));
      } else if (i + 1 < args.size()) {
        // The next argument is taken whatever it looks like: "-c -t" sets the path to "-t" and
        // requests no check.
        result.conf_path = args[++i];
      } else {
        return Status::Error("option needs an argument: -c");
      }
    } else if ((name == "h" || name == "help") && equals == std::string_view::npos) {
      result.help = true;
    } else if (name == "version" && equals == std::string_view::npos) {
      result.version = true;
    } else if ((name == "t" || name == "check-config") && equals == std::string_view::npos) {
      result.check_config = true;
    } else if (name == "strict" && equals == std::string_view::npos) {
      result.strict = true;
    } else {
      // Flags given a value end here too: "-strict=1" is reported as "undefined option: -strict".
      return Status::Error(fmt::format("undefined option: -{}", name));
    }
  }
  return result;
}

std::string Usage(std::string_view program) {
  return fmt::format(
      "Usage: {0} [-c path] [-t [-strict]] [-version]\n"
      "  -c path\tspecify config path\n"
      "  -t, -check-config\n"
      "    \tcheck the configuration file and the log-file list, then exit\n"
      "  -strict\twith -t, warnings (such as unknown keys) fail the check too\n"
      "  -version\tprint the version and the build, then exit\n"
      "       {0} status [--json] [-c path | --url http://HOST:PORT]\n"
      "       {0} top [-c path | --url http://HOST:PORT]\n"
      "    \tshow the running agent's files once, or refreshed every second\n",
      program);
}

std::string VersionLine() {
  return fmt::format("vorpel {} (commit {}, {})", kVersion, kBuildCommit, kBuildType);
}

Result<std::string> LookPath(std::string_view name) {
  auto executable = [](const std::string& path) -> Status {
    std::error_code ec;
    fs::file_status st = fs::status(path, ec);
    if (ec) return Status::Error(fmt::format("stat {}: {}", path, ec.message()));
    // Directories usually carry the execute bit, so access alone would accept them.
    if (!fs::is_regular_file(st) || ::access(path.c_str(), X_OK) != 0) {
      return Status::Error(fmt::format("{}: not an executable file", path));
    }
    return Status::OK();
  };
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    if (Status s = executable(path); !s.ok()) return s;
    return path;
  }
  const char* env_path = std::getenv("PATH");
  // An unset PATH acts as one empty entry, so "./name" is still tried.
  std::string_view dirs = env_path == nullptr ? "" : env_path;
  while (true) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    // An empty entry stands for the working directory.
    std::string path = fmt::format("{}/{}", dir.empty() ? "." : dir, name);
    if (executable(path).ok()) return path;
    // Tested after the attempt, so that the last entry, which no colon follows, is tried as well.
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return Status::Error(fmt::format("\"{}\": executable file not found in $PATH", name));
}

Result<std::string> AbsolutePath(std::string_view path) {
  fs::path result(path);
  if (result.is_relative()) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) return Status::Error(fmt::format("getcwd: {}", ec.message()));
    result = cwd / result;
  }
  std::string text = result.lexically_normal().string();
  // Normalizing keeps a trailing slash: "/a/b/" becomes "/a/b", while the root "/" stays whole.
  if (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

[[noreturn]] void StopWithMessage(std::string_view message) {
  // _Exit does not flush stdio buffers, so pending standard output is written out first.
  std::fflush(stdout);
  std::string line = fmt::format("{}\n", message);
  // A write may take only part of the line or be interrupted; any other failure gives up, so that
  // the exit still happens.
  for (std::string_view rest = line; !rest.empty();) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  std::_Exit(kExitStop);
}

}  // namespace vorpel::agent
