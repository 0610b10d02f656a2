// configcentre: the configuration-centre stand-in as a process, for the
// local stack. Serves namespaces from files on 127.0.0.1 and publishes a new
// release whenever a file's contents change.
//
//   configcentre --port 8080 --namespace server.yaml=deploy/server.yaml [--hold-ms 30000]
//
// A namespace whose name contains ".yaml" or ".json" is served as one
// "content" pair holding the file; any other as the file's "key=value"
// lines. Ends on SIGINT or SIGTERM.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "testing/configcentre/configcentre.h"

namespace {

std::optional<std::string> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

std::map<std::string, std::string> Pairs(const std::string& name, const std::string& text) {
  if (name.find(".yaml") != std::string::npos || name.find(".json") != std::string::npos) {
    return {{"content", text}};
  }
  std::map<std::string, std::string> out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

int Usage() {
  std::fprintf(
      stderr,
      "usage: configcentre --port N --namespace NAME=FILE [--namespace ...] [--hold-ms MS]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  sharesrv::testkit::ConfigCentre::Options options;
  options.port = 8080;
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return Usage();
    std::string val = argv[++i];
    if (arg == "--port") {
      options.port = std::atoi(val.c_str());
    } else if (arg == "--hold-ms") {
      options.hold = std::chrono::milliseconds(std::atol(val.c_str()));
    } else if (arg == "--namespace") {
      size_t eq = val.find('=');
      if (eq == std::string::npos || eq == 0) return Usage();
      files.emplace_back(val.substr(0, eq), val.substr(eq + 1));
    } else {
      return Usage();
    }
  }
  if (files.empty() || options.port <= 0 || options.port > 65535) return Usage();

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before the server thread starts

  sharesrv::testkit::ConfigCentre centre(options);
  std::map<std::string, std::string> served;
  auto reload = [&] {
    for (const auto& [name, path] : files) {
      auto text = ReadAll(path);
      if (!text) {
        std::fprintf(stderr, "configcentre: cannot read %s\n", path.c_str());
        continue;
      }
      auto it = served.find(name);
      if (it != served.end() && it->second == *text) continue;
      centre.Publish(name, Pairs(name, *text));
      served[name] = *text;
      std::printf("configcentre: published %s from %s\n", name.c_str(), path.c_str());
      std::fflush(stdout);
    }
  };
  reload();
  if (!centre.Start()) {
    std::fprintf(stderr, "configcentre: %s\n", centre.error().c_str());
    return 1;
  }
  std::printf("configcentre: serving on %s\n", centre.Addr().c_str());
  std::fflush(stdout);
  for (;;) {
    timespec wait{1, 0};
    int sig = sigtimedwait(&set, nullptr, &wait);
    if (sig == SIGINT || sig == SIGTERM) break;
    reload();
  }
  centre.Stop();
  return 0;
}
