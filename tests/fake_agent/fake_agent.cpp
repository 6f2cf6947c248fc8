// A stand-in for tarvo-win-agent that follows a script, so the runner's side of
// the pipe can be driven through every answer and failure. The script comes
// from TARVO_FAKE_AGENT_SCRIPT, steps separated by ';':
//   connect         connect to the pipe named after --proxy-pipe or --tun-pipe
//   foreign         a child process connects instead, and holds the pipe a while
//   profile         read the profile frame
//   targets         read a target list
//   word            read one four-byte command word
//   status TEXT     write a frame holding TEXT (the rest of the step, blanks kept)
//   length N        write a bare u32 little-endian N
//   bytes N         write N bytes
//   sleep MS        sleep
//   hold            read until the pipe closes
//   exit N          exit with code N (the script's end exits 0)
// What it read is appended to the file TARVO_FAKE_AGENT_LOG, one line a step.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/protocol/wire.h"
#include "platform/pipe.h"

namespace {

using tarvo::platform::Pipe;

std::ofstream& Log() {
  static std::ofstream log(
      std::getenv("TARVO_FAKE_AGENT_LOG") ? std::getenv("TARVO_FAKE_AGENT_LOG") : "/dev/null", std::ios::app);
  return log;
}

void Note(const std::string& line) { Log() << line << std::endl; }

std::unique_ptr<Pipe> Connect(const std::string& name) {
  for (int i = 0; i < 400; ++i) {
    tarvo::platform::ConnectError failure{tarvo::platform::ConnectFailure::kOther, {}};
    if (auto pipe = tarvo::platform::ConnectPipe(name, &failure)) return pipe;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return nullptr;
}

std::string U32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::string pipe_name;
  std::string args_line = "args";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    args_line += " " + a;
    if ((a == "--proxy-pipe" || a == "--tun-pipe") && i + 1 < argc) pipe_name = argv[i + 1];
  }
  Note(args_line);
  const char* script_env = std::getenv("TARVO_FAKE_AGENT_SCRIPT");
  std::string script = script_env != nullptr ? script_env : "";
  std::unique_ptr<Pipe> pipe;

  std::stringstream steps(script);
  std::string step;
  while (std::getline(steps, step, ';')) {
    auto space = step.find(' ');
    std::string verb = step.substr(0, space);
    std::string rest = space == std::string::npos ? "" : step.substr(space + 1);
    if (verb == "connect") {
      pipe = Connect(pipe_name);
      Note(pipe ? "connected" : "connect failed");
      if (!pipe) return 1;
    } else if (verb == "foreign") {
      pid_t child = fork();
      if (child == 0) {
        auto p = Connect(pipe_name);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        _exit(p ? 0 : 1);
      }
      int ws = 0;
      waitpid(child, &ws, 0);
    } else if (verb == "profile") {
      auto n = tarvo::agent::ReadU32(*pipe);
      if (!n) {
        Note("profile failed");
        continue;
      }
      std::string body(*n, '\0');
      Note(pipe->ReadFull(body.data(), body.size()) ? "profile failed" : "profile " + std::to_string(*n));
    } else if (verb == "targets") {
      auto n = tarvo::agent::ReadU32(*pipe);
      if (!n) {
        Note("targets none");
        continue;
      }
      std::string line = "targets " + std::to_string(*n);
      for (uint32_t i = 0; i < *n; ++i) {
        auto len = tarvo::agent::ReadU32(*pipe);
        std::string name(len.ok() ? *len : 0, '\0');
        if (!len || pipe->ReadFull(name.data(), name.size())) break;
        line += " " + name;
      }
      Note(line);
    } else if (verb == "word") {
      char w[4];
      Note(pipe->ReadFull(w, 4) ? "word none" : "word " + std::string(w, 4));
    } else if (verb == "status") {
      (void)pipe->WriteFrame(rest);
    } else if (verb == "length") {
      std::string b = U32(static_cast<uint32_t>(std::stoul(rest)));
      (void)pipe->WriteAll(b.data(), b.size());
    } else if (verb == "bytes") {
      std::string b(std::stoul(rest), 'd');
      (void)pipe->WriteAll(b.data(), b.size());
    } else if (verb == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoul(rest)));
    } else if (verb == "hold") {
      char c;
      while (!pipe->ReadFull(&c, 1)) {
      }
      Note("closed");
    } else if (verb == "exit") {
      return std::stoi(rest);
    }
  }
  return 0;
}
