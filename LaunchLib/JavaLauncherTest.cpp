#include "JavaLauncher.h"

#include "LauncherSettings.h"
#include "Process.h"
#include "ScopedEnvironment.h"
#include "TempDir.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <thread>
#include <utility>

namespace {

using fixture::TempDir;
using Texts = std::vector<std::string>;
using namespace std::chrono_literals;

const std::string javaHome = MORV_TEST_JAVA_HOME;
const std::string wrapperClass = "launchtest/RecordingWrapper";

// A data folder of its own (XDG_DATA_HOME points into a temp folder), and
// runtime folders whose "libjvm.so" is whatever library a test needs.
class JavaLauncherTest : public ::testing::Test {
 protected:
  void SetUp() override { fixture::makeFolders(workDir); }

  // A runtime folder laid out like an unpacked runtime, its libjvm.so a
  // link to `library`.
  std::string runtimeWith(const std::string& library, const std::string& name = "runtime") {
    const std::string folder = temp / name;
    fixture::makeFolders(folder + "/lib/server");
    fixture::makeFolders(folder + "/bin");
    EXPECT_EQ(symlink(library.c_str(), (folder + "/lib/server/libjvm.so").c_str()), 0);
    return folder;
  }

  // A launcher that has loaded a library that cannot make a VM, so that
  // Initialize has set the working folder and the jar list.
  std::unique_ptr<JavaLauncher> initialized(const Texts& mainJars = {"client.jar"}) {
    auto launcher = std::make_unique<JavaLauncher>(&settings);
    launcher->FindRuntimePath(runtimeWith(MORV_TEST_NO_JNI_RUNTIME, "runtime" + std::to_string(++runtimes)));
    testing::internal::CaptureStdout();
    for (const auto& jar : mainJars) {
      launcher->SetMainJAR(jar);
      EXPECT_TRUE(launcher->Initialize());
    }
    testing::internal::GetCapturedStdout();
    return launcher;
  }

  TempDir temp;
  ScopedEnvironment dataHome{"XDG_DATA_HOME", temp / "data"};
  const std::string workDir = temp / "data/Morv Radiza";
  LauncherSettings settings;
  int runtimes = 0;
};

TEST_F(JavaLauncherTest, FindRuntimePathTakesTheJvmLibraryBelowTheFolder) {
  JavaLauncher launcher(&settings);
  const std::string runtime = runtimeWith(MORV_TEST_NO_JNI_RUNTIME);
  launcher.FindRuntimePath(runtime);
  EXPECT_EQ(launcher.Params().runtimeLibrary, runtime + "/lib/server/libjvm.so");
  EXPECT_EQ(launcher.Params().runtimeBinDirectory, runtime + "/bin");

  // A folder without one, or no folder at all, changes nothing.
  fixture::makeFolders(temp / "empty/lib");
  launcher.FindRuntimePath(temp / "empty");
  testing::internal::CaptureStdout();
  launcher.FindRuntimePath(temp / "missing");
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(launcher.Params().runtimeLibrary, runtime + "/lib/server/libjvm.so");
  EXPECT_EQ(launcher.Params().runtimeBinDirectory, runtime + "/bin");
}

TEST_F(JavaLauncherTest, FindRuntimePathLooksInOrBesideTheDataFolder) {
  const struct {
    bool insideDataFolder;
    std::string runtime;
  } cases[] = {
      {true, workDir + "/runtime"},
      {false, workDir + "/../runtime"},
  };
  fixture::makeFolders(workDir + "/runtime/lib/server");
  fixture::writeFile(workDir + "/runtime/lib/server/libjvm.so", "");
  fixture::makeFolders(temp / "data/runtime/lib/server");
  fixture::writeFile(temp / "data/runtime/lib/server/libjvm.so", "");
  for (const auto& row : cases) {
    SCOPED_TRACE(row.runtime);
    JavaLauncher launcher(&settings);
    testing::internal::CaptureStdout();
    launcher.FindRuntimePath(row.insideDataFolder);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), workDir + "\n");
    EXPECT_EQ(launcher.Params().runtimeLibrary, row.runtime + "/lib/server/libjvm.so");
    EXPECT_EQ(launcher.Params().runtimeBinDirectory, row.runtime + "/bin");
  }
}

TEST_F(JavaLauncherTest, InitializeLoadsTheRuntimeAndFindsTheMainJar) {
  const std::string loadable = runtimeWith(MORV_TEST_NO_JNI_RUNTIME, "loadable") + "/lib/server/libjvm.so";
  fixture::makeFolders(temp / "broken/lib/server");
  const std::string broken = temp / "broken/lib/server/libjvm.so";
  fixture::writeFile(broken, "not a library");
  fixture::writeFile(workDir + "/client.jar", "jar");

  const struct {
    const char* name;
    std::string runtime;  // given to FindRuntimePath; empty: none
    bool overridePath;
    std::string javaPath;
    std::string mainJar;
    bool result;
    std::string out;
    std::string errStart;
    Texts jarFiles;
  } cases[] = {
      {"no runtime library", "", false, "", "client.jar", false, "Failed to find jvm installation.\n", "", {}},
      {"settings override with a path", temp / "loadable", true, "/opt/java", "client.jar", false,
       "Unable to find jvm.dll at specified location.\nFailed to find jvm installation.\n", "", {}},
      {"settings override without a path", temp / "loadable", true, "", "client.jar", false,
       "A path must be specified to override the default java path\nFailed to find jvm installation.\n", "", {}},
      {"library that cannot be loaded", temp / "broken", false, "", "client.jar", false,
       "Runtime path: " + broken + "\n", "Failed to load jvm.dll\n", {}},
      {"main jar found", temp / "loadable", false, "", "client.jar", true,
       "Runtime path: " + loadable + "\nWorking Directory: " + workDir + "\n", "", {workDir + "/client.jar"}},
      {"main jar missing", temp / "loadable", false, "", "client_other.jar", true,
       "Runtime path: " + loadable + "\nWorking Directory: " + workDir + "\n", "", {}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    LauncherSettings rowSettings;
    rowSettings.overrideDefaultJavaPath = row.overridePath;
    rowSettings.javaPath = row.javaPath;
    JavaLauncher launcher(&rowSettings);
    if (!row.runtime.empty()) launcher.FindRuntimePath(row.runtime);
    launcher.SetMainJAR(row.mainJar);

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(launcher.Initialize(), row.result);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), row.out);
    EXPECT_EQ(err.substr(0, row.errStart.size()), row.errStart);
    if (row.errStart.empty()) {
      EXPECT_EQ(err, "");
    }
    EXPECT_EQ(launcher.JarFiles(), row.jarFiles);
    EXPECT_EQ(launcher.Params().workingDirectory, row.result ? workDir : "");
  }
}

TEST_F(JavaLauncherTest, ClassPathHoldsTheJarsThenTheAdditionalPaths) {
  fixture::writeFile(workDir + "/client.jar", "jar");
  const struct {
    const char* name;
    Texts mainJars;  // one Initialize for each
    Texts additionalPaths;
    std::string expected;
  } cases[] = {
      {"nothing found", {"missing.jar"}, {}, "-Djava.class.path="},
      {"only an additional path", {"missing.jar"}, {"/lib/z.jar"}, "-Djava.class.path=:" + workDir + "/lib/z.jar"},
      {"the main jar", {"client.jar"}, {}, "-Djava.class.path=" + workDir + "/client.jar"},
      {"an absolute main jar", {"/x/y.jar"}, {}, "-Djava.class.path=/x/y.jar"},
      {"two jars and two additional paths",
       {"/a/x.jar", "/a/y.jar"},
       {"/lib/z.jar", "/natives"},
       "-Djava.class.path=/a/x.jar:/a/y.jar:" + workDir + "/lib/z.jar:" + workDir + "/natives"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    auto launcher = initialized(row.mainJars);
    for (const auto& path : row.additionalPaths) launcher->AddAdditionalPath(path);
    EXPECT_EQ(launcher->CreateClasspathString(), row.expected);
  }
}

TEST_F(JavaLauncherTest, OptionsComeInTheLaunchersOrderAndTheCountAddsTheVerboseFlags) {
  fixture::writeFile(workDir + "/client.jar", "jar");
  settings.AddJVMArgs("-Xmx1024m -Dfoo=bar");
  auto launcher = initialized();
  const Texts expected = {
      "-Dworkdir=" + workDir,
      "-Djava.class.path=" + workDir + "/client.jar",
      "-Djava.library.path=" + workDir,
      "-Djava.awt.headless=false",
      "-Xmx1024m",
      "-Dfoo=bar",
  };
  EXPECT_EQ(launcher->CreateOptions(), expected);
  EXPECT_EQ(launcher->GetNumberOfOptions(), 6);

  settings.verboseGC = 1;
  EXPECT_EQ(launcher->GetNumberOfOptions(), 7);
  settings.verboseJni = settings.verboseClass = 1;
  EXPECT_EQ(launcher->GetNumberOfOptions(), 9);
  EXPECT_EQ(launcher->CreateOptions(), expected);

  // The native path follows the working folder directly; an empty VM
  // option (two blanks in a row) is passed as it is.
  launcher->SetNativeLibraryPath("/natives");
  settings.AddJVMArgs(" -Dlast=1");
  const Texts options = launcher->CreateOptions();
  EXPECT_EQ(options[2], "-Djava.library.path=" + workDir + "/natives");
  EXPECT_EQ(Texts(options.begin() + 6, options.end()), (Texts{"", "-Dlast=1"}));
}

TEST_F(JavaLauncherTest, FindLibrariesAddsTheWorkingFoldersJarsTheListLacks) {
  for (const char* name : {"client.jar", "extra.jar", "notes.txt", "old.jar.bak"})
    fixture::writeFile(workDir + "/" + name, "x");
  auto launcher = initialized();
  Texts list = {workDir + "/client.jar"};
  launcher->FindLibraries(list);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], workDir + "/client.jar");
  std::sort(list.begin() + 1, list.end());
  EXPECT_EQ(list[1], workDir + "/extra.jar");
  EXPECT_EQ(list[2], workDir + "/old.jar.bak");
}

// Runtime libraries that load but cannot make a VM, and what each reports.
const struct {
  const char* name;
  std::string library;
  std::string message;
} kUnusableRuntimes[] = {
    {"no JNI_CreateJavaVM", MORV_TEST_NO_JNI_RUNTIME, "has no JNI_CreateJavaVM"},
    {"JNI_CreateJavaVM refuses", MORV_TEST_REFUSING_RUNTIME, "Failed to create the Java VM (JNI error -4)"},
};

// Runtimes that load but cannot make a VM: the launcher phase still ends,
// reports why, and says it failed; the game phase then fails the same way.
TEST_F(JavaLauncherTest, ARuntimeWithoutAUsableVmEndsThePhasesAsFailed) {
  settings.AddJVMArgs("-Xss2m");
  for (const auto& row : kUnusableRuntimes) {
    SCOPED_TRACE(row.name);
    auto launcher = std::make_unique<JavaLauncher>(&settings);
    launcher->FindRuntimePath(runtimeWith(row.library, row.name));
    testing::internal::CaptureStdout();
    ASSERT_TRUE(launcher->Initialize());
    testing::internal::GetCapturedStdout();

    // The callback may outlive this scope on the VM thread: it owns its state.
    auto calls = std::make_shared<std::promise<std::thread::id>>();
    auto called = calls->get_future();
    launcher->SetLauncherDoneCallback([calls] { calls->set_value(std::this_thread::get_id()); });
    EXPECT_FALSE(launcher->IsLauncherDone());

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ASSERT_TRUE(launcher->StartProgram());
    ASSERT_EQ(called.wait_for(60s), std::future_status::ready);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Number of options: 5\n");
    EXPECT_NE(err.find(row.message), std::string::npos) << err;
    EXPECT_NE(called.get(), std::this_thread::get_id());
    EXPECT_TRUE(launcher->IsLauncherDone());
    EXPECT_TRUE(launcher->LauncherFailed());

    auto gameCalls = std::make_shared<std::promise<std::thread::id>>();
    auto gameCalled = gameCalls->get_future();
    launcher->SetLauncherDoneCallback([gameCalls] { gameCalls->set_value(std::this_thread::get_id()); });
    testing::internal::CaptureStderr();
    launcher->startJava(false);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(row.message), std::string::npos);
    ASSERT_EQ(gameCalled.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(gameCalled.get(), std::this_thread::get_id());
    EXPECT_TRUE(launcher->LauncherFailed());
  }
}

// A VM that cannot be made ahead is reported once: the phases that follow
// end as failed at once, without trying (and reporting) again.
TEST_F(JavaLauncherTest, AVmThatCannotBeMadeAheadIsNotTriedAgain) {
  for (const auto& row : kUnusableRuntimes) {
    SCOPED_TRACE(row.name);
    auto launcher = std::make_unique<JavaLauncher>(&settings);
    launcher->FindRuntimePath(runtimeWith(row.library, row.name));
    testing::internal::CaptureStdout();
    ASSERT_TRUE(launcher->Initialize());
    testing::internal::GetCapturedStdout();

    testing::internal::CaptureStderr();
    EXPECT_FALSE(launcher->CreateVm());
    EXPECT_NE(testing::internal::GetCapturedStderr().find(row.message), std::string::npos);
    EXPECT_TRUE(launcher->LauncherFailed());
    EXPECT_FALSE(launcher->IsLauncherDone()) << "no phase has run yet";

    auto calls = std::make_shared<std::promise<void>>();
    auto called = calls->get_future();
    launcher->SetLauncherDoneCallback([calls] { calls->set_value(); });
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ASSERT_TRUE(launcher->StartProgram());
    ASSERT_EQ(called.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(launcher->IsLauncherDone());
    EXPECT_TRUE(launcher->LauncherFailed());

    launcher->SetLauncherDoneCallback({});
    testing::internal::CaptureStderr();
    launcher->startJava(false);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
}

TEST_F(JavaLauncherTest, StartJavaWithoutALoadedRuntimeFailsCleanly) {
  JavaLauncher launcher(&settings);
  testing::internal::CaptureStderr();
  launcher.startJava(true);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("no Java runtime library is loaded"), std::string::npos);
  EXPECT_TRUE(launcher.IsLauncherDone());
  EXPECT_TRUE(launcher.LauncherFailed());
}

// What the recording wrapper wrote for one run of its main.
struct WrapperCall {
  std::string thread;  // the Java name of the thread that ran main
  std::string initialisedOn;  // the class's initialisation, when it happened right before this call
  Texts args;
  std::map<std::string, std::string> properties;
  Texts options;  // the VM's input arguments (the class path is not among them)
};

std::vector<WrapperCall> readRecord(const std::string& path) {
  std::vector<WrapperCall> calls;
  std::istringstream lines(fixture::readFile(path));
  std::string initialisedOn;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("initialised on ", 0) == 0) {
      initialisedOn = line.substr(15);
    } else if (line == "call") {
      calls.emplace_back();
      calls.back().initialisedOn = std::exchange(initialisedOn, "");
    } else if (calls.empty()) {
      ADD_FAILURE() << "record starts with " << line;
    } else if (line.rfind("thread ", 0) == 0) {
      calls.back().thread = line.substr(7);
    } else if (line.rfind("arg ", 0) == 0) {
      calls.back().args.push_back(line.substr(4));
    } else if (line.rfind("option ", 0) == 0) {
      calls.back().options.push_back(line.substr(7));
    } else if (line.rfind("property ", 0) == 0) {
      const auto equals = line.find('=');
      calls.back().properties[line.substr(9, equals - 9)] = line.substr(equals + 1);
    }
  }
  return calls;
}

// Each case runs JavaLauncherTestHost, which drives a JavaLauncher the way
// the launcher does with the machine's JDK as the runtime, in a process of
// its own: a process can make only one Java VM.
class JavaLauncherVmTest : public JavaLauncherTest {
 protected:
  void SetUp() override {
    JavaLauncherTest::SetUp();
    std::filesystem::copy_file(MORV_TEST_WRAPPER_JAR, workDir + "/client.jar");
  }

  // Runs the host with `shellPrefix` (e.g. a ulimit) before it, the VM
  // options `jvmArgs` after the one naming the record, `flags` and the main
  // arguments `mainArgs`; returns its exit status.
  int runHost(const std::string& jvmArgs, const Texts& flags, const Texts& mainArgs,
              const std::string& shellPrefix = "true", const std::string& mainClass = wrapperClass) {
    Texts argv = {"/bin/sh", "-c", shellPrefix + " && exec \"$0\" \"$@\"", MORV_TEST_VM_HOST, javaHome, "client.jar",
                  mainClass, "-Dlaunchtest.record=" + record + (jvmArgs.empty() ? "" : " " + jvmArgs)};
    argv.insert(argv.end(), flags.begin(), flags.end());
    argv.push_back("--");
    argv.insert(argv.end(), mainArgs.begin(), mainArgs.end());
    host = std::make_unique<fixture::Process>(argv, Texts{"XDG_DATA_HOME=" + temp / "data"});
    const int status = host->wait(180s);
    out = host->out();
    err = host->err();
    return status;
  }

  // The checks of RunsBothPhasesWithTheLaunchersOptions for one run.
  void expectBothPhasesWithTheLaunchersOptions();

  const std::string record = temp / "record.txt";
  std::unique_ptr<fixture::Process> host;
  std::string out, err;
};

// Both phases see the same launch whether the VM is made by the VM thread
// or ahead of it by another thread (CreateVm, as on a warm start).
TEST_F(JavaLauncherVmTest, RunsBothPhasesWithTheLaunchersOptions) {
  for (const bool ahead : {false, true}) {
    SCOPED_TRACE(ahead ? "VM created ahead" : "VM created by the VM thread");
    std::remove(record.c_str());
    Texts flags = {"--verbose-gc", "--game-phase"};
    if (ahead) flags.push_back("--create-vm-first");
    ASSERT_EQ(runHost("-Xmx64m  -Dfoo=bar", flags, {"hash=abc"}), 0) << out << err;
    if (ahead) {
      EXPECT_NE(out.find("VM created ahead\n"), std::string::npos) << out;
    }
    expectBothPhasesWithTheLaunchersOptions();
  }
}

void JavaLauncherVmTest::expectBothPhasesWithTheLaunchersOptions() {
  EXPECT_NE(out.find("Runtime path: " + javaHome + "/lib/server/libjvm.so\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Working Directory: " + workDir + "\n"), std::string::npos) << out;
  // 4 + the record option, -Xmx64m, the empty option, -Dfoo=bar + verboseGC.
  EXPECT_NE(out.find("Number of options: 9\n"), std::string::npos) << out;
  EXPECT_NE(out.find("done callback on the VM thread\n"), std::string::npos) << out;
  EXPECT_NE(out.find("launcher phase done\n"), std::string::npos) << out;
  EXPECT_NE(out.find("done callback on the calling thread\n"), std::string::npos) << out;
  EXPECT_NE(out.find("game phase done\n"), std::string::npos) << out;
  EXPECT_EQ(err.find("Exception"), std::string::npos) << err;

  const auto calls = readRecord(record);
  ASSERT_EQ(calls.size(), 2u);
  // The class is initialised once, by the launcher phase, also when a VM
  // made ahead loaded it: none of the client's code runs before that phase.
  EXPECT_EQ(calls[0].initialisedOn, calls[0].thread);
  EXPECT_EQ(calls[1].initialisedOn, "");
  EXPECT_EQ(calls[0].args, (Texts{"hash=abc", "-launcher"}));
  EXPECT_EQ(calls[1].args, (Texts{"hash=abc"}));
  const std::map<std::string, std::string> properties = {
      {"workdir", workDir},
      {"java.class.path", workDir + "/client.jar"},
      {"java.library.path", workDir},
      {"java.awt.headless", "false"},
  };
  const Texts options = {
      "-Dworkdir=" + workDir, "-Djava.library.path=" + workDir, "-Djava.awt.headless=false",
      "-Dlaunchtest.record=" + record, "-Xmx64m", "", "-Dfoo=bar",
  };
  for (const auto& call : calls) {
    EXPECT_EQ(call.properties, properties);
    EXPECT_EQ(call.options, options);
  }
}

// The VM thread runs the Java code on a stack as large as the process's
// soft stack limit; an unlimited limit leaves the system's default.
TEST_F(JavaLauncherVmTest, TheVmThreadStackFollowsTheStackLimit) {
  rlimit stackLimit{};
  ASSERT_EQ(getrlimit(RLIMIT_STACK, &stackLimit), 0);
  const struct {
    std::string limit;
    rlim_t bytes;
    std::string expected;  // empty: any size
  } cases[] = {
      {"16384", rlim_t{16} << 20, "VM thread stack size: 16777216\n"},
      {"unlimited", RLIM_INFINITY, ""},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE("ulimit -s " + row.limit);
    // The soft limit can be raised up to the hard limit only.
    if (stackLimit.rlim_max != RLIM_INFINITY && (row.bytes == RLIM_INFINITY || row.bytes > stackLimit.rlim_max)) {
      std::cout << "hard stack limit too low for ulimit -s " << row.limit << "; case left out" << std::endl;
      continue;
    }
    ASSERT_EQ(runHost("", {}, {"hash=abc"}, "ulimit -s " + row.limit), 0) << out << err;
    EXPECT_NE(out.find("launcher phase done\n"), std::string::npos) << out;
    EXPECT_NE(out.find(row.expected.empty() ? "VM thread stack size: " : row.expected), std::string::npos) << out;
    EXPECT_EQ(readRecord(record).size(), 1u);
    std::remove(record.c_str());
  }
}

TEST_F(JavaLauncherVmTest, AMissingMainClassIsReportedAndBothPhasesEnd) {
  ASSERT_EQ(runHost("", {"--game-phase"}, {"hash=abc"}, "true", "launchtest/Missing"), 0) << out << err;
  EXPECT_NE(out.find("launcher phase done\n"), std::string::npos) << out;
  EXPECT_NE(out.find("game phase done\n"), std::string::npos) << out;
  const auto first = err.find("java.lang.NoClassDefFoundError: launchtest/Missing");
  ASSERT_NE(first, std::string::npos) << err;
  EXPECT_NE(err.find("java.lang.NoClassDefFoundError: launchtest/Missing", first + 1), std::string::npos) << err;
  EXPECT_FALSE(fixture::exists(record));
}

TEST_F(JavaLauncherVmTest, AnExceptionFromMainIsReportedAndTheGamePhaseStillRuns) {
  ASSERT_EQ(runHost("", {"--game-phase"}, {"hash=abc", "throw"}), 0) << out << err;
  const std::string thrown = "java.lang.IllegalStateException: thrown by the recording wrapper";
  const auto first = err.find(thrown);
  ASSERT_NE(first, std::string::npos) << err;
  EXPECT_NE(err.find(thrown, first + 1), std::string::npos) << err;
  EXPECT_NE(out.find("launcher phase done\n"), std::string::npos) << out;
  EXPECT_NE(out.find("game phase done\n"), std::string::npos) << out;

  // Reported and cleared before the thread leaves the VM: the uncaught
  // exception handler never sees it.
  EXPECT_EQ(fixture::readFile(record).find("uncaught"), std::string::npos) << fixture::readFile(record);
  const auto calls = readRecord(record);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args, (Texts{"hash=abc", "throw", "-launcher"}));
  EXPECT_EQ(calls[1].args, (Texts{"hash=abc", "throw"}));
}

// The game ends the process through System.exit while the VM thread's
// leftovers and the library's globals are still around.
TEST_F(JavaLauncherVmTest, TheGameEndsTheProcessWithItsExitStatus) {
  EXPECT_EQ(runHost("", {"--game-phase"}, {"hash=abc", "exit=7"}), 7) << out << err;
  EXPECT_EQ(out.find("game phase done"), std::string::npos) << out;
  EXPECT_EQ(readRecord(record).size(), 2u);
}

// The launcher's own options (the class cache's) reach the VM after the
// others, made ahead or not, and leave the printed count as it was; the
// exit hook runs when the game ends the process, with its status.
TEST_F(JavaLauncherVmTest, ExtraOptionsReachTheVmUncountedAndTheExitHookRuns) {
  for (const bool ahead : {false, true}) {
    SCOPED_TRACE(ahead ? "VM created ahead" : "VM created by the VM thread");
    std::remove(record.c_str());
    Texts flags = {"--game-phase", "--extra-option", "-Dextra=1", "--extra-option", "-Xlog:disable", "--exit-hook"};
    if (ahead) flags.push_back("--create-vm-first");
    EXPECT_EQ(runHost("-Xmx64m", flags, {"hash=abc", "exit=5"}), 5) << out << err;
    EXPECT_NE(out.find("Number of options: 6\n"), std::string::npos) << out;
    EXPECT_NE(out.find("VM created callback\n"), std::string::npos) << out;
    EXPECT_NE(out.find("exit hook 5\n"), std::string::npos) << out;
    const auto calls = readRecord(record);
    ASSERT_EQ(calls.size(), 2u);
    // The VM lists the hook's option among its input arguments as "exit".
    EXPECT_EQ(calls[1].options,
              (Texts{"-Dworkdir=" + workDir, "-Djava.library.path=" + workDir, "-Djava.awt.headless=false",
                     "-Dlaunchtest.record=" + record, "-Xmx64m", "-Dextra=1", "-Xlog:disable", "exit"}));
  }
}

}  // namespace
