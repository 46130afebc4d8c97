// Helpers shared by the subcommands: reading an input file, the
// application configuration given with --config, writing the output.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include "app/application.h"
#include "app/config_update.h"
#include "appconfig/config_decode.h"
#include "base/log.h"
#include "commands.h"

namespace gl::inspect {

bool writeOutput(std::string_view text, std::string_view command) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0) return true;
  std::perror(("gloamery-inspect " + std::string(command) + ": writing the output").c_str());
  return false;
}

Result<std::string> readAll(const std::string& path) {
  if (path == "-") return std::string(std::istreambuf_iterator<char>(std::cin), {});
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot open " + path);
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return fail("cannot read " + path);
  return s.str();
}

// The application's configuration as the daemon would hold it for `apiKey`.
Result<ApplicationConfig> configurationFor(const std::string& file, const std::string& apiKey) {
  if (file.empty()) return ApplicationConfig::defaults();
  auto body = readAll(file);
  if (!body) return Unexpected<Error>(body.error());
  // One application's record becomes an answer for the trace's key.
  auto decoded = decodeConfigResponse(*body);
  if (decoded && *decoded && (*decoded)->Config.empty()) {
    decoded = decodeConfigResponse(R"({"ok":true,"config":{"k":)" + *body + "}}");
  }
  if (!decoded) return fail("configuration: " + decoded.error().Message);
  if (!*decoded || (*decoded)->Config.empty()) return fail("configuration: no application in " + file);
  ConfigResponse answer = **decoded;
  answer.Ok = true;
  // Apply it the way the daemon does, under the trace's key.
  auto entry = answer.Config.find(apiKey);
  ApplicationConfig record = entry != answer.Config.end() ? entry->second : answer.Config.begin()->second;
  answer.Config.clear();
  answer.Config.emplace(apiKey, std::move(record));
  // The daemon's lines about applying it would only mix into the output.
  conf.VerbosityLevel = 0;
  if (int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC); devNull >= 0) daemonLog().setFd(devNull);
  ApplicationMap apps;
  KeyLists keys;
  updateConfig(answer, apps, keys);
  return getApplication(apiKey, apps).Config;
}

}  // namespace gl::inspect
