// Drives a JavaLauncher the way the launcher does, in a process of its own,
// for the tests that need a real Java VM (a process can create only one).
//
//   JavaLauncherTestHost RUNTIME_FOLDER MAIN_JAR MAIN_CLASS JVM_ARGS
//                        [--verbose-gc] [--game-phase] [--create-vm-first]
//                        [--extra-option OPTION]... [--exit-hook]
//                        [-- MAIN_ARGS...]
//
// --create-vm-first has the VM made ahead of StartProgram (CreateVm) on a
// thread of its own, as a warm start of the launcher does. --extra-option
// adds an option the launcher's count leaves out (SetExtraOptions);
// --exit-hook sets an exit hook that prints "exit hook <status>". The VM's
// creation is always reported ("VM created callback").
//
// The data folder comes from the environment (XDG_DATA_HOME). Prints what
// it sees on standard output; exits with 0 when both wanted phases ran, 3
// when Initialize failed, 4 when the VM thread could not be started, 5 when
// the launcher phase did not end in time, 2 on a bad command line.
#include "JavaLauncher.h"
#include "LauncherSettings.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Bounded: a VM that never reports back fails the test instead of hanging it.
bool waitFor(const std::atomic<int>& counter, int wanted) {
  for (int tick = 0; tick < 12000; ++tick) {
    if (counter.load() >= wanted) return true;
    usleep(10000);
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::cerr << "usage: " << argv[0]
              << " RUNTIME_FOLDER MAIN_JAR MAIN_CLASS JVM_ARGS [--verbose-gc] [--game-phase] [--create-vm-first]"
                 " [-- ARGS...]"
              << std::endl;
    return 2;
  }
  LauncherSettings settings;
  bool gamePhase = false;
  bool createVmFirst = false;
  bool exitHook = false;
  std::vector<std::string> extraOptions;
  std::vector<std::string> mainArgs;
  for (int index = 5; index < argc; ++index) {
    if (std::strcmp(argv[index], "--") == 0) {
      mainArgs.assign(argv + index + 1, argv + argc);
      break;
    }
    if (std::strcmp(argv[index], "--verbose-gc") == 0) {
      settings.verboseGC = 1;
    } else if (std::strcmp(argv[index], "--game-phase") == 0) {
      gamePhase = true;
    } else if (std::strcmp(argv[index], "--create-vm-first") == 0) {
      createVmFirst = true;
    } else if (std::strcmp(argv[index], "--extra-option") == 0 && index + 1 < argc) {
      extraOptions.push_back(argv[++index]);
    } else if (std::strcmp(argv[index], "--exit-hook") == 0) {
      exitHook = true;
    } else {
      std::cerr << "unknown option " << argv[index] << std::endl;
      return 2;
    }
  }

  settings.Initialize();
  settings.AddJVMArgs(argv[4]);

  // Made once and never deleted, as in the launcher.
  auto* launcher = new JavaLauncher(&settings);
  launcher->SetMainJAR(argv[2]);
  launcher->SetMainClass(argv[3]);
  launcher->FindRuntimePath(std::string(argv[1]));
  launcher->SetCmdLineArgs(mainArgs);

  launcher->SetExtraOptions(extraOptions);
  if (exitHook) launcher->SetExitHook([](int status) { std::cout << "exit hook " << status << std::endl; });
  launcher->SetVmCreatedCallback([] { std::cout << "VM created callback" << std::endl; });

  static std::atomic<int> callbacks{0};
  const std::thread::id mainThread = std::this_thread::get_id();
  launcher->SetLauncherDoneCallback([mainThread] {
    if (std::this_thread::get_id() == mainThread) {
      std::cout << "done callback on the calling thread" << std::endl;
    } else {
      std::cout << "done callback on the VM thread" << std::endl;
      pthread_attr_t attributes;
      std::size_t stackSize = 0;
      if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        pthread_attr_getstacksize(&attributes, &stackSize);
        pthread_attr_destroy(&attributes);
      }
      std::cout << "VM thread stack size: " << stackSize << std::endl;
    }
    ++callbacks;
  });

  if (!launcher->Initialize()) return 3;
  if (createVmFirst) {
    bool created = false;
    std::thread maker([&] { created = launcher->CreateVm(); });
    maker.join();
    std::cout << (created ? "VM created ahead" : "VM not created ahead") << std::endl;
  }
  if (!launcher->StartProgram()) return 4;
  if (!waitFor(callbacks, 1) || !launcher->IsLauncherDone()) {
    std::cout << "launcher phase did not end" << std::endl;
    return 5;
  }
  std::cout << (launcher->LauncherFailed() ? "launcher failed" : "launcher phase done") << std::endl;

  if (gamePhase) {
    launcher->startJava(false);
    std::cout << "game phase done" << std::endl;
  }
  return 0;
}
