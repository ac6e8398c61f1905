// The "status" and "top" commands: their arguments, where the agent is, and
// the terminal `top` draws on.
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "config/config.h"
#include "core/config/config.h"
#include "inspect/inspect.h"
#include "main/agent.h"

namespace vorpel::inspect {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

struct Options {
  std::string command;
  std::string conf_path;  // -c
  std::string url;        // --url
  bool json = false;      // --json, status only
  bool help = false;
};

std::string Usage(std::string_view program) {
  return fmt::format(
      "Usage: {0} status [--json] [-c path | --url http://HOST:PORT]\n"
      "       {0} top [-c path | --url http://HOST:PORT]\n"
      "  status\tprint the running agent's files: state, lines/s, bytes/s, lag, oldest\n"
      "        \tunconfirmed line, destination, last error (takes one second)\n"
      "  top   \tthe same table, refreshed every second, largest lag first; q quits\n"
      "  --json\tprint the table as JSON\n"
      "  -c path\tthe agent's configuration file, for its \"listen\" and \"port\"\n"
      "  --url URL\tthe agent's control listener\n",
      program);
}

Result<Options> ParseOptions(const std::vector<std::string>& args) {
  Options options;
  options.command = args.at(0);
  for (size_t i = 1; i < args.size(); ++i) {
    std::string arg = args[i];
    std::string value;
    bool joined = false;
    if (const size_t equals = arg.find('='); arg.starts_with("-") && equals != std::string::npos) {
      value = arg.substr(equals + 1);
      arg.resize(equals);
      joined = true;
    }
    const bool takes_value = arg == "-c" || arg == "--c" || arg == "-url" || arg == "--url";
    if (takes_value && !joined) {
      if (i + 1 >= args.size()) return Status::Error("option needs an argument: " + arg);
      value = args[++i];
    }
    if (arg == "-c" || arg == "--c") {
      options.conf_path = value;
    } else if (arg == "-url" || arg == "--url") {
      options.url = value;
    } else if ((arg == "-json" || arg == "--json") && !joined && options.command == "status") {
      options.json = true;
    } else if ((arg == "-h" || arg == "-help" || arg == "--help") && !joined) {
      options.help = true;
    } else {
      return Status::Error("unexpected argument: " + args[i]);
    }
  }
  if (!options.conf_path.empty() && !options.url.empty()) {
    return Status::Error("name the agent with -c or with --url, not both");
  }
  return options;
}

// The home directory the agent would have, for its default configuration
// path; empty when it cannot be told.
std::string HomePath(const char* argv0) {
  Result<std::string> executable = agent::LookPath(argv0);
  if (!executable.ok()) return "";
  Result<std::string> absolute = agent::AbsolutePath(*executable);
  return absolute.ok() ? std::filesystem::path(*absolute).parent_path().string() : "";
}

struct Target {
  AgentAddress address;
  std::string note;  // how the address was chosen, when that helps an error
};

// --url, else the configuration named with -c, else the agent's default
// configuration file; when that one cannot be read (it may be root's alone)
// the defaults apply.
Result<Target> FindAgent(const Options& options, const char* argv0) {
  if (!options.url.empty()) {
    Result<AgentAddress> address = ParseAgentUrl(options.url);
    if (!address.ok()) return address.status();
    return Target{*address, ""};
  }
  const std::string path = core::ConfigFilePath(options.conf_path, HomePath(argv0));
  config::Config conf;
  std::string note;
  if (Status read = conf.Parse(path); !read.ok()) {
    if (!options.conf_path.empty())
      return Status::Error("cannot read the configuration: " + read.message());
    note =
        fmt::format(" (the default address: {}; name the agent with -c or --url)", read.message());
  }
  core::FillDefaults(conf);
  Result<AgentAddress> address = ControlListenerAddress(conf.Get("listen"), conf.Get("port"));
  if (!address.ok()) return Status::Error(fmt::format("{}: {}", path, address.message()));
  return Target{*address, note};
}

void Print(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// Two readings one second apart: the rates are the counters' growth between
// them. The readings go before the table is made: with many files they are
// most of what the command holds.
Result<std::vector<StatusRow>> ReadRows(const AgentAddress& agent) {
  const auto first_at = std::chrono::steady_clock::now();
  Result<std::vector<LogFileStats>> first = FetchPipelines(agent);
  if (!first.ok()) return first.status();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto second_at = std::chrono::steady_clock::now();
  Result<std::vector<LogFileStats>> second = FetchPipelines(agent);
  if (!second.ok()) return second.status();
  const double seconds = std::chrono::duration<double>(second_at - first_at).count();
  return MakeRows(&*first, *second, seconds);
}

int RunStatus(const Options& options, const Target& target) {
  Result<std::vector<StatusRow>> rows = ReadRows(target.address);
  if (!rows.ok()) {
    Print(stderr, fmt::format("vorpel status: {}{}\n", rows.message(), target.note));
    return kExitFailure;
  }
  if (options.json) {
    Print(stdout, FormatJson(*rows, target.address.Url()));
  } else {
    winsize size{};
    const bool terminal = ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0;
    Print(stdout, FormatTable(*rows, terminal ? size.ws_col : 0));
  }
  return kExitOk;
}

// A stop signal is written to this pipe by its handler, so the wait for a
// key ends at once.
int signal_pipe[2] = {-1, -1};

extern "C" void OnStopSignal(int) {
  const int saved = errno;
  const char byte = 3;
  [[maybe_unused]] const ssize_t n = ::write(signal_pipe[1], &byte, 1);
  errno = saved;
}

// The terminal in raw mode while `top` runs, on the alternate screen once it
// draws, and as it was afterwards, however the command ends.
class Terminal {
 public:
  Terminal() {
    // Without the pipe a stop signal ends the process as it would anyway.
    if (::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) == 0) {
      struct sigaction action {};
      action.sa_handler = OnStopSignal;
      sigemptyset(&action.sa_mask);
      for (int signo : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signo, &action, nullptr);
    }
    if (::tcgetattr(STDIN_FILENO, &saved_) == 0) {
      termios raw = saved_;
      // Ctrl-C arrives as a key: the loop ends and this destructor runs.
      raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG);
      raw.c_cc[VMIN] = 0;
      raw.c_cc[VTIME] = 0;
      raw_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
    }
  }
  ~Terminal() {
    if (on_screen_) Print(stdout, "\x1b[?25h\x1b[?1049l");
    if (raw_) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    for (int signo : {SIGINT, SIGTERM, SIGHUP}) ::signal(signo, SIG_DFL);
    for (int& fd : signal_pipe) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // The alternate screen, without the cursor: what the normal screen held
  // comes back when `top` ends.
  void EnterScreen() {
    Print(stdout, "\x1b[?1049h\x1b[?25l");
    on_screen_ = true;
  }

  // What a wait ended with: a key, events on the socket waited on, or
  // neither when the time ran out.
  struct Woken {
    std::optional<char> key;
    short socket_events = 0;
  };

  // Waits up to `timeout` for a key, and for `socket` when it is given.
  Woken Wait(std::chrono::milliseconds timeout, pollfd socket = {-1, 0, 0}) {
    // A descriptor of -1 is left out by poll.
    pollfd fds[3] = {{STDIN_FILENO, POLLIN, 0}, {signal_pipe[0], POLLIN, 0}, socket};
    const int ready = ::poll(fds, 3, static_cast<int>(timeout.count()));
    if (ready <= 0) return {};
    Woken woken{.key = std::nullopt, .socket_events = fds[2].revents};
    if (fds[1].revents & POLLIN) {
      woken.key = static_cast<char>(3);
    } else if (fds[0].revents & (POLLHUP | POLLERR)) {
      // End of input (a closed terminal) stops like Ctrl-D.
      woken.key = static_cast<char>(4);
    } else if (fds[0].revents & POLLIN) {
      char key = 0;
      woken.key = ::read(STDIN_FILENO, &key, 1) == 0 ? static_cast<char>(4) : key;
    }
    return woken;
  }

  static std::pair<size_t, size_t> Size() {
    winsize size{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return {80, 24};
    return {size.ws_col, size.ws_row};
  }

 private:
  termios saved_{};
  bool raw_ = false;
  bool on_screen_ = false;
};

// One reading of the page, with the keys taken while it comes: nothing when
// a quit key came first.
std::optional<Result<std::vector<LogFileStats>>> ReadPage(Terminal& terminal,
                                                          const AgentAddress& agent) {
  PageRequest request(agent, engine::RealClock());
  while (!request.Done()) {
    const Terminal::Woken woken = terminal.Wait(request.TimeLeft(), request.Poll());
    if (woken.key && IsQuitKey(*woken.key)) return std::nullopt;
    request.Advance(woken.socket_events);
  }
  return request.Take();
}

int RunTop(const Target& target) {
  if (!::isatty(STDIN_FILENO) || !::isatty(STDOUT_FILENO)) {
    Print(stderr, "vorpel top: needs a terminal; use \"vorpel status\" (or --json) elsewhere\n");
    return kExitFailure;
  }
  Terminal terminal;
  // Nothing answers: said on the normal screen, which is left alone.
  const auto first = ReadPage(terminal, target.address);
  if (!first) return kExitOk;
  if (!first->ok()) {
    Print(stderr, fmt::format("vorpel top: {}{}\n", first->message(), target.note));
    return kExitFailure;
  }
  terminal.EnterScreen();
  TopIo io{
      .fetch = [&] { return ReadPage(terminal, target.address); },
      .wait_key = [&](std::chrono::milliseconds timeout) { return terminal.Wait(timeout).key; },
      // Home, the frame with each line's rest cleared, then the rest of the screen cleared.
      .draw =
          [](std::string frame) {
            if (frame.ends_with('\n')) frame.pop_back();
            // No line feed after the last line: on the bottom row it would scroll.
            std::string out = "\x1b[H";
            for (size_t start = 0;;) {
              const size_t end = frame.find('\n', start);
              out.append(frame, start, end == std::string::npos ? std::string::npos : end - start);
              out.append("\x1b[K");
              if (end == std::string::npos) break;
              out.append("\r\n");
              start = end + 1;
            }
            Print(stdout, out + "\x1b[J");
          },
      .size = [] { return Terminal::Size(); },
      .now = [] { return engine::RealClock().Now(); },
  };
  RunTopLoop(io, target.address.Url());
  return kExitOk;
}

}  // namespace

bool IsCommand(std::string_view first_argument) {
  return first_argument == "status" || first_argument == "top";
}

int RunCommand(int argc, char** argv) {
  const std::string program = std::filesystem::path(argc > 0 ? argv[0] : "vorpel").filename();
  Result<Options> options = ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (!options.ok()) {
    Print(stderr, options.message() + "\n" + Usage(program));
    return kExitUsage;
  }
  if (options->help) {
    Print(stdout, Usage(program));
    return kExitOk;
  }
  Result<Target> target = FindAgent(*options, argc > 0 ? argv[0] : "");
  if (!target.ok()) {
    Print(stderr, fmt::format("vorpel {}: {}\n", options->command, target.message()));
    return kExitFailure;
  }
  return options->command == "top" ? RunTop(*target) : RunStatus(*options, *target);
}

}  // namespace vorpel::inspect
