// Host identity against fake hosts: every source (variables, host name,
// name lookups, machine identifier, container files) is replaced through
// HostSources, the files are small fixtures in a private directory, and a
// resolver that never answers shows that start-up does not wait for it.
#include "env/host_identity.h"

#include <stdlib.h>

#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>

namespace gl {
namespace {

using namespace std::chrono_literals;

const std::string kMachineIdentifier = "0123456789abcdef0123456789abcdef";
// HMAC-SHA256 of the daemon's application text keyed with kMachineIdentifier.
const std::string kMachineId = "2f7942607c5ef78b593966a6f74129fad0d4476bfa1d1a842f0a3e1ccd34a76d";
// 64 characters, of which the tests expect the first twelve, 3f4fa4a1b5c6, as the short container
// id.
const std::string kContainer64 = "3f4fa4a1b5c6d7e8f90123456789abcdef0123456789abcdef0123456789abcd";

class HostFiles {
 public:
  HostFiles() {
    char tmpl[] = "/tmp/gl-host-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  ~HostFiles() { std::system(("rm -rf " + dir_).c_str()); }
  std::string write(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    // The temporary stream is closed at the end of this statement, so the file is complete when
    // its path is returned. Writing a name again replaces the content, which lets a loop reuse one
    // file.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  std::string missing(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

// A host without any container, Heroku or Kubernetes signs: host name web1,
// no reverse lookup, a readable machine identifier.
HostSources plainHost(const HostFiles& files, std::map<std::string, std::string> env = {}) {
  HostSources s;
  // The map is captured by value, so the sources stay usable after the argument is gone. An unset
  // variable reads as an empty string.
  s.ReadEnv = [env](std::string_view name) {
    auto it = env.find(std::string(name));
    return it == env.end() ? std::string() : it->second;
  };
  s.Hostname = [] { return std::optional<std::string>("web1"); };
  s.LookupHost = [](const std::string&) { return std::vector<std::string>{"10.1.2.3"}; };
  s.LookupAddr = [](const std::string&) { return std::vector<std::string>{}; };
  s.MachineIdentifier = [] { return std::optional<std::string>(kMachineIdentifier); };
  s.RandomUuid = [] { return std::string("0f0e0d0c-0b0a-4908-8706-050403020100"); };
  s.DockerEnvPath = files.missing("dockerenv");
  s.MountInfoPath = files.missing("mountinfo");
  s.CpuSetPath = files.missing("cpuset");
  return s;
}

TEST(HostIdentity, RulesInOrder) {
  HostFiles files;
  // These names differ from the cpuset and dockerenv paths that plainHost() builds in the same
  // directory with missing(), which creates nothing. With equal names the rows without Docker
  // would find the files too.
  std::string cpuset = files.write("docker-cpuset", "/docker/" + kContainer64 + "\n");
  std::string dockerenv = files.write("docker-env", "");
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string configured;
    bool docker;
    std::string hostname;
    const char* hostType;
  };
  // The rows show which sign wins: DYNO before Kubernetes, Kubernetes before Docker, Docker before
  // the machine identifier. run.4711 becomes run.*@@production, so the number of a one-off dyno
  // does not enter the name, while web.1 keeps its number and adds the host name. The short
  // container id is appended after # unless the configured name already is that id. A blank DYNO
  // or a blank configured name counts as unset.
  const Case cases[] = {
      {"web dyno", {{"DYNO", "web.1"}}, "", true, "web.1@@web1", "heroku"},
      {"one-off dyno", {{"DYNO", "run.4711"}, {"KUBERNETES_SERVICE_HOST", "10.0.0.1"}}, "", false,
       "run.*@@production", "heroku"},
      {"scheduler dyno", {{"DYNO", " schedule.3\r\n"}}, "", false, "schedule.*@@production", "heroku"},
      {"blank dyno", {{"DYNO", " \r\n\t"}}, "", false, "web1@@" + kMachineId, "machineId"},
      {"kubernetes", {{"KUBERNETES_SERVICE_HOST", "10.0.0.1\n"}}, "", true,
       "web1#10.0.0.1@@0f0e0d0c-0b0a-4908-8706-050403020100", "kubernetes"},
      {"docker", {}, "", true, "web1#3f4fa4a1b5c6", "docker"},
      {"docker, named after the container", {}, "3f4fa4a1b5c6", true, "3f4fa4a1b5c6", "docker"},
      {"machine id", {}, "", false, "web1@@" + kMachineId, "machineId"},
      {"configured name kept with its blanks", {}, " shop-1 ", false, " shop-1 @@" + kMachineId, "machineId"},
      {"configured blanks", {}, "  ", false, "web1@@" + kMachineId, "machineId"},
  };
  for (const auto& c : cases) {
    HostSources s = plainHost(files, c.env);
    if (c.docker) {
      s.CpuSetPath = cpuset;
      s.DockerEnvPath = dockerenv;
    }
    Config conf;
    conf.Hostname = c.configured;
    conf.Environment = "production";
    DaemonDebugInfo info;
    enrichWithHostSpecificValues(conf, info, s);
    EXPECT_EQ(conf.Hostname, c.hostname) << c.name;
    EXPECT_EQ(info.HostType, c.hostType) << c.name;
    // Expected in every row, also where the name and the host type come from another source.
    EXPECT_EQ(info.MachineId, kMachineId) << c.name;
    EXPECT_GT(info.StartupTime, 1700000000) << c.name;
    EXPECT_EQ(info.InstallationSource, "") << c.name;
  }
}

TEST(HostIdentity, NameStableAcrossStartsOnlyWithAMachineIdentifier) {
  HostFiles files;
  HostSources s = plainHost(files, {{"GLOAMERY_SOURCE", " deb "}});
  Config a, b;
  DaemonDebugInfo infoA, infoB;
  enrichWithHostSpecificValues(a, infoA, s);
  enrichWithHostSpecificValues(b, infoB, s);
  EXPECT_EQ(a.Hostname, "web1@@" + kMachineId);
  EXPECT_EQ(a.Hostname, b.Hostname);

  s.MachineIdentifier = [] { return std::optional<std::string>(); };
  int uuids = 0;
  // The counter gives each call a new value, so uuid-1 and uuid-2 below also show that the first
  // start asked for just one identifier.
  s.RandomUuid = [&] { return "uuid-" + std::to_string(++uuids); };
  Config first, second;
  DaemonDebugInfo info;
  enrichWithHostSpecificValues(first, info, s);
  enrichWithHostSpecificValues(second, info, s);
  EXPECT_EQ(first.Hostname, "web1@@uuid-1");
  EXPECT_EQ(second.Hostname, "web1@@uuid-2");
  EXPECT_EQ(info.HostType, "other");
  EXPECT_EQ(info.MachineId, "");
  EXPECT_EQ(info.InstallationSource, " deb ") << "taken as it is";
}

TEST(HostIdentity, MachineIdIsAKeyedHashOfTheMachineIdentifier) {
  // The exact hash is pinned because it is part of the host name: another value would make a known
  // machine appear under a new name.
  EXPECT_EQ(protectedMachineId(kMachineIdentifier), kMachineId);
  EXPECT_EQ(protectedMachineId("another-machine").size(), 64u);
  EXPECT_NE(protectedMachineId("another-machine"), kMachineId);
}

TEST(HostIdentity, FullyQualifiedHostname) {
  HostFiles files;
  struct Case {
    const char* name;
    std::vector<std::string> addresses;
    std::map<std::string, std::vector<std::string>> names;
    const char* want;
  };
  const Case cases[] = {
      {"reverse name with the trailing dot", {"10.1.2.3"}, {{"10.1.2.3", {"web1.dc1.corp."}}}, "web1.dc1.corp"},
      {"no reverse lookup", {"10.1.2.3"}, {}, "web1"},
      {"no addresses", {}, {}, "web1"},
      {"first address without names, second with two",
       {"10.1.2.3", "fe80::1"},
       {{"fe80::1", {"other.example.", "web1.example.org", "web1.second."}}},
       "web1.example.org"},
  };
  for (const auto& c : cases) {
    HostSources s = plainHost(files);
    s.LookupHost = [&](const std::string& host) {
      EXPECT_EQ(host, "web1");
      return c.addresses;
    };
    s.LookupAddr = [&](const std::string& address) {
      auto it = c.names.find(address);
      return it == c.names.end() ? std::vector<std::string>{} : it->second;
    };
    EXPECT_EQ(getFullyQualifiedHostname(s), c.want) << c.name;
  }
  HostSources noName = plainHost(files);
  noName.Hostname = [] { return std::optional<std::string>(); };
  EXPECT_EQ(getFullyQualifiedHostname(noName), "unknown");
}

TEST(HostIdentity, DeadResolverDoesNotHoldStartUp) {
  HostFiles files;
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
  };
  // The lookup can go on after getFullyQualifiedHostname() has given up on it, even past the end
  // of this test. Its lambda therefore owns a share of the gate, which keeps the mutex and the
  // condition variable alive until it is done.
  auto gate = std::make_shared<Gate>();
  HostSources s = plainHost(files);
  s.LookupBudget = 20ms;
  s.LookupHost = [gate](const std::string&) {
    std::unique_lock lock(gate->mu);
    gate->cv.wait(lock, [&] { return gate->open; });
    return std::vector<std::string>{"10.1.2.3"};
  };
  // This would yield web1.late.example if the slow lookup were waited for, so the expected web1
  // shows that the budget ended the wait.
  s.LookupAddr = [](const std::string&) { return std::vector<std::string>{"web1.late.example."}; };
  EXPECT_EQ(getFullyQualifiedHostname(s), "web1");
  // Setting the flag under the mutex keeps the waiter from missing it. The lock is declared last,
  // so it is released before the test drops its share of the gate.
  std::lock_guard lock(gate->mu);
  gate->open = true;  // lets the abandoned lookup finish
  gate->cv.notify_all();
}

TEST(HostIdentity, ContainerIdFromMountInfoAndCpuSet) {
  HostFiles files;
  const std::string hostnameMount = "/var/lib/docker/containers/" + kContainer64 + "/hostname /etc/hostname rw";
  struct Case {
    const char* name;
    std::string mountinfo;
    std::optional<std::string> want;
  };
  // Ids of 63 characters or in upper case are refused, and of two ids the first wins. The 64 KiB
  // row is filled up to exactly 65536 bytes before the line end and is still read. After the line
  // of 70000 the reading stops, so the valid mount on the next line is not found.
  const Case cases[] = {
      {"docker mount",
       "1 0 0:1 / / rw - overlay overlay rw\n2 1 0:2 " + hostnameMount + ",relatime - ext4 /dev/sda1 rw\n",
       "3f4fa4a1b5c6"},
      {"last line without line end", "2 1 0:2 " + hostnameMount, "3f4fa4a1b5c6"},
      {"upper-case id", "2 1 0:2 /containers/" + std::string(64, 'A') + "/hostname /etc/hostname rw\n",
       std::nullopt},
      {"63 characters", "2 1 0:2 /containers/" + std::string(63, 'a') + "/hostname /etc/hostname rw\n",
       std::nullopt},
      {"first of two", "/" + std::string(64, 'b') + "/hostname /etc/hostname\n" + hostnameMount + "\n", "bbbbbbbbbbbb"},
      {"a line of 64 KiB is read", std::string(65536 - hostnameMount.size(), 'x') + hostnameMount + "\n",
       "3f4fa4a1b5c6"},
      {"a longer line ends the reading",
       std::string(70000, 'x') + "\n" + hostnameMount + "\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    std::string path = files.write("mountinfo", c.mountinfo);
    EXPECT_EQ(extractDockerContainerIdFromMountInfoFile(path), c.want) << c.name;
  }
  EXPECT_EQ(extractDockerContainerIdFromMountInfoFile(files.missing("nothing")), std::nullopt);

  struct CpuSet {
    std::string text;
    std::optional<std::string> want;
  };
  // The shortest accepted text is "/docker/" with its 8 characters plus 12 of the id, 20 in all;
  // with 11 of the id it is 19 long and gives none.
  const CpuSet cpusets[] = {
      {"/docker/" + kContainer64 + "\n", "3f4fa4a1b5c6"},
      {"/docker/abcdef012345", "abcdef012345"},  // exactly 20 characters
      {"/docker/abcdef01234", std::nullopt},
      {"/\n", std::nullopt},
      {"/kubepods/" + kContainer64, std::nullopt},
  };
  for (const auto& c : cpusets) {
    // MountInfoPath is the same file that the loop above wrote. Its last case left it empty, so it
    // offers no id here and the answers depend on the cpuset text; keep a case without an id in
    // last place.
    HostSources s = plainHost(files);
    s.CpuSetPath = files.write("cpuset", c.text);
    EXPECT_EQ(getDockerContainerIdFromCpuSet(s), c.want) << c.text;
    EXPECT_EQ(isDocker(s), c.want.has_value()) << c.text;
    EXPECT_EQ(getDockerContainerId(s), c.want.value_or("web1")) << "the host name stands in: " << c.text;
  }
}

TEST(HostIdentity, GetEnvTrimmed) {
  GetEnv env = [](std::string_view name) -> std::string {
    if (name == "A") return "\r\n  web.1 \t\n";
    if (name == "B") return " \r\n ";
    return "";
  };
  // Blanks, tabs and line ends go from both ends; a value of nothing else reads like an unset one,
  // which matches the blank dyno row above.
  EXPECT_EQ(getEnvTrimmed(env, "A"), "web.1");
  EXPECT_EQ(getEnvTrimmed(env, "B"), "");
  EXPECT_EQ(getEnvTrimmed(env, "UNSET"), "");
}

}  // namespace
}  // namespace gl
