// scripts/install-deps.sh as it would run on other releases than this
// machine's: dpkg-query, apt-cache, apt-get and clang are stand-ins that play
// a release's package set, and the test reads what the script asked apt to
// install. This machine only reaches Debian 12's archive, so the other
// releases' names cannot be tried for real.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "cli/cli_process.h"
#include "support/env.h"
#include "support/process.h"

namespace zem::testing {
namespace {

namespace fs = std::filesystem;

void Stub(const std::string& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/bash\n" << body << "\n";
  fs::permissions(path, fs::perms::owner_all);
}

// A release: which of the script's packages are not installed yet, which
// names apt does not offer, and the clang it has.
struct Release {
  const char* name;
  const char* missing;
  const char* unoffered;
  const char* clang_version;
  bool clang_runtime_present;
  const char* want_installed;  // what apt-get install is asked for, in order
  const char* set = "";        // the script's argument: "run", or none for everything
};

TEST(InstallDeps, PicksTheNamesEachReleaseOffers) {
  const Release releases[] = {
      {"everything in place", "", "", "14.0.6", true, ""},
      {"Debian 12, two missing", "libjpeg62-turbo-dev libjpeg-turbo8-dev libjpeg-dev nginx-light nginx",
       "libjpeg-turbo8-dev", "14.0.6", true, "libjpeg62-turbo-dev nginx-light"},
      {"Ubuntu 22.04: libjpeg-turbo8, chromium-browser, the runtime in libclang-common",
       "libjpeg62-turbo-dev libjpeg-turbo8-dev libjpeg-dev chromium chromium-browser libclang-rt-14-dev",
       "libjpeg62-turbo-dev chromium libclang-rt-14-dev", "14.0.0", false,
       "libjpeg-turbo8-dev chromium-browser\nlibclang-common-14-dev"},
      {"Debian 13: no nginx-light, a newer clang", "nginx-light nginx libclang-rt-19-dev", "nginx-light", "19.1.7",
       false, "nginx\nlibclang-rt-19-dev"},
      {"an alternative already installed counts", "libjpeg62-turbo-dev libjpeg-turbo8-dev", "", "14.0.6", true, ""},
      // Only what building and running the service needs: no browser, no
      // clang or its runtime, no test frameworks.
      {"the run set on a machine without the test packages",
       "gifsicle pngquant chromium chromium-browser libgtest-dev clang libclang-rt-14-dev", "chromium-browser",
       "14.0.6", false, "gifsicle", "run"},
  };
  for (const Release& r : releases) {
    TempDir tmp("deps");
    const std::string bin = tmp / "bin";
    const std::string log = tmp / "apt.log";
    fs::create_directories(bin);
    Stub(bin + "/dpkg-query",
         "pkg=${@: -1}; for m in $ZT_MISSING; do [ \"$m\" = \"$pkg\" ] && exit 1; done; echo 'install ok installed'");
    Stub(bin + "/apt-cache",
         "[ \"$1\" = policy ] || exit 0; pkg=$2; echo \"$pkg:\"; echo '  Installed: (none)';"
         "for u in $ZT_UNOFFERED; do [ \"$u\" = \"$pkg\" ] && { echo '  Candidate: (none)'; exit 0; }; done;"
         "echo '  Candidate: 1.0'");
    Stub(bin + "/apt-get", "[ \"$1\" = install ] || exit 0; shift; echo \"${@:4}\" >> " + log);
    Stub(bin + "/clang",
         "case $1 in -dumpversion) echo $ZT_CLANG;; -print-file-name=*) "
         "if [ -n \"$ZT_RT\" ]; then echo /bin/sh; else echo \"${1#*=}\"; fi;; esac");
    std::vector<std::string> argv = {"/bin/bash", SourceDir() + "/scripts/install-deps.sh"};
    if (*r.set) argv.push_back(r.set);
    Process p({.argv = argv,
               .env = {"PATH=" + bin + ":/usr/bin:/bin", std::string("ZT_MISSING=") + r.missing,
                       std::string("ZT_UNOFFERED=") + r.unoffered, std::string("ZT_CLANG=") + r.clang_version,
                       std::string("ZT_RT=") + (r.clang_runtime_present ? "1" : "")},
               .output_base = tmp / "run"});
    ASSERT_EQ(p.Wait(std::chrono::seconds(120)), 0) << r.name << "\n" << p.Out() << p.Err();
    std::string asked = ReadFileText(log);
    if (!asked.empty() && asked.back() == '\n') asked.pop_back();
    EXPECT_EQ(asked, r.want_installed) << r.name << "\n" << p.Out();
  }
}

TEST(InstallDeps, SaysWhenNoNameOfAChoiceIsOffered) {
  TempDir tmp("deps");
  const std::string bin = tmp / "bin";
  fs::create_directories(bin);
  Stub(bin + "/dpkg-query",
       "[ \"${@: -1}\" = nginx-light ] || [ \"${@: -1}\" = nginx ] && exit 1; echo 'install ok installed'");
  Stub(bin + "/apt-cache", "echo '  Candidate: (none)'");
  Stub(bin + "/apt-get", "exit 0");
  Stub(bin + "/clang", "case $1 in -dumpversion) echo 14;; *) echo /bin/sh;; esac");
  Process p({.argv = {"/bin/bash", SourceDir() + "/scripts/install-deps.sh"},
             .env = {"PATH=" + bin + ":/usr/bin:/bin"},
             .output_base = tmp / "run"});
  EXPECT_EQ(p.Wait(std::chrono::seconds(120)), 1);
  EXPECT_NE(p.Err().find("none of these packages is offered by apt: nginx-light nginx"), std::string::npos) << p.Err();
}

}  // namespace
}  // namespace zem::testing
